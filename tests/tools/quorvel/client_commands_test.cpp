// The client's commands against a companion stand-in on loopback.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "tests/tools/quorvel/client_fixture.h"
#include "tests/tools/quorvel/companion_stand_in.h"

namespace quorvel::test {
namespace {

using ::testing::HasSubstr;

Data secretA() {
    return Data(16, 0x11);
}
Data secretB() {
    return Data(16, 0x22);
}

class ClientCommands : public ClientFixture {
protected:
    // Pairs with `companion` by its link and returns the result.
    RunResult pair(CompanionStandIn& companion, const std::string& name = "Studio") {
        return run({"pair", companion.inviteLink(name)});
    }
};

TEST_F(ClientCommands, PairByLinkStoresTheSecretUnderItsFingerprintAndTheComputer) {
    CompanionStandIn companion(secretA());
    const auto r = pair(companion);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Paired with Studio (fingerprint " + companion.fingerprint() + ")"));
    EXPECT_EQ(keyring->lookup(companion.fingerprint()), secretA());
    EXPECT_EQ(keyring->label(companion.fingerprint()), "Studio");
    const auto stored = book().find("Studio");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->port, companion.port());
    EXPECT_EQ(stored->lastAddress, "127.0.0.1");
    // Nothing secret in the book.
    std::ifstream file(book().path());
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text.find(PairingCode::format(secretA())), std::string::npos);

    const auto list = run({"list", "--json"});
    EXPECT_THAT(list.out, HasSubstr("\"fingerprint\":\"" + companion.fingerprint() + "\""));
    const auto forget = run({"forget", "Studio"});
    EXPECT_EQ(forget.code, 0);
    EXPECT_FALSE(keyring->lookup(companion.fingerprint()));
    EXPECT_FALSE(book().find("Studio"));
}

TEST_F(ClientCommands, PairingFailuresSayWhatIsWrong) {
    CompanionStandIn companion(secretA());
    const std::string host = "--host=" + companion.address();
    struct Case {
        std::vector<std::string> words;
        std::string says;
    } cases[] = {
        {{"pair", "https://example.com/pair?c=x"}, "not a Quorvel invite link"},
        {{"pair", "--code", "008J-4CT4-ANK7", host}, "wrong or incomplete"},
        {{"pair", "--code", "008J-4CT4-ANK7-F24S-NAXW-SQFE-Z!", host}, "wrong or incomplete"},
        // A well-formed code of another secret: the companion refuses the handshake.
        {{"pair", "--code", PairingCode::format(secretB()), host, "--timeout", "5"}, "does not match"},
        // No address and no way to browse for one.
        {{"pair", "--code", PairingCode::format(secretA())}, "give --host HOST"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.words);
        EXPECT_NE(r.code, 0) << c.words[1];
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.words[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(book().load().empty());
}

TEST_F(ClientCommands, PairByTheCodeAloneFindsTheCompanionByItsFingerprint) {
    CompanionStandIn companion(secretA());
    const DiscoveredCompanion studio{
        "Studio", "", {companion.address()}, companion.port(), companion.fingerprint(), "Studio"};
    const DiscoveredCompanion other{
        "Desk", "desk.local", {"192.0.2.7"}, 52710, PairingCode::fingerprint(secretB()), "Desk"};
    const std::string code = PairingCode::format(secretA());
    struct Case {
        const char* what;
        std::vector<DiscoveredCompanion> network;
        std::string says;  // the error, or empty for success
    } cases[] = {
        {"nothing on the network", {}, "no companion found on the network"},
        {"only another companion", {other}, "found Desk (fingerprint " + other.fingerprint + ")"},
        {"two with the code", {studio, other, studio}, "several companions have this code: Studio"},
        {"the one among others", {other, studio}, ""},
    };
    for (const auto& c : cases) {
        discover = [&c](std::chrono::milliseconds) { return c.network; };
        const auto r = run({"pair", "--code", code, "--json", "--timeout", "5"});
        if (c.says.empty()) {
            EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
            EXPECT_THAT(r.out, HasSubstr("\"name\":\"Studio\"")) << c.what;
            EXPECT_EQ(keyring->lookup(companion.fingerprint()), secretA()) << c.what;
            ASSERT_TRUE(book().find("Studio")) << c.what;
            EXPECT_EQ(book().find("Studio")->port, companion.port()) << c.what;
        } else {
            EXPECT_EQ(r.code, 1) << c.what;
            EXPECT_THAT(r.err, HasSubstr(c.says)) << c.what;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_TRUE(book().load().empty()) << c.what;
        }
    }
}

TEST_F(ClientCommands, PairByCodeThenStatusRemembersTheWakeTargets) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(run({"pair", "--code", PairingCode::format(secretA()), "--host", companion.address(), "--name",
                   "Desk"})
                  .code,
              0);
    const auto r = run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"selected\":true"));
    EXPECT_THAT(r.out, HasSubstr("\"pixelWidth\":320"));
    EXPECT_EQ(companion.received().hellos.at(0), (Hello{1, "test-phone"}));
    ASSERT_EQ(book().find("Desk")->wakeTargets.size(), 1u);

    const auto displays = run({"displays"});
    EXPECT_THAT(displays.out, HasSubstr("* 1  Main Screen (main)"));
    EXPECT_THAT(displays.out, HasSubstr("  2  Side Screen"));
}

