// The Avahi advertiser against the avahi-daemon of the test environment, which runs in
// a private network namespace; avahi-browse inside that namespace is the other side.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/freedesktop/avahi_service_advertiser.h"
#include "tests/support/avahi_browse.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kType = "_quorvel._tcp";

using Browsed = test::BrowsedService;

// Browses until `done` holds for what is seen, for at most ten seconds.
template <typename Predicate>
std::map<std::string, Browsed> browseUntil(Predicate done, const std::string& bus = {}) {
    return test::browseServicesUntil(kType, done, bus, 10s);
}

// Collects the advertiser's reports; waits for one that contains a text.
class Reports {
public:
    ServiceAdvertiser::ChangeHandler handler() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& text : texts_)
                if (text.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string joined;
        for (const auto& text : texts_) joined += text + "; ";
        return joined;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

class AvahiAdvertiser : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_AVAHI") && std::getenv("QUORVEL_NETNS_EXEC"),
                                "avahi-daemon in a test network namespace");
    }
    // A name no other test (or parallel run on the same daemon) uses.
    static std::string uniqueName(const std::string& base) {
        static std::atomic<int> counter{0};
        return base + " " + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }
    static ServiceRecord record(const std::string& name, std::uint16_t port, const std::string& fingerprint) {
        return ServiceRecord{name, kType, port, {{"id", fingerprint}, {"n", name}}};
    }
};

TEST_F(AvahiAdvertiser, PublishesTheInstanceWithItsPortAndExactlyTheTwoTxtEntries) {
    std::string name = uniqueName("Quorvel Desk");
    AvahiServiceAdvertiser advertiser;
    Reports reports;
    advertiser.advertise(record(name, 52710, "fp0123456789abcd"), reports.handler());
    ASSERT_TRUE(reports.waitFor("registered as " + name)) << reports.all();

    auto seen = browseUntil([&](auto& s) { return s.count(name) > 0; });
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].port, 52710);
    EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=fp0123456789abcd", "n=" + name}));
}

TEST_F(AvahiAdvertiser, ANewRecordReplacesTheOldOneAndWithdrawRemovesIt) {
    std::string name = uniqueName("Quorvel Replace");
    AvahiServiceAdvertiser advertiser;
    Reports reports;
    advertiser.advertise(record(name, 52710, "first"), reports.handler());
    ASSERT_TRUE(reports.waitFor("registered as " + name)) << reports.all();
    ASSERT_EQ(browseUntil([&](auto& s) { return s.count(name) > 0; }).count(name), 1u);

    // A new fingerprint only: the TXT record changes in place.
    advertiser.advertise(record(name, 52710, "second"), reports.handler());
    auto seen = browseUntil([&](auto& s) { return s.count(name) && s[name].txt.count("id=second"); });
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=second", "n=" + name}));

    // A new port: the service is registered anew, still once.
    advertiser.advertise(record(name, 52711, "third"), reports.handler());
    seen = browseUntil([&](auto& s) { return s.count(name) && s[name].port == 52711; });
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].port, 52711);
    EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=third", "n=" + name}));

    advertiser.withdraw();
    ASSERT_TRUE(reports.waitFor("withdrawn")) << reports.all();
    seen = browseUntil([&](auto& s) { return s.count(name) == 0; });
    EXPECT_EQ(seen.count(name), 0u);
}

TEST_F(AvahiAdvertiser, ASecondAdvertiserWithTheSameNameTakesTheAlternativeName) {
    std::string name = uniqueName("Quorvel Twin");
    AvahiServiceAdvertiser first, second;
    Reports firstReports, secondReports;
    first.advertise(record(name, 52710, "one"), firstReports.handler());
    ASSERT_TRUE(firstReports.waitFor("registered as " + name)) << firstReports.all();
    second.advertise(record(name, 52710, "two"), secondReports.handler());
    ASSERT_TRUE(secondReports.waitFor("collision")) << secondReports.all();
    ASSERT_TRUE(secondReports.waitFor("registered as " + name + " #2")) << secondReports.all();

    auto seen = browseUntil([&](auto& s) { return s.count(name) && s.count(name + " #2"); });
    ASSERT_EQ(seen.count(name), 1u);
    ASSERT_EQ(seen.count(name + " #2"), 1u);
    EXPECT_EQ(seen[name].txt.count("id=one"), 1u);
    // The TXT name entry stays the computer's name; only the instance name changed.
    EXPECT_EQ(seen[name + " #2"].txt, (std::multiset<std::string>{"id=two", "n=" + name}));

    // Re-advertising under the same name keeps the alternative instead of colliding again.
    second.advertise(record(name, 52710, "two-b"), secondReports.handler());
    seen =
        browseUntil([&](auto& s) { return s.count(name + " #2") && s[name + " #2"].txt.count("id=two-b"); });
    EXPECT_EQ(seen[name + " #2"].txt.count("id=two-b"), 1u);
    EXPECT_EQ(seen.count(name + " #3"), 0u);
}

