// The client against the test environment's real services: its keyring items in
// gnome-keyring, the `quorvel` binary pairing by link, and the viewer on Xvfb.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "tests/support/services.h"
#include "tests/tools/quorvel/client_fixture.h"
#include "tests/tools/quorvel/companion_stand_in.h"

namespace quorvel::test {
namespace {

using ::testing::HasSubstr;

// Returns the command's standard output and error joined as one text. The exit status is dropped,
// so callers judge by the text alone; if popen fails the result is empty.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// The variable's presence is what counts; an empty value still enables the tests.
bool haveKeyring() {
    return std::getenv("QUORVEL_TEST_KEYRING") != nullptr;
}

TEST(ClientKeyring, SecretServiceItemsCarryServiceAccountAndTheComputersName) {
    QUORVEL_REQUIRE_SERVICE(haveKeyring(), "a Secret Service");
    auto keyring = makeSecretServiceKeyring();
    const std::string fp = "00112233aabbccdd";
    keyring->store(fp, "Studio Mac", Data(16, 7));
    keyring->store(fp, "Studio Mac", Data(16, 9));  // replaces, never a second item
    EXPECT_EQ(keyring->lookup(fp), Data(16, 9));
    const auto found = run("secret-tool search --all service org.quorvel.Client account " + fp);
    EXPECT_THAT(found, HasSubstr("label = Studio Mac"));
    // secret-tool heads each item with a path in square brackets, so a single '[' means the second
    // store left one item, not two.
    EXPECT_EQ(std::count(found.begin(), found.end(), '['), 1) << found;
    keyring->remove(fp);
    EXPECT_FALSE(keyring->lookup(fp));
    keyring->remove(fp);  // a missing item is no error
}

TEST(ClientBinary, PairsByLinkListsAndForgets) {
    QUORVEL_REQUIRE_SERVICE(haveKeyring(), "a Secret Service");
    CompanionStandIn companion(Data(16, 0x33));
    // Browsing would ask the system bus for Avahi: point it nowhere, never at the machine's own.
    const std::string quorvel = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorvel-test " +
                                std::string(QUORVEL_BINARY_DIR) + "/tools/quorvel/quorvel";
    // The link goes in on standard input, never on the command line.
    const auto paired =
        run("printf '%s\\n' '" + companion.inviteLink("Lab Box") + "' | " + quorvel + " pair");
    EXPECT_THAT(paired, HasSubstr("Paired with Lab Box (fingerprint " + companion.fingerprint() + ")"));
    EXPECT_THAT(run("secret-tool lookup service org.quorvel.Client account " + companion.fingerprint() +
                    " | od -An -tx1"),
                HasSubstr("33 33 33"));
    EXPECT_THAT(run(quorvel + " list"), HasSubstr("Lab Box  " + companion.fingerprint()));
    EXPECT_THAT(run(quorvel + " status"), HasSubstr("screen recording: yes"));
    EXPECT_THAT(run("printf 'hunter2\\n' | " + quorvel + " unlock"), HasSubstr("Unlocked Lab Box"));
    EXPECT_EQ(companion.received().passwords, std::vector<std::string>{"hunter2"});
    EXPECT_THAT(run(quorvel + " forget 'Lab Box'"), HasSubstr("Forgot Lab Box"));
    EXPECT_EQ(run("secret-tool lookup service org.quorvel.Client account " + companion.fingerprint()), "");
}

// A server reached over SSH: no session bus, so no Secret Service. The secret goes to a
// file only the user can read, the client says so once, and the next command finds it.
TEST(ClientBinary, WithoutASessionBusPairsIntoAFileOnlyTheUserCanRead) {
    CompanionStandIn companion(Data(16, 0x36));
    char pattern[] = "/tmp/quorvel-no-bus.XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    const std::string quorvel = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home +
                                " XDG_CONFIG_HOME=" + home + "/config" +
                                " DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorvel-test " +
                                std::string(QUORVEL_BINARY_DIR) + "/tools/quorvel/quorvel";
    const auto paired =
        run("printf '%s\\n' '" + companion.inviteLink("Far Box") + "' | " + quorvel + " pair");
    EXPECT_THAT(paired, HasSubstr("Paired with Far Box"));
    const std::string file = home + "/config/quorvel/secrets.json";
    EXPECT_THAT(paired, HasSubstr("there is no Secret Service here"));
    EXPECT_THAT(paired, HasSubstr("the secret is kept in " + file + ", which only you can read"));
    const auto notices = [&] {
        std::size_t n = 0;
        for (auto at = paired.find("no Secret Service"); at != std::string::npos;
             at = paired.find("no Secret Service", at + 1))
            ++n;
        return n;
    }();
    EXPECT_EQ(notices, 1u) << paired;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(home + "/config/quorvel").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_THAT(run(quorvel + " status"), HasSubstr("screen recording: yes"));
    EXPECT_THAT(run(quorvel + " forget 'Far Box'"), HasSubstr("Forgot Far Box"));
    EXPECT_THAT(run(quorvel + " status"), HasSubstr("no computer is paired"));
    std::filesystem::remove_all(home);
}

// Within these tests run means the fixture's member, which takes a list of words and hides the
// free function above that takes a shell command.
class Viewer : public ClientFixture {};

TEST_F(Viewer, ShowsTheStreamAndAsksForAKeyframe) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    CompanionStandIn companion(Data(16, 0x44));
    ASSERT_EQ(run({"pair", companion.inviteLink()}).code, 0);
    const auto r = run({"view", "--seconds", "1.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(companion.received().keyframeRequests, 1);
}

TEST_F(Viewer, SaysWhenAnotherDeviceTookOverTheConnection) {
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
    CompanionStandIn companion(Data(16, 0x45));
    ASSERT_EQ(run({"pair", companion.inviteLink()}).code, 0);
    // The viewer keeps this thread (SDL's); another command says hello meanwhile.
    auto other = std::async(std::launch::async, [&] {
        companion.waitUntil([](const auto& r) { return r.videoFramesSent >= 10; });
        return run({"status"});
    });
    const auto r = run({"view", "--seconds", "30"});
    EXPECT_EQ(other.get().code, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quorvel: another device took over the connection\n");
}

}  // namespace
}  // namespace quorvel::test