TEST_F(ClientCommands, ASecretTheCompanionNoLongerHoldsSaysPairingWasReset) {
    std::uint16_t port = 0;
    {
        CompanionStandIn old(secretA());
        ASSERT_EQ(pair(old).code, 0);
        port = old.port();
    }
    // The companion reset its pairing: same computer, new secret.
    CompanionStandIn companion(secretB());
    const auto r = run({"status", "--to", "127.0.0.1:" + std::to_string(companion.port())});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quorvel: pairing was reset on Studio; pair again\n");
    (void)port;
}

TEST_F(ClientCommands, AnUnreachableCompanionNamesTheAddressAndTheTime) {
    std::uint16_t port = 0;
    {
        CompanionStandIn companion(secretA());
        ASSERT_EQ(pair(companion).code, 0);
        port = companion.port();
    }
    const auto r = run({"status", "--timeout", "1.5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Studio is not reachable: tried 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(r.err, HasSubstr("for 1.5 s"));
}

TEST_F(ClientCommands, InputCommandsSendThePhonesEvents) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    ASSERT_EQ(run({"type", "Hello, world"}).code, 0);
    ASSERT_EQ(run({"type"}, "from stdin\n").code, 0);
    ASSERT_EQ(run({"key", "cmd+shift+z"}).code, 0);
    ASSERT_EQ(run({"click", "--right"}).code, 0);
    ASSERT_EQ(run({"move", "0.5", "0.25"}).code, 0);
    ASSERT_EQ(run({"move", "--by", "-10", "4"}).code, 0);
    ASSERT_EQ(run({"scroll", "-120"}).code, 0);
    const std::vector<InputEvent> expected = {
        InputEvents::Text{"Hello, world"},
        InputEvents::Text{"from stdin\n"},
        InputEvents::KeyPress{6, {KeyModifiers::command, KeyModifiers::shift}},
        InputEvents::Click{MouseButton::right},
        InputEvents::MoveTo{0.5, 0.25},
        InputEvents::Move{-10, 4},
        InputEvents::Scroll{0, -120},
    };
    EXPECT_EQ(companion.received().inputs, expected);

    const auto bad = run({"key", "cmd+nosuchkey"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_THAT(bad.err, HasSubstr("unknown key \"cmd+nosuchkey\""));
    EXPECT_EQ(run({"move", "2", "0"}).code, 2);
}

TEST_F(ClientCommands, ClipboardBothWays) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const auto get = run({"clipboard", "get"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "from the companion");
    ASSERT_EQ(run({"clipboard", "set", "to the companion"}).code, 0);

    const std::string png = directory + "/picture.png";
    const Data pngBytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(pngBytes.data()), std::streamsize(pngBytes.size()));
    ASSERT_EQ(run({"clipboard", "set", "--png", png}).code, 0);
    const std::vector<ClipboardItem> expected = {{std::string("to the companion"), std::nullopt},
                                                 {std::nullopt, pngBytes}};
    EXPECT_EQ(companion.received().clipboards, expected);

    const auto notPng = run({"clipboard", "set", "--png", book().path()});
    EXPECT_EQ(notPng.code, 1);
    EXPECT_THAT(notPng.err, HasSubstr("is not a PNG image"));
}

TEST_F(ClientCommands, SendDeliversEveryByteAndReportsTheSavedName) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    Data content(3 * 262'144 + 1234);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 7 + i / 1000);
    const std::string a = directory + "/report.bin", empty = directory + "/empty.txt";
    std::ofstream(a, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    std::ofstream(empty, std::ios::binary).flush();
    const auto r = run({"send", a, empty});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("report.bin: saved as report.bin"));
    EXPECT_THAT(r.out, HasSubstr("empty.txt: saved as empty.txt"));
    const auto files = companion.received().files;
    EXPECT_EQ(files.at("report.bin"), content);
    EXPECT_TRUE(files.at("empty.txt").empty());

    const auto missing = run({"send", directory + "/nothing-here"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_THAT(missing.err, HasSubstr("is not a file that can be read"));
}

TEST_F(ClientCommands, AConnectionThatDropsMidTransferFailsTheFile) {
    CompanionStandIn::Script script;
    script.dropAfterFileBytes = 2 * 262'144;
    CompanionStandIn companion(secretA(), script);
    ASSERT_EQ(pair(companion).code, 0);
    const std::string big = directory + "/big.bin", next = directory + "/next.bin";
    std::ofstream(big, std::ios::binary).write(std::string(8 * 262'144, 'x').data(), 8 * 262'144);
    std::ofstream(next, std::ios::binary).write("abc", 3);
    const auto r = run({"send", big, next});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("big.bin: failed: "));
    EXPECT_THAT(r.out, HasSubstr("next.bin: failed: not sent: the connection was lost"));
    EXPECT_TRUE(companion.received().files.empty());
}

TEST_F(ClientCommands, ACommandGoesWithoutHelloAndWaitsForItsConfirmation) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const auto r = run({"command", "lock"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(companion.received().commands, std::vector<MacCommand>{MacCommand::lockScreen});
    EXPECT_EQ(companion.received().commandsGreeted, std::vector<bool>{false});
    EXPECT_TRUE(companion.received().hellos.empty());
    EXPECT_EQ(run({"command", "explode"}).code, 2);
}

TEST_F(ClientCommands, UnlockSendsThePasswordOnceAndPrintsTheOutcome) {
    CompanionStandIn::Script script;
    script.unlockOutcome = UnlockResult::Outcome::notAllowed;
    CompanionStandIn companion(secretA(), script);
    ASSERT_EQ(pair(companion).code, 0);
    password = "correct horse";
    const auto r = run({"unlock"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("does not allow unlocking"));
    EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(r.err.find("correct horse"), std::string::npos);
    EXPECT_EQ(companion.received().passwords, std::vector<std::string>{"correct horse"});

    password = std::nullopt;
    EXPECT_THAT(run({"unlock"}).err, HasSubstr("no password was given"));
}

TEST_F(ClientCommands, ScreenshotDecodesAKeyframeToPng) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const std::string png = directory + "/shot.png";
    const auto r = run({"screenshot", png});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("320x240"));
    std::ifstream file(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // IHDR width and height, big-endian, at bytes 16 and 20.
    const auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
    };
    EXPECT_EQ(be(16), 320u);
    EXPECT_EQ(be(20), 240u);
}

TEST_F(ClientCommands, AStreamWithoutKeyframesTimesOutClearly) {
    CompanionStandIn::Script script;
    script.sendVideo = false;
    CompanionStandIn companion(secretA(), script);
    ASSERT_EQ(pair(companion).code, 0);
    const std::string png = directory + "/shot.png";
    const auto r = run({"screenshot", png, "--keyframe-timeout", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("no keyframe arrived from Studio within 1 s"));
    EXPECT_FALSE(std::filesystem::exists(png));
    const auto record = run({"record", directory + "/r.mkv", "--keyframe-timeout", "1"});
    EXPECT_THAT(record.err, HasSubstr("no keyframe arrived"));
    EXPECT_TRUE(std::filesystem::is_empty(directory + "/") || !std::filesystem::exists(directory + "/r.mkv"));
}

TEST_F(ClientCommands, DisplaysAreCheckedAndSelected) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const auto unknown = run({"select-display", "7"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_THAT(
        unknown.err,
        HasSubstr("there is no display 7 on Studio; its displays are 1 (Main Screen), 2 (Side Screen)"));
    ASSERT_EQ(run({"select-display", "2"}).code, 0);
    EXPECT_EQ(companion.received().selections, std::vector<std::uint32_t>{2});
}

TEST_F(ClientCommands, RecordWritesAFileFfprobeReads) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const std::string file = directory + "/screen.mkv";
    const auto r = run({"record", file, "--seconds", "1", "--audio"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(companion.received().audio, (std::vector<bool>{true, false}));
    const std::string probe =
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file + "'";
    std::string output;
    if (FILE* pipe = popen(probe.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    EXPECT_THAT(output, HasSubstr("h264,320,240"));
    EXPECT_THAT(output, HasSubstr("pcm_s16le"));
}

TEST_F(ClientCommands, WakeSendsTheMagicPacketOfTheRememberedTarget) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    EXPECT_THAT(run({"wake"}).err, HasSubstr("run \"quorvel status\" once"));
    ASSERT_EQ(run({"status"}).code, 0);
    // The stand-in's wake target broadcasts on loopback; a private port stands for 9.
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = socket.local_endpoint().port();
    const auto r = run({"wake", "Studio", "--port", std::to_string(port)});
    ASSERT_EQ(r.code, 0) << r.err;
    std::array<std::uint8_t, 200> buffer{};
    const std::size_t n = socket.receive(asio::buffer(buffer));
    ASSERT_EQ(n, 102u);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[6], 0x02);
    EXPECT_EQ(buffer[101], 0x5E);
}

TEST_F(ClientCommands, WithoutAnyPairedComputerCommandsSayHowToPair) {
    const auto r = run({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quorvel: no computer is paired yet; run \"quorvel pair LINK\" first\n");
}

}  // namespace
}  // namespace quorvel::test
