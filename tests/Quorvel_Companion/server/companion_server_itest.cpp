// The server over the real Linux services of the test environment, with kit clients as
// phones: the DNS-SD record avahi-browse sees, the hello and a keyframe ffmpeg decodes,
// a second phone taking over, the session commands reaching the logind stand-in, and
// the faults: a taken port, connections that never finish the handshake, and a phone
// that vanishes without a word.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "kit/pairing/pairing_code.h"
#include "kit/wire/quorvel_protocol.h"
#include "tests/Quorvel_Companion/server/real_server.h"
#include "tests/support/avahi_browse.h"
#include "tests/support/child_process.h"
#include "tests/support/h264_annexb.h"
#include "tests/support/privileged.h"
#include "tests/support/services.h"

// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include "tests/Quorvel_Companion/server/screen_animator.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const Data kSecret(16, 0x5a);

// A name no other test or parallel run uses on the shared daemon.
std::string uniqueName(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + " " + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool commandWorks(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class ServerWithServices : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
        QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_TEST_ROOT") != nullptr, "the test environment");
    }

    // Connects a phone and says hello; true once it has the status and the display.
    static bool greet(LoopbackClient& phone, const std::string& device) {
        if (!phone.recorder.waitForReady()) return false;
        phone.connection->sendJson(MessageKind::hello, Hello{1, device});
        return waitForKind(phone.recorder, MessageKind::macStatus) &&
               waitForKind(phone.recorder, MessageKind::displayInfo);
    }

    // The phone's first display and the video from its first keyframe on, which ffmpeg
    // must decode to a picture of that display's size.
    static void expectDecodableKeyframe(LoopbackClient& phone, const std::string& folder) {
        const auto infos = messagesOf(phone.recorder, MessageKind::displayInfo);
        ASSERT_FALSE(infos.empty());
        const auto display = WireCodec::decode<DisplayInfo>(infos.back());
        const auto packets = waitForKeyframe(phone.recorder);
        ASSERT_FALSE(packets.empty()) << "no keyframe arrived";
        const auto video = decodeH264(annexB({packets.front()}), scratchFolder(folder).string());
        EXPECT_EQ(video.width, display.pixelWidth);
        EXPECT_EQ(video.height, display.pixelHeight);
        EXPECT_EQ(video.lumaFrames.size(), 1u);
    }
};

// --- DNS-SD through the avahi-daemon of the test namespace

TEST_F(ServerWithServices, AdvertisesItsPortAndExactlyTheTwoTxtEntriesAndANewFingerprintAfterAReset) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_AVAHI") && std::getenv("QUORVEL_NETNS_EXEC"),
                            "avahi-daemon in a test network namespace");
    // One port across the reset, as the program keeps 52710.
    RealServerOptions options;
    options.port = quietPort();
    ASSERT_NE(options.port, 0);
    RealServer real(options);
    ASSERT_TRUE(real.platform.advertiser);
    const std::string name = uniqueName("Quorvel Server");
    ASSERT_TRUE(real.start(kSecret, name)) << real.statuses.describe();
    const std::string type(QuorvelProtocol::serviceType);

    const std::string firstID = PairingCode::fingerprint(kSecret);
    auto seen = browseServicesUntil(type, [&](auto& s) { return s.count(name) > 0; });
    ASSERT_EQ(seen.count(name), 1u) << "avahi-browse does not show " << name;
    EXPECT_EQ(seen[name].port, options.port);
    EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=" + firstID, "n=" + name}));

    const Data newSecret(16, 0x77);
    const std::string newID = PairingCode::fingerprint(newSecret);
    ASSERT_NE(newID, firstID);
    const std::size_t before = real.statuses.all().size();
    real.server->reset(newSecret);
    // A program started while the old listener is being replaced (this test's
    // avahi-browse) holds a copy of its socket until it has started: wait for the new
    // listener first.
    ASSERT_TRUE(real.statuses.waitUntil([&](const auto& s) {
        return s.size() > before && std::holds_alternative<ServerListening>(s.back());
    })) << real.statuses.describe();
    seen =
        browseServicesUntil(type, [&](auto& s) { return s.count(name) && s[name].txt.count("id=" + newID); });
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=" + newID, "n=" + name}));
    EXPECT_EQ(seen[name].port, options.port);
    // The new listener took the port at once.
    for (const ServerStatus& status : real.statuses.all())
        EXPECT_FALSE(std::holds_alternative<ServerFailed>(status)) << real.statuses.describe();
}