// A bus with no avahi-daemon on it at first; then a daemon of the test's own (in the test
// namespace, on the other end of the veth pair) appears, and the record waiting in the
// advertiser is published. libdbus reads the system bus address once per process, so the
// test runs in a fresh copy of this program whose environment names the new bus.
// No system bus at all (a bare server or container): said once, retried quietly.
TEST_F(AvahiAdvertiser, WithoutASystemBusItSaysSoOnceAndKeepsTrying) {
    if (!std::getenv("QUORVEL_NO_BUS")) {
        ::setenv("QUORVEL_NO_BUS", "1", 1);
        auto result =
            test::runProcess({std::filesystem::read_symlink("/proc/self/exe"),
                              "--gtest_filter=AvahiAdvertiser.WithoutASystemBusItSaysSoOnceAndKeepsTrying"},
                             60s);
        ::unsetenv("QUORVEL_NO_BUS");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return;
    }
    std::string address =
        "unix:path=" + std::string(std::getenv("QUORVEL_TEST_ROOT")) + "/no-bus-" + std::to_string(getpid());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    AvahiServiceAdvertiser advertiser;
    Reports reports;
    advertiser.advertise(record(uniqueName("Quorvel Busless"), 52710, "none"), reports.handler());
    // Several retries (every 3 s) pass; one report says what is missing.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(reports.count(), 1u) << reports.all();
}

TEST_F(AvahiAdvertiser, WaitsForTheDaemonAndPublishesOnceItAppears) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("QUORVEL_SYSTEM_BUS_CONFIG") && std::getenv("QUORVEL_NETNS_PEER"),
                            "the private system bus configuration and the veth peer");
    if (!std::getenv("QUORVEL_LATE_BUS")) {
        ::setenv("QUORVEL_LATE_BUS", "1", 1);
        auto result =
            test::runProcess({std::filesystem::read_symlink("/proc/self/exe"),
                              "--gtest_filter=AvahiAdvertiser.WaitsForTheDaemonAndPublishesOnceItAppears"},
                             60s);
        ::unsetenv("QUORVEL_LATE_BUS");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return;
    }
    std::string root = std::getenv("QUORVEL_TEST_ROOT");
    std::string tag = std::to_string(getpid());
    std::string socket = root + "/late-bus-" + tag;
    std::string address = "unix:path=" + socket;
    test::BackgroundProcess bus({"dbus-daemon",
                                 "--config-file=" + std::string(std::getenv("QUORVEL_SYSTEM_BUS_CONFIG")),
                                 "--address=" + address, "--nofork", "--nopidfile"});
    ASSERT_TRUE(bus.started());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::string name = uniqueName("Quorvel Late");
    AvahiServiceAdvertiser advertiser;
    Reports reports;
    advertiser.advertise(record(name, 52710, "late"), reports.handler());
    ASSERT_TRUE(reports.waitFor("not running")) << reports.all();

    std::string config = root + "/late-avahi-" + tag + ".conf";
    std::ofstream(config) << "[server]\nhost-name=quorvel-late-" << tag
                          << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
                          << std::getenv("QUORVEL_NETNS_PEER")
                          << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    auto argv = test::splitWords(std::getenv("QUORVEL_NETNS_EXEC"));
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
        "exec avahi-daemon -f \"$0\" --no-drop-root --no-chroot --no-rlimits";
    argv.insert(argv.end(), {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address, "unshare", "--mount",
                             "--propagation", "private", "sh", "-c", script, config});
    {
        test::BackgroundProcess daemon(argv);
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(reports.waitFor("registered as " + name)) << reports.all();
        auto seen = browseUntil([&](auto& s) { return s.count(name) > 0; }, address);
        ASSERT_EQ(seen.count(name), 1u);
        EXPECT_EQ(seen[name].txt, (std::multiset<std::string>{"id=late", "n=" + name}));
    }
    // The daemon went away: the advertiser waits for it again, quietly.
    EXPECT_TRUE(reports.waitFor("not running")) << reports.all();
}

}  // namespace
}  // namespace quorvel
