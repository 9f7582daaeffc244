// The phone's display choice over two RandR monitors of the Xvfb screen: selectDisplay
// switches the capture, is kept in the settings file under "displayID", and a new
// server over the same file starts on that display again. The monitors are the whole
// X server's, hence serial.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/display_id.h"
#include "tests/Quorvel_Companion/server/real_server.h"
#include "tests/support/h264_annexb.h"
#include "tests/support/services.h"

// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLeft = "QTEST-SRV-LEFT";
constexpr const char* kRight = "QTEST-SRV-RIGHT";

// Two 1920x1080 monitors side by side, the left one primary, each covered by a window
// of one flat grey. The monitors outlive this connection (RetainPermanent), so they are
// deleted explicitly afterwards. The screen is 3840x1080 (scripts/test-env.d/10-xvfb.sh).
class TwoGreyMonitors {
public:
    TwoGreyMonitors() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        define(kLeft, 0, True);
        define(kRight, 1920, False);
        XSetCloseDownMode(display_, RetainPermanent);
        cover(0, 0xE0E0E0);
        cover(1920, 0x202020);
        XSync(display_, False);
    }
    ~TwoGreyMonitors() {
        if (!display_) return;
        for (Window w : windows_) XDestroyWindow(display_, w);
        for (const char* name : {kLeft, kRight})
            XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
        XSetCloseDownMode(display_, DestroyAll);
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }

    // BT.709 video-range luma of the greys.
    static constexpr double leftLuma = 16.0 + 219.0 * 0xE0 / 255.0;
    static constexpr double rightLuma = 16.0 + 219.0 * 0x20 / 255.0;

private:
    void define(const char* name, int x, Bool primary) {
        XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
        info->name = XInternAtom(display_, name, False);
        info->primary = primary;
        info->automatic = False;
        info->x = x;
        info->y = 0;
        info->width = 1920;
        info->height = 1080;
        info->mwidth = 508;
        info->mheight = 286;
        XRRSetMonitor(display_, DefaultRootWindow(display_), info);
        XRRFreeMonitors(info);
    }
    void cover(int x, unsigned long grey) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = grey;
        Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, 0, 1920, 1080, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, w);
        windows_.push_back(w);
    }

    Display* display_;
    std::vector<Window> windows_;
};

// The mean luma of the middle of a decoded picture (away from the tray in a corner).
double middleLuma(const DecodedVideo& video) {
    double sum = 0;
    int n = 0;
    for (int y = video.height / 2 - 100; y < video.height / 2 + 100; ++y)
        for (int x = video.width / 2 - 100; x < video.width / 2 + 100; ++x, ++n)
            sum += video.lumaFrames[0][std::size_t(y) * std::size_t(video.width) + std::size_t(x)];
    return sum / n;
}

class DisplayChoice : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr && monitors_.ready(), "an X display");
        QUORVEL_REQUIRE_SERVICE(std::system("ffmpeg -version >/dev/null 2>&1") == 0, "the ffmpeg command");
    }

    // The display and the first keyframe the phone got after its `skip` first messages.
    struct Shown {
        DisplayInfo display;
        double luma = -1;
    };
    static Shown shownAfter(LoopbackClient& phone, std::size_t skip, const std::string& folder) {
        Shown shown;
        // The predicate runs under the recorder's lock: it looks at the events it is given.
        phone.recorder.waitUntil([&](const std::vector<ConnectionRecorder::Event>& events) {
            std::size_t index = 0;
            bool display = false;
            for (const auto& event : events) {
                const auto* message = std::get_if<QuorvelConnection::Message>(&event);
                if (!message || index++ < skip) continue;
                if (message->kind == rawValue(MessageKind::displayInfo)) display = true;
                if (display && message->kind == rawValue(MessageKind::videoFrame) &&
                    VideoPacket::decode(message->data).isKeyframe)
                    return true;
            }
            return false;
        });
        const auto messages = phone.recorder.messages();
        for (std::size_t i = skip; i < messages.size(); ++i) {
            if (messages[i].kind == rawValue(MessageKind::displayInfo))
                shown.display = WireCodec::decode<DisplayInfo>(messages[i].data);
            if (!shown.display.name.empty() && messages[i].kind == rawValue(MessageKind::videoFrame)) {
                const VideoPacket packet = VideoPacket::decode(messages[i].data);
                if (!packet.isKeyframe) continue;
                const auto video = decodeH264(annexB({packet}), scratchFolder(folder).string());
                if (!video.lumaFrames.empty()) shown.luma = middleLuma(video);
                break;
            }
        }
        return shown;
    }

    static MacStatus lastStatus(const LoopbackClient& phone) {
        const auto statuses = messagesOf(phone.recorder, MessageKind::macStatus);
        return statuses.empty() ? MacStatus{} : WireCodec::decode<MacStatus>(statuses.back());
    }

    TwoGreyMonitors monitors_;
};