// --- The phone's view: hello, status, display, video

TEST_F(ServerWithServices, AHelloGetsTheStatusTheDisplayAndAKeyframeFfmpegDecodes) {
    QUORVEL_REQUIRE_SERVICE(commandWorks("ffmpeg -version"), "the ffmpeg command");
    RealServer real;
    ASSERT_TRUE(real.platform.screenCapture && real.platform.compression);
    ASSERT_TRUE(real.start(kSecret, uniqueName("Quorvel Hello"))) << real.statuses.describe();

    auto phone = real.phone(kSecret);
    ASSERT_TRUE(greet(*phone, "Pixel"));
    const auto messages = phone->recorder.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, rawValue(MessageKind::macStatus));
    EXPECT_EQ(messages[1].kind, rawValue(MessageKind::displayInfo));
    const auto status = WireCodec::decode<MacStatus>(messages[0].data);
    EXPECT_TRUE(status.canCapture);
    ASSERT_TRUE(status.displays);
    ASSERT_FALSE(status.displays->empty());
    EXPECT_EQ(status.selectedDisplayID, real.platform.displays->mainDisplayID());
    EXPECT_TRUE(real.statuses.waitForLast<ServerConnected>());
    EXPECT_EQ(std::get<ServerConnected>(real.statuses.all().back()).device, "Pixel");

    expectDecodableKeyframe(*phone, "hello");
}

TEST_F(ServerWithServices, ASecondPhonesHelloTakesOverTheStream) {
    QUORVEL_REQUIRE_SERVICE(commandWorks("ffmpeg -version"), "the ffmpeg command");
    RealServer real;
    ASSERT_TRUE(real.start(kSecret, uniqueName("Quorvel Takeover"))) << real.statuses.describe();

    auto first = real.phone(kSecret);
    ASSERT_TRUE(greet(*first, "Pixel"));
    ASSERT_FALSE(waitForKeyframe(first->recorder).empty());

    auto second = real.phone(kSecret);
    ASSERT_TRUE(greet(*second, "Tablet"));
    EXPECT_TRUE(first->recorder.waitForClosed());
    expectDecodableKeyframe(*second, "takeover");
    EXPECT_TRUE(real.statuses.waitUntil([](const auto& s) {
        return !s.empty() && s.back() == ServerStatus{ServerConnected{"Tablet"}};
    })) << real.statuses.describe();
    EXPECT_EQ(second->recorder.countOf<QuorvelConnection::Closed>(), 0u);
}

// --- Session commands through the logind stand-in

