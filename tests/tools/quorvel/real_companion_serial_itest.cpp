// The client against the real companion: a CompanionServer over the Linux platform in
// this process, listening on loopback, with Qt's clipboard on the test environment's
// Xvfb display, its PulseAudio and logind stand-in. The client runs on a worker
// thread while the main thread keeps Qt's event loop going (the companion's clipboard
// and main-thread work need it). Each test drives one command through the client's
// own command line. The tests draw on the screen, type into focused windows and own
// the clipboard, hence serial.

// These come before Qt and Xlib, whose macros break them.
// clang-format off
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "Quorvel_Companion/server/companion_server.h"
#include "Quorvel_Companion/server/server_environment.h"
#include "kit/connection/quorvel_listener.h"
#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/fake/recording_service_advertiser.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/qt/qt_clipboard.h"
#include "platform/linux/qt/qt_main_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"
#include "tests/tools/quorvel/client_fixture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include "tests/support/x11_test_window.h"
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs `work` on a worker thread while this (the Qt) thread runs the event loop.
template <class Work>
auto pumping(Work work) {
    // launch::async forces a thread of its own; with a deferred policy wait_for would never report
    // ready and the loop would not end. Since this call returns only after the work is done,
    // `work` may capture the caller's locals by reference.
    auto done = std::async(std::launch::async, std::move(work));
    // Each round waits up to 5 ms for the worker and then gives Qt up to 5 ms, so the companion's
    // main-thread jobs and clipboard requests are served while the client waits for their result.
    while (done.wait_for(5ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Hands on the worker's result, or rethrows here whatever it threw.
    return done.get();
}

// Tests only that the variables are set. SetUpTestSuite and SetUp both ask this, so a suite that
// built no companion also runs no test body.
bool haveEnvironment() {
    return std::getenv("DISPLAY") && std::getenv("QUORVEL_LOGIND_SESSION") &&
           std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The LockedHint of the logind stand-in's session.
void setLocked(bool locked) {
    // The variable must be set, because a std::string cannot be built from a null pointer; SetUp
    // has checked it before a test body gets here.
    const std::string session = std::getenv("QUORVEL_LOGIND_SESSION");
    // With --print-reply dbus-send waits for the answer, so an error reply shows up in the exit
    // code.
    auto r = runProcess(
        {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
         "/org/freedesktop/login1/session/" + session, "org.freedesktop.login1.Session.SetLockedHint",
         std::string("boolean:") + (locked ? "true" : "false")},
        10s);
    // A failing ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    ASSERT_EQ(r.exitCode, 0);
}

std::string fileText(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a caller sees size 0 and not an
    // error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One companion serves the whole suite through the static members, while pairing and the X
// connection are made anew for each test. What a test changes in the companion, such as the
// permission to unlock, therefore lasts into the next one unless the test puts it back.
class RealCompanion : public ClientFixture {
protected:
    static void SetUpTestSuite() {
        // Leaves the pointers null and port_ at 0, which TearDownTestSuite copes with.
        if (!haveEnvironment()) return;
        // mkdtemp writes the final name over the X's, hence a writable array and not a string
        // literal.
        char pattern[] = "/tmp/quorvel-real-companion.XXXXXX";
        home_ = ::mkdtemp(pattern);
        // The companion's Downloads is $HOME/Downloads; its session is the stand-in's.
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
        ::setenv("XDG_SESSION_ID", std::getenv("QUORVEL_LOGIND_SESSION"), 1);
        // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // are static and outlast this function.
        static int argc = 1;
        static char name[] = "real_companion_itest";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);

        LinuxPlatformOptions options;
        options.defaults = std::make_shared<MemoryUserDefaults>();
        platform_ = new Platform(makeLinuxPlatform(options));
        // Both Qt parts are put in after the application object exists and before fromPlatform
        // takes the platform's parts for the server.
        platform_->mainThread = std::make_shared<QtMainThread>();
        platform_->clipboard = std::make_shared<QtClipboard>();
        ServerEnvironment env = ServerEnvironment::fromPlatform(
            *platform_, QuorvelListener::factory(asio::ip::make_address("127.0.0.1")));
        env.port = 0;  // any free port: other runs share this machine's loopback
        advertiser_ = std::make_shared<RecordingServiceAdvertiser>();
        env.advertiser = advertiser_;
        // Read before the next statement moves `env` away. Every later status repeats these
        // targets, and the tests compare the client's output and packets with them.
        wakeTargets_ = CompanionServer::wakeTargets(env.interfaces.get());
        server_ = CompanionServer::create(std::move(env), [](const ServerStatus&) {});
        secret_ = PairingCode::generateSecret();
        server_->start(secret_, "Test Companion");
        // The companion starts out refusing to unlock; only the unlock test lifts this for a
        // while.
        allowUnlock(false);
        // With port 0 the real port is known only from what the server advertises. If nothing is
        // advertised within 10 s, port_ stays 0 and SetUp fails each test with a clear message.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!advertiser_->current() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(10ms);
        }
        if (advertiser_->current()) port_ = advertiser_->current()->port;
    }
    static void TearDownTestSuite() {
        // The order matters: the server goes first, then the loop runs for another 200 ms so that
        // main-thread work it left behind can finish while the platform and the application still
        // exist.
        if (server_) {
            server_.reset();
            pumping([] { std::this_thread::sleep_for(200ms); });
        }
        // The platform holds the Qt clipboard and main-thread objects, so it goes before the
        // application.
        delete platform_;
        platform_ = nullptr;
        delete app_;
        app_ = nullptr;
        if (!home_.empty()) std::filesystem::remove_all(home_);
    }

    // Sends a complete status each time, with only the unlock permission varying. The server must
    // already exist.
    static void allowUnlock(bool allowed) {
        MacStatus status;
        status.canCapture = true;
        status.canControl = true;
        status.allowsUnlock = allowed;
        status.wakeTargets = wakeTargets_;
        server_->update(status);
    }

    // Pairs through the same command a user would run, with an invite holding the suite's secret
    // and the advertised port. `run` is called directly here, so Qt's loop stands still meanwhile;
    // this works only as long as pairing needs nothing from the companion's main thread.
    void SetUp() override {
        ClientFixture::SetUp();
        QUORVEL_REQUIRE_SERVICE(haveEnvironment(), "the test environment (X display, logind stand-in)");
        ASSERT_NE(port_, 0) << "the companion did not start listening";
        PairingInvite invite{"Test Companion", secret_, port_, {"127.0.0.1"}};
        const auto paired = run({"pair", invite.url()});
        ASSERT_EQ(paired.code, 0) << paired.err;
        // The test's own connection to the display named by DISPLAY, separate from Qt's.
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        // Null when SetUp stopped before opening the display, since GoogleTest runs TearDown even
        // then.
        if (x_) XCloseDisplay(x_);
        ClientFixture::TearDown();
    }

    // One command line of the client, with Qt's loop running meanwhile.
    RunResult client(std::vector<std::string> words, const std::string& input = {}) {
        return pumping([&] { return run(words, input); });
    }

    static inline QGuiApplication* app_ = nullptr;
    static inline Platform* platform_ = nullptr;
    static inline std::shared_ptr<RecordingServiceAdvertiser> advertiser_;
    static inline std::shared_ptr<CompanionServer> server_;
    static inline std::vector<WakeTarget> wakeTargets_;
    static inline Data secret_;
    static inline std::uint16_t port_ = 0;
    static inline std::string home_;
    Display* x_ = nullptr;
};

TEST_F(RealCompanion, PairsByLinkAndReportsItsStatus) {
    // The link carried the secret, and pairing must have filed it under the secret's fingerprint.
    EXPECT_EQ(keyring->lookup(PairingCode::fingerprint(secret_)), secret_);
    const auto r = client({"status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("screen recording: yes"));
    // The trailing comma and space require that something else is listed after the screen.
    EXPECT_THAT(r.out, HasSubstr("sharing:          screen, "));
    for (const auto& target : wakeTargets_) EXPECT_THAT(r.out, HasSubstr(target.hardwareAddress));
}

// Four solid quadrants drawn by a window of this test, found again in the screenshot.
TEST_F(RealCompanion, AScreenshotShowsWhatIsOnTheScreen) {
    // The square reaches to x = 320 and y = 304, so the display must be at least that large.
    constexpr int x0 = 64, y0 = 48, side = 256;
    // In the order of q: top left red, top right green, bottom left blue, bottom right white.
    // Using the values directly as pixels assumes a visual with 8 bits per channel in RGB order.
    const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window, which would shift the points
    // sampled below.
    attributes.override_redirect = True;
    Window window = XCreateWindow(x_, DefaultRootWindow(x_), x0, y0, side, side, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    const int depth = DefaultDepth(x_, DefaultScreen(x_));
    Pixmap pixmap = XCreatePixmap(x_, window, side, side, unsigned(depth));
    GC gc = XCreateGC(x_, pixmap, 0, nullptr);
    for (int q = 0; q < 4; ++q) {
        XSetForeground(x_, gc, colours[q]);
        // For q = 3 both offsets are 1 * 256 / 2 = 128, the bottom right quarter.
        XFillRectangle(x_, pixmap, gc, (q % 2) * side / 2, (q / 2) * side / 2, side / 2, side / 2);
    }
    // As the window's background the picture is painted by the X server itself, so this test needs
    // no Expose handling.
    XSetWindowBackgroundPixmap(x_, window, pixmap);
    XMapRaised(x_, window);
    // Waits until the server has handled the requests; the pause after it leaves time for the
    // picture to be on the screen before the capture.
    XSync(x_, False);
    std::this_thread::sleep_for(100ms);

    const std::string png = directory + "/shot.png";
    const auto r = client({"screenshot", png});
    // Cleans up before the first ASSERT, so a failed screenshot does not leave the window on top
    // of the screen for later tests.
    XFreeGC(x_, gc);
    XFreePixmap(x_, pixmap);
    XDestroyWindow(x_, window);
    XSync(x_, False);
    ASSERT_EQ(r.code, 0) << r.err;

    QImage shot(QString::fromStdString(png));
    ASSERT_FALSE(shot.isNull());
    const int width = DisplayWidth(x_, DefaultScreen(x_)), height = DisplayHeight(x_, DefaultScreen(x_));
    ASSERT_GT(shot.width(), 0);
    // The picture may be smaller or larger than the display, so points are scaled; nearly equal
    // factors show that the aspect ratio was kept.
    const double sx = double(shot.width()) / width, sy = double(shot.height()) / height;
    EXPECT_NEAR(sx, sy, 0.01);
    for (int q = 0; q < 4; ++q) {
        // The middle of each quadrant: H.264 with 4:2:0 chroma keeps solid areas close.
        const int cx = x0 + (q % 2) * side / 2 + side / 4, cy = y0 + (q / 2) * side / 2 + side / 4;
        // For q = 3 the point is (64 + 128 + 64, 48 + 128 + 64) = (256, 240) on the display, far
        // from the quadrant's edges where colours blend.
        const QRgb pixel = shot.pixel(int(cx * sx), int(cy * sy));
        const int expected[] = {int(colours[q] >> 16) & 0xff, int(colours[q] >> 8) & 0xff,
                                int(colours[q]) & 0xff};
        const int actual[] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual[c], expected[c], 24) << "quadrant " << q << " channel " << c;
    }
}

TEST_F(RealCompanion, A100MiBFileArrivesInDownloadsUnchanged) {
    const std::string path = directory + "/payload.bin";
    {
        // The inner scope closes the stream, so the whole file is on disk before the client opens
        // it.
        std::ofstream out(path, std::ios::binary);
        // A fixed seed gives the same bytes in every run, and random content makes lost, repeated
        // or swapped chunks change the hash.
        std::mt19937_64 random(13);
        std::vector<std::uint64_t> block(1 << 16);
        // A block is 65536 words of 8 bytes, 524288 bytes, so 200 rounds make exactly 100 MiB.
        for (int i = 0; i < 100 * 1024 * 1024 / int(block.size() * 8); ++i) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
        }
    }
    const auto r = client({"send", path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("payload.bin: saved as payload.bin"));
    const std::string saved = home_ + "/Downloads/payload.bin";
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_EQ(std::filesystem::file_size(saved), 100u * 1024 * 1024);
    const auto sums = runProcess({"sha256sum", path, saved}, 60s);
    ASSERT_EQ(sums.exitCode, 0);
    // sha256sum prints one line per file, beginning with 64 hex digits; the second hash starts
    // right after the first newline.
    const auto first = sums.output.substr(0, 64), second = sums.output.substr(sums.output.find('\n') + 1, 64);
    EXPECT_EQ(first, second) << sums.output;
    std::filesystem::remove(saved);
}

// The characters that key presses to `window` typed until `want` of them arrived.
std::u32string typedInto(Display* x, const FocusedWindow& window, std::size_t want,
                         std::chrono::milliseconds timeout = 10s) {
    // On timeout the characters so far are returned, so the caller's comparison shows what is
    // missing. Events already waiting are drained completely, so surplus characters can appear in
    // the result too.
    std::u32string typed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (typed.size() < want && std::chrono::steady_clock::now() < deadline) {
        // XNextEvent blocks on an empty queue, which would defeat the deadline; XPending does not.
        while (XPending(x)) {
            XEvent e;
            XNextEvent(x, &e);
            // Xlib caches the keyboard mapping. If the typing side remaps keys, the cache must be
            // refreshed before the next key press is translated, or it yields the old character.
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            if (e.type == KeyPress && e.xkey.window == window.window()) {
                // Zero stands for a key press without a character and is left out.
                if (char32_t c = pressedCharacter(x, e.xkey)) typed += c;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return typed;
}

TEST_F(RealCompanion, TypedTextReachesTheFocusedWindow) {
    // Opened before the command, so the focus is in place when typing starts. The key presses
    // queue up on x_ until typedInto reads them.
    FocusedWindow window(x_, 10, 10, 200, 100, KeyPressMask);
    const auto r = client({"type", "Hello, world"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(typedInto(x_, window, 12), U"Hello, world");
}

// Each `type` returns only once its text was typed, and the end of its stay drops
// nothing: ten long texts in a row, with characters the layout lacks among them (bound
// to spare key codes), arrive whole and in order in a window that reads them as they
// come.
TEST_F(RealCompanion, LongTextsTypedOneAfterAnotherArriveWhole) {
    std::u32string expected;
    for (std::size_t i = 0; expected.size() < 2000; ++i) {
        if (i % 40 == 39)
            expected.push_back(char32_t(0x03B1 + (i / 40) % 10));  // Greek letters, not on a us layout
        else
            expected.push_back(char32_t(0x20 + i % 95));  // printable ASCII, the space included
    }
    std::string text;
    for (char32_t c : expected) {
        if (c < 0x80) {
            text.push_back(char(c));
        } else {
            text.push_back(char(0xC0 | (c >> 6)));
            text.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    constexpr int runs = 10;

    // The window reads on a thread of its own, on a connection of its own, as an
    // application does: a key press is translated when it is read.
    Display* reader = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    auto window = std::make_unique<FocusedWindow>(reader, 10, 10, 200, 100, KeyPressMask);
    std::atomic<bool> stop{false};
    auto typed = std::async(std::launch::async, [&] {
        std::u32string got;
        while (got.size() < expected.size() * runs && !stop) {
            while (XPending(reader)) {
                XEvent e;
                XNextEvent(reader, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (e.type == KeyPress && e.xkey.window == window->window())
                    if (char32_t c = pressedCharacter(reader, e.xkey)) got += c;
            }
            std::this_thread::sleep_for(5ms);
        }
        return got;
    });
    for (int run = 0; run < runs; ++run) {
        const auto r = client({"type", text});
        EXPECT_EQ(r.code, 0) << "run " << run << ": " << r.err;
        // The client returned: the companion has nothing of it left to type.
        EXPECT_EQ(server_->injector()->pendingTextBytes(), 0u) << "run " << run;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (typed.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    }
    stop = true;
    const std::u32string got = typed.get();
    window.reset();
    XCloseDisplay(reader);
    ASSERT_EQ(got.size(), expected.size() * runs);
    for (int run = 0; run < runs; ++run)
        EXPECT_TRUE(got.compare(expected.size() * run, expected.size(), expected) == 0) << "run " << run;
}

TEST_F(RealCompanion, TheClipboardGoesBothWays) {
    const std::string textFile = directory + "/clip.txt";
    // The temporary stream is closed at the end of this statement, so xclip finds the text
    // written.
    std::ofstream(textFile) << "from xclip";
    {
        // -quiet keeps xclip in the foreground, so the process started here is itself the owner of
        // the selection.
        BackgroundProcess owner({"xclip", "-selection", "clipboard", "-quiet", textFile});
        ASSERT_TRUE(owner.started());
        // Gives xclip time to claim the selection; started() does not tell whether it has.
        std::this_thread::sleep_for(300ms);
        const auto get = client({"clipboard", "get"});
        ASSERT_EQ(get.code, 0) << get.err;
        EXPECT_THAT(get.out, HasSubstr("from xclip"));
    }
    const auto set = client({"clipboard", "set", "from the client"});
    ASSERT_EQ(set.code, 0) << set.err;
    // Qt serves the selection from this thread's loop while xclip reads it.
    std::string read;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Repeats the read, since the new text may reach the selection only after the command has
    // returned.
    while (read != "from the client" && std::chrono::steady_clock::now() < deadline)
        read = pumping([] { return runProcess({"xclip", "-selection", "clipboard", "-o"}, 5s).output; });
    EXPECT_EQ(read, "from the client");
}

TEST_F(RealCompanion, ACommandWithoutHelloReachesLogind) {
    const std::string log = std::getenv("QUORVEL_DBUSMOCK_LOG");
    // Only what the log gains from here on counts; an earlier entry for SetLockedHint would also
    // contain the word looked for.
    const auto before = fileText(log).size();
    const auto r = client({"command", "lock"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(fileText(log).substr(before), HasSubstr("Lock"));
}

TEST_F(RealCompanion, UnlockIsRefusedUntilAllowedThenTypesThePassword) {
    // The session must be locked for both attempts, otherwise the client would report that there
    // is nothing to unlock, as the last step shows.
    setLocked(true);
    allowUnlock(false);
    password = "s3cret pw";
    const auto refused = client({"unlock"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("does not allow unlocking"));

    allowUnlock(true);
    // The password goes to whichever window has the focus, so this one must exist before the
    // command runs.
    FocusedWindow window(x_, 10, 10, 200, 100, KeyPressMask);
    const auto typed = client({"unlock"});
    // The stand-in's session stays locked whatever is typed: the outcome says so.
    EXPECT_EQ(typed.code, 1);
    EXPECT_THAT(typed.err, HasSubstr("still locked"));
    // Nine characters of the password and the Return make the 10 waited for.
    EXPECT_EQ(typedInto(x_, window, 10), U"s3cret pw\r");  // Return types a carriage return
    // The error text must not repeat the password.
    EXPECT_EQ(typed.err.find("s3cret"), std::string::npos);
    setLocked(false);
    const auto notLocked = client({"unlock"});
    EXPECT_EQ(notLocked.code, 0) << notLocked.err;
    EXPECT_THAT(notLocked.out, HasSubstr("was not locked"));
    // The companion is shared, so the default is restored for the tests that follow.
    allowUnlock(false);
}

// The magic packet of the companion's wake target, aimed at loopback only.
TEST_F(RealCompanion, WakeSendsTheMagicPacketToLoopback) {
    if (wakeTargets_.empty()) GTEST_SKIP() << "this machine has no interface with a hardware address";
    // The wake command below names no hardware address; the companion's status reports it to the
    // client.
    ASSERT_EQ(client({"status"}).code, 0);
    asio::io_context io;
    // Bound before the client sends, so the datagram waits in the socket's buffer until it is
    // read. Port 0 picks a free port, which is then passed on the command line.
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = socket.local_endpoint().port();
    const auto r = client({"wake", "--address", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_EQ(r.code, 0) << r.err;
    std::array<std::uint8_t, 256> packet{};
    asio::ip::udp::endpoint from;
    // Without this receive_from would block and a packet that never comes would hang the test. Now
    // it reports an error with size 0, and the loop tries again for up to 5 s.
    socket.non_blocking(true);
    std::size_t size = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (size == 0 && std::chrono::steady_clock::now() < deadline) {
        asio::error_code error;
        size = socket.receive_from(asio::buffer(packet), from, 0, error);
        if (error) std::this_thread::sleep_for(10ms);
    }
    // Six bytes of 0xff and the 6-byte hardware address 16 times: 6 + 16 * 6 = 102.
    ASSERT_EQ(size, 102u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[std::size_t(i)], 0xff);
    // Six pairs of digits and five colons are 17 characters, plus the terminating zero.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", packet[6], packet[7], packet[8],
                  packet[9], packet[10], packet[11]);
    bool known = false;
    for (const auto& t : wakeTargets_) {
        std::string lower = t.hardwareAddress;
        // Reported addresses may use capitals while `mac` is printed in lower case. The cast
        // matters because tolower is undefined for negative values.
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        known = known || lower == mac;
    }
    EXPECT_TRUE(known) << mac;
}

}  // namespace
}  // namespace quorvel::test