TEST_F(DisplayChoice, TheChosenDisplayIsStreamedKeptAndChosenAgainByTheNextServer) {
    const auto defaultsFile = scratchFolder("display-choice") / "defaults.json";
    std::filesystem::remove(defaultsFile);
    const Data secret(16, 0x42);
    const std::uint32_t left = displayIdFor(kLeft), right = displayIdFor(kRight);
    RealServerOptions options;
    options.defaultsFile = defaultsFile;

    {
        RealServer real(options);
        ASSERT_TRUE(real.start(secret, "Quorvel Displays")) << real.statuses.describe();
        auto phone = real.phone(secret);
        ASSERT_TRUE(phone->recorder.waitForReady());
        phone->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
        const Shown first = shownAfter(*phone, 0, "display-left");
        const MacStatus status = lastStatus(*phone);
        EXPECT_EQ(status.selectedDisplayID, left);
        ASSERT_TRUE(status.displays);
        // The phone is offered both monitors (the Xvfb output's own may be listed too).
        for (std::uint32_t id : {left, right})
            EXPECT_EQ(std::count_if(status.displays->begin(), status.displays->end(),
                                    [id](const DisplayOption& d) { return d.id == id; }),
                      1)
                << id;
        EXPECT_EQ(first.display, (DisplayInfo{kLeft, 1920, 1080}));
        EXPECT_NEAR(first.luma, TwoGreyMonitors::leftLuma, 6.0);

        const std::size_t seen = phone->recorder.messages().size();
        phone->connection->sendJson(MessageKind::selectDisplay, DisplaySelection{right});
        const Shown second = shownAfter(*phone, seen, "display-right");
        EXPECT_EQ(lastStatus(*phone).selectedDisplayID, right);
        EXPECT_EQ(second.display, (DisplayInfo{kRight, 1920, 1080}));
        EXPECT_NEAR(second.luma, TwoGreyMonitors::rightLuma, 6.0);
        // Written off the server's queue: wait for what was handed to the store.
        real.server->settings().flush();
        EXPECT_EQ(JsonUserDefaults(defaultsFile).uint32ForKey("displayID"), right);
    }

    // A new server over the same settings file, as after a restart of the program.
    RealServer again(options);
    ASSERT_TRUE(again.start(secret, "Quorvel Displays")) << again.statuses.describe();
    auto phone = again.phone(secret);
    ASSERT_TRUE(phone->recorder.waitForReady());
    phone->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
    const Shown shown = shownAfter(*phone, 0, "display-again");
    EXPECT_EQ(lastStatus(*phone).selectedDisplayID, right);
    EXPECT_EQ(shown.display, (DisplayInfo{kRight, 1920, 1080}));
    EXPECT_NEAR(shown.luma, TwoGreyMonitors::rightLuma, 6.0);
}

}  // namespace
}  // namespace quorvel::test