std::string logindCalls() {
    std::ifstream file(std::getenv("QUORVEL_DBUSMOCK_LOG"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int linesWith(const std::string& log, const std::string& part) {
    std::istringstream lines(log);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

bool waitForMoreLines(const std::string& part, int before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (linesWith(logindCalls(), part) > before) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(ServerWithServices, LockAndSleepReachLogindFromAPendingConnectionAndFromTheAdmittedPhone) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_DBUSMOCK_LOG") && std::getenv("QUORVEL_LOGIND_SESSION"),
                            "the logind stand-in on a private system bus");
    RealServer real;
    ASSERT_TRUE(real.platform.system);
    ASSERT_TRUE(real.start(kSecret, uniqueName("Quorvel Commands"))) << real.statuses.describe();
    // The stand-in logs the Lock signal it emits on the session and each Suspend call.
    const std::string locked = "emit /org/freedesktop/login1/session/" +
                               std::string(std::getenv("QUORVEL_LOGIND_SESSION")) +
                               " org.freedesktop.login1.Session.Lock";
    const std::string suspended = "Suspend False";

    // A connection that has not said hello: each command is answered with commandDone.
    auto pending = real.phone(kSecret);
    ASSERT_TRUE(pending->recorder.waitForReady());
    int before = linesWith(logindCalls(), locked);
    pending->connection->sendJson(MessageKind::command, MacCommand::lockScreen);
    ASSERT_TRUE(waitForKind(pending->recorder, MessageKind::commandDone, 1));
    EXPECT_TRUE(waitForMoreLines(locked, before)) << logindCalls();
    before = linesWith(logindCalls(), suspended);
    pending->connection->sendJson(MessageKind::command, MacCommand::sleep);
    ASSERT_TRUE(waitForKind(pending->recorder, MessageKind::commandDone, 2));
    EXPECT_TRUE(waitForMoreLines(suspended, before)) << logindCalls();

    // The admitted phone: the same commands, no reply.
    auto phone = real.phone(kSecret);
    ASSERT_TRUE(greet(*phone, "Pixel"));
    before = linesWith(logindCalls(), locked);
    phone->connection->sendJson(MessageKind::command, MacCommand::lockScreen);
    EXPECT_TRUE(waitForMoreLines(locked, before)) << logindCalls();
    before = linesWith(logindCalls(), suspended);
    phone->connection->sendJson(MessageKind::command, MacCommand::sleep);
    EXPECT_TRUE(waitForMoreLines(suspended, before)) << logindCalls();
    EXPECT_TRUE(messagesOf(phone->recorder, MessageKind::commandDone).empty());
}

// --- Faults

TEST_F(ServerWithServices, APortThatIsTakenIsReportedAndTriedAgainEveryTwoSeconds) {
    const std::uint16_t taken = quietPort();
    ASSERT_NE(taken, 0);
    asio::io_context io;
    auto occupier = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), taken));

    RealServerOptions options;
    options.port = taken;
    RealServer real(options);
    real.server->start(kSecret, uniqueName("Quorvel Taken"));
    auto failures = [](const std::vector<ServerStatus>& s) {
        return std::count_if(s.begin(), s.end(),
                             [](const ServerStatus& x) { return std::holds_alternative<ServerFailed>(x); });
    };
    ASSERT_TRUE(real.statuses.waitUntil([&](const auto& s) { return failures(s) >= 2; }))
        << real.statuses.describe();
    const auto statuses = real.statuses.all();
    const auto times = real.statuses.times();
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        if (std::holds_alternative<ServerFailed>(statuses[i])) failed.push_back(i);
    EXPECT_EQ(std::get<ServerFailed>(statuses[failed[0]]).text,
              "Port " + std::to_string(taken) + " is already in use by another program.");
    EXPECT_EQ(statuses[failed[0] + 1], ServerStatus{ServerStarting{}});
    // The retry waits its delay first (a timer never fires early).
    EXPECT_GE(times[failed[1]] - times[failed[0]], 1900ms);

    occupier.reset();
    ASSERT_TRUE(real.statuses.waitForLast<ServerListening>()) << real.statuses.describe();
    EXPECT_EQ(real.port(), taken);
    auto phone = real.phone(kSecret);
    EXPECT_TRUE(phone->recorder.waitForReady());
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(ServerWithServices, ConnectionsThatNeverFinishTheHandshakeGoWhileThePhoneStreamsOn) {
    RealServerOptions options;
    options.adjustEnvironment = [](ServerEnvironment& env) { env.timing.admissionTimeout = 3s; };
    RealServer real(options);
    ASSERT_TRUE(real.start(kSecret, uniqueName("Quorvel Silent"))) << real.statuses.describe();
    ScreenAnimator animator;
    ASSERT_TRUE(animator.running());
    auto phone = real.phone(kSecret);
    ASSERT_TRUE(greet(*phone, "Pixel"));
    ASSERT_FALSE(waitForKeyframe(phone->recorder).empty());

    // The first socket makes the context's reactor; its descriptors count in `before`.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.open(asio::ip::tcp::v4());
    const std::size_t before = openDescriptors();
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 200; ++i) {
        silent.emplace_back(io);
        silent.back().connect(real.endpoint());
    }
    const std::size_t framesBefore = videoPackets(phone->recorder).size();
    // Once the listener's own handshake deadline or the admission check has run, every
    // server-side descriptor of theirs is closed (our 200 client ends remain).
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            return real.onQueue([&] { return real.server->pending().empty(); }) &&
                   openDescriptors() <= before + 200;
        },
        25s))
        << "pending " << real.onQueue([&] { return real.server->pending().size(); }) << ", descriptors "
        << openDescriptors() << " of " << before << " + 200";
    // The phone kept getting video all along and is still admitted.
    EXPECT_GT(videoPackets(phone->recorder).size(), framesBefore + 10);
    EXPECT_EQ(phone->recorder.countOf<QuorvelConnection::Closed>(), 0u);
    EXPECT_TRUE(real.onQueue([&] { return real.server->active() != nullptr; }));
    silent.clear();
    EXPECT_TRUE(eventuallyTrue([&] { return openDescriptors() <= before; }, 10s));
}

// A phone that vanishes without closing its connection (its packets are dropped, no FIN
// or reset ever comes) while the screen streams to it. Dropping its packets needs a
// network of its own: the test runs again in a fresh copy of this program (as this user,
// with the same services) inside a network namespace made for it, where the server
// listens on its real port and nftables drops everything the phone sends.
TEST_F(ServerWithServices, APhoneThatVanishesWithoutAWordEndsItsStayThroughTheKeepAlive) {
    if (!inFreshNetworkNamespaceNow()) {
        std::string whyNot;
        QUORVEL_REQUIRE_SERVICE(canRunAsRoot(whyNot), whyNot);
        QUORVEL_REQUIRE_SERVICE(findSystemTool("nft") && findSystemTool("ip"), "nft and ip");
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const auto result =
            runProcess(inFreshNetworkNamespace(
                           {std::filesystem::read_symlink("/proc/self/exe"),
                            std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
                       60s);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        if (const auto at = result.output.find("stay ended after"); at != std::string::npos)
            std::cout << result.output.substr(at, result.output.find('\n', at) - at) << "\n";
        return;
    }

    const std::uint16_t port = QuorvelProtocol::defaultPort;  // the namespace is this test's alone
    RealServerOptions options;
    options.port = port;
    // Nothing to announce: the test network has no DNS-SD daemon.
    options.adjustPlatform = [](Platform& platform) { platform.advertiser = nullptr; };
    RealServer real(options);
    ASSERT_TRUE(real.start(kSecret, "Quorvel Vanish")) << real.statuses.describe();
    ScreenAnimator animator;
    ASSERT_TRUE(animator.running());
    auto phone = real.phone(kSecret);
    ASSERT_TRUE(greet(*phone, "Pixel"));
    ASSERT_FALSE(waitForKeyframe(phone->recorder).empty());
    const std::size_t frames = videoPackets(phone->recorder).size();
    ASSERT_TRUE(eventuallyTrue([&] { return videoPackets(phone->recorder).size() > frames + 5; }, 10s))
        << "the stream does not flow";

    // Everything the phone sends to the server's port, acknowledgements included, is lost.
    const std::string rules =
        "table inet qvfault {\n"
        "  chain out {\n"
        "    type filter hook output priority 0; policy accept;\n"
        "    tcp dport " +
        std::to_string(port) +
        " drop\n"
        "  }\n"
        "}\n";
    const auto nft = findSystemTool("nft");
    ASSERT_TRUE(nft);
    ASSERT_EQ(runProcess(asRoot({*nft, "-f", "-"}), 10s, rules).exitCode, 0);
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(real.statuses.waitForLast<ServerListening>(30s)) << real.statuses.describe();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    std::cout << "stay ended after " << seconds << " s\n";
    EXPECT_TRUE(
        real.onQueue([&] { return real.server->active() == nullptr && real.server->pending().empty(); }));
}

}  // namespace
}  // namespace quorvel::test
