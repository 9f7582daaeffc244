// The client's commands against a companion stand-in on loopback.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <future>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "tests/support/child_process.h"
#include "tests/tools/quorvel/client_fixture.h"
#include "tests/tools/quorvel/companion_stand_in.h"

namespace quorvel::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

Data secretA() {
    return Data(16, 0x11);
}
Data secretB() {
    return Data(16, 0x22);
}

// What a browse of the network answers when `companion` is on it.
std::vector<DiscoveredCompanion> browseFinding(const CompanionStandIn& companion) {
    DiscoveredCompanion found;
    found.name = "Studio";
    found.addresses = {"127.0.0.1"};
    found.port = companion.port();
    found.fingerprint = companion.fingerprint();
    return {found};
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
    // The pairing code is the form in which a user could copy the secret, so that text must not
    // turn up in the file.
    EXPECT_EQ(text.find(PairingCode::format(secretA())), std::string::npos);

    const auto list = run({"list", "--json"});
    EXPECT_THAT(list.out, HasSubstr("\"fingerprint\":\"" + companion.fingerprint() + "\""));
    // The computer is forgotten by name although the keyring files its secret by fingerprint, so
    // the command has to go through the book entry and then remove both.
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
        {{"pair", " "}, "not a Quorvel invite link"},
        {{"pair", "--code", "", host}, "wrong or incomplete"},
        {{"pair", "--code", "008J-4CT4-ANK7", host}, "wrong or incomplete"},
        {{"pair", "--code", "008J-4CT4-ANK7-F24S-NAXW-SQFE-Z!", host}, "wrong or incomplete"},
        // A well-formed code of another secret: the companion refuses the handshake.
        {{"pair", "--code", PairingCode::format(secretB()), host, "--timeout", "5"},
         "does not match the companion at " + companion.address()},
        // An invite whose address answers with another secret: what answered is named, not
        // the computer the invite names (it may be another companion at that address).
        {{"pair", PairingInvite{"Studio", secretB(), companion.port(), {"127.0.0.1"}}.url(), "--timeout",
          "5"},
         "does not match the companion at " + companion.address() + " (the invite names Studio)"},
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
    // The code read from standard input, with no address, is looked for the same way.
    discover = [&](std::chrono::milliseconds) { return std::vector<DiscoveredCompanion>{other, studio}; };
    pairingText = code;
    const auto read = run({"pair", "-", "--timeout", "5"});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_THAT(read.out, HasSubstr("Paired with Studio"));
    EXPECT_EQ(read.out.find(code), std::string::npos);
}

// The link or the code is read (from standard input or without echo), not taken
// from the command line, where other users can read it.
TEST_F(ClientCommands, PairReadsTheLinkOrTheCodeInsteadOfTakingItFromTheCommandLine) {
    CompanionStandIn companion(secretA());
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> read;
        int code;
        std::string says;
    } cases[] = {
        {{"pair"}, companion.inviteLink("Read Link") + "\n", 0, "Paired with Read Link"},
        {{"pair", "-"}, "  " + companion.inviteLink("Piped Link") + "\r\n", 0, "Paired with Piped Link"},
        {{"pair", "--host", companion.address(), "--name", "Typed"},
         PairingCode::format(secretA()),
         0,
         "Paired with Typed"},
        // A typed code without --host, and no network to browse.
        {{"pair", "-", "--name", "No Host"}, PairingCode::format(secretA()), 1, "give --host HOST"},
        {{"pair", "--host", companion.address()}, companion.inviteLink(), 2, "--host goes with a typed code"},
        {{"pair"}, "\n", 1, "no link or code was given"},
        {{"pair", "-"}, std::nullopt, 1, "no link or code was given"},
    };
    for (const auto& c : cases) {
        pairingText = c.read;
        const auto r = run(c.words);
        EXPECT_EQ(r.code, c.code) << c.says << ": " << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says));
        EXPECT_EQ((r.out + r.err).find(PairingCode::format(secretA())), std::string::npos);
    }
    EXPECT_EQ(keyring->lookup(companion.fingerprint()), secretA());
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
    // This hello is the one status sent. Pairing sends none, as the test of the command without
    // hello shows by finding the list empty after pairing.
    EXPECT_EQ(companion.received().hellos.at(0), (Hello{1, "test-phone"}));
    // The target is filed under Desk, the name given with --name, and the wake command later reads
    // it from there.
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
    // It names the address that answered: it need not be Studio.
    EXPECT_EQ(r.err, "quorvel: the companion at 127.0.0.1:" + std::to_string(companion.port()) +
                         " does not hold the secret paired as Studio (its pairing was reset, or it is "
                         "another computer); pair again\n");
    (void)port;
}

TEST_F(ClientCommands, AnUnreachableCompanionNamesTheAddressAndTheTime) {
    std::uint16_t port = 0;
    {
        CompanionStandIn companion(secretA());
        ASSERT_EQ(pair(companion).code, 0);
        port = companion.port();
    }
    // The port stays bound here, not listening, so no other test's stand-in (with the same
    // secret) can take it and answer in the companion's place.
    asio::io_context io;
    asio::ip::tcp::socket holder(io, asio::ip::tcp::v4());
    asio::error_code bound;
    holder.bind({asio::ip::make_address("127.0.0.1"), port}, bound);
    if (bound) GTEST_SKIP() << "port " << port << " was taken again at once: " << bound.message();
    const auto r = run({"status", "--timeout", "1.5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Studio is not reachable: tried 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(r.err, HasSubstr("for 1.5 s"));
}

// An address given with --to is the one used: the command fails naming it, though
// the network knows where the paired computer is.
TEST_F(ClientCommands, AnAddressGivenWithToIsUsedAsGivenOrTheCommandFailsNamingIt) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    discover = [&](std::chrono::milliseconds) { return browseFinding(companion); };
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string deadPort = std::to_string(closed.local_endpoint().port());
    closed.close();  // nothing listens on that port now
    const std::string port = std::to_string(companion.port());
    for (const std::string& to :
         std::vector<std::string>{"127.0.0.1:" + deadPort, "127.0.0.2:" + port, "127.0.0.2"}) {
        const auto r = run({"status", "--to", to, "--timeout", "0.5"});
        EXPECT_EQ(r.code, 1) << to;
        const std::string named = to.find(':') == std::string::npos ? to + ":" + port : to;
        EXPECT_THAT(r.err, HasSubstr("tried " + named)) << to;
    }
    EXPECT_TRUE(companion.received().hellos.empty());
    // Given as it is, the companion's own address answers.
    EXPECT_EQ(run({"status", "--to", companion.address()}).code, 0);
}

// A computer that does not answer at its known address is looked for on the network
// while that address is still tried, within the one --timeout: the search neither
// waits for the attempt to give up nor runs past the time left.
TEST_F(ClientCommands, TheSearchForAComputerThatMovedRunsWithinTheTimeout) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    // Its known address now takes the connection and never answers the handshake.
    asio::io_context io;
    asio::ip::tcp::acceptor stalled(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    StoredComputer moved = *book().find("Studio");
    moved.port = stalled.local_endpoint().port();
    book().put(moved);
    std::optional<std::chrono::milliseconds> asked;
    std::optional<bool> knownStillTried;
    discover = [&](std::chrono::milliseconds left) {
        asked = left;
        // The client's attempt waits in the backlog; after its TLS hello, an end of
        // stream means the client had given up on it before looking elsewhere.
        asio::ip::tcp::socket held(io);
        stalled.accept(held);
        held.non_blocking(true);
        std::array<char, 4096> bytes{};
        asio::error_code error;
        while (!error) held.read_some(asio::buffer(bytes), error);
        knownStillTried = error == asio::error::would_block;
        return browseFinding(companion);
    };
    const auto r = run({"status", "--timeout", "5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(knownStillTried, true);
    ASSERT_TRUE(asked);
    EXPECT_LE(*asked, std::chrono::milliseconds(5000));
}

// A computer with no address on record is looked for by the connection itself.
TEST_F(ClientCommands, AComputerWithNoKnownAddressIsFoundOnTheNetworkOrNamedAsUnknown) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    StoredComputer forgotten = *book().find("Studio");
    forgotten.hosts.clear();
    forgotten.lastAddress.reset();
    book().put(forgotten);
    const auto lost = run({"status", "--to", "Studio", "--timeout", "1"});
    EXPECT_EQ(lost.code, 1);
    EXPECT_THAT(lost.err, HasSubstr("no address is known for Studio"));
    discover = [](std::chrono::milliseconds) { return std::vector<DiscoveredCompanion>{}; };
    EXPECT_THAT(run({"status", "--to", "Studio", "--timeout", "1"}).err,
                HasSubstr("no address is known for Studio and the network does not list it"));
    discover = [&](std::chrono::milliseconds) { return browseFinding(companion); };
    const auto found = run({"status", "--to", "Studio"});
    EXPECT_EQ(found.code, 0) << found.err;
}

TEST_F(ClientCommands, InputCommandsSendThePhonesEvents) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    ASSERT_EQ(run({"type", "Hello, world"}).code, 0);
    // Without a text argument, type reads standard input and sends it unchanged, final newline
    // included.
    ASSERT_EQ(run({"type"}, "from stdin\n").code, 0);
    ASSERT_EQ(run({"key", "cmd+shift+z"}).code, 0);
    ASSERT_EQ(run({"click", "--right"}).code, 0);
    ASSERT_EQ(run({"move", "0.5", "0.25"}).code, 0);
    ASSERT_EQ(run({"move", "--by", "-10", "4"}).code, 0);
    ASSERT_EQ(run({"scroll", "-120"}).code, 0);
    // The z of cmd+shift+z arrives as 6 with both modifiers beside it. A lone scroll number goes
    // into the second field, so -120 becomes {0, -120}, and move gives MoveTo for plain numbers
    // but Move with --by.
    const std::vector<InputEvent> expected = {
        InputEvents::Text{"Hello, world"},
        InputEvents::Text{"from stdin\n"},
        InputEvents::KeyPress{6, {KeyModifiers::command, KeyModifiers::shift}},
        InputEvents::Click{MouseButton::right},
        InputEvents::MoveTo{0.5, 0.25},
        InputEvents::Move{-10, 4},
        InputEvents::Scroll{0, -120},
    };
    // Comparing whole vectors also checks the order and that no command sent an extra event.
    EXPECT_EQ(companion.received().inputs, expected);

    // Arguments the client cannot accept end with code 2, while a failure met in carrying out a
    // valid command ends with 1, as in the tests around this one. A plain move takes 0.5 and 0.25
    // but refuses 2.
    const auto bad = run({"key", "cmd+nosuchkey"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_THAT(bad.err, HasSubstr("unknown key \"cmd+nosuchkey\""));
    EXPECT_EQ(run({"move", "2", "0"}).code, 2);
}

// A text longer than the companion keeps waiting goes in pieces, each sent only once
// the companion confirmed the one before it; a piece ends on a character and never
// splits a CR LF line break.
TEST_F(ClientCommands, ALongTextGoesInPiecesEachAfterTheLastWasTyped) {
    constexpr std::size_t most = InputEvents::Text::maxPendingBytes;
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    struct Case {
        std::string text;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {std::string(most, 'a'), {most}},
        {std::string(2 * most + 5, 'x'), {most, most, 5}},
        {std::string(most - 1, 'a') + "\r\nb", {most - 1, 3}},
        {std::string(most - 1, 'a') + "\u00e9z", {most - 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        const std::size_t before = companion.received().inputs.size();
        const std::size_t requestsBefore = companion.received().clipboardRequests.size();
        ASSERT_EQ(run({"type"}, c.text).code, 0);
        const auto received = companion.received();
        std::string joined;
        std::vector<std::size_t> sizes, expectedRequests;
        for (std::size_t i = before; i < received.inputs.size(); ++i) {
            const auto& piece = std::get<InputEvents::Text>(received.inputs[i]).text;
            joined += piece;
            sizes.push_back(piece.size());
            expectedRequests.push_back(i + 1);
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(
            std::vector<std::size_t>(received.clipboardRequests.begin() + std::ptrdiff_t(requestsBefore),
                                     received.clipboardRequests.end()),
            expectedRequests);
    }
}

TEST_F(ClientCommands, ClipboardBothWays) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const auto get = run({"clipboard", "get"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "from the companion");
    ASSERT_EQ(run({"clipboard", "set", "to the companion"}).code, 0);

    const std::string png = directory + "/picture.png";
    // The eight-byte PNG signature followed by three arbitrary bytes. This is no decodable
    // picture, so the command must go by the signature and pass the bytes on untouched.
    const Data pngBytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(pngBytes.data()), std::streamsize(pngBytes.size()));
    ASSERT_EQ(run({"clipboard", "set", "--png", png}).code, 0);
    // Each set command sends an item with just one of its two fields filled: text without a
    // picture, then a picture without text.
    const std::vector<ClipboardItem> expected = {{std::string("to the companion"), std::nullopt},
                                                 {std::nullopt, pngBytes}};
    EXPECT_EQ(companion.received().clipboards, expected);

    // The book serves as a file that surely exists after pairing and is not a PNG, so the error
    // concerns its content and not a missing file.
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

    // One file of several that cannot be read: none is sent, and the error says which.
    const std::string missing = directory + "/nothing-here";
    const auto some = run({"send", a, missing, empty, directory});
    EXPECT_EQ(some.code, 1);
    EXPECT_EQ(some.err, "quorvel: " + missing +
                            " is not a file that can be read (No such file or directory), nor is " +
                            directory + " (a folder); nothing was sent\n");
    EXPECT_EQ(companion.received().hellos.size(), 1u);  // the first send's only
}

TEST_F(ClientCommands, AConnectionThatDropsMidTransferFailsTheFile) {
    CompanionStandIn::Script script;
    // The drop comes after 524,288 bytes, a quarter of big.bin's 2,097,152, so it falls inside the
    // first file and next.bin is never begun. The two must therefore fail with different reasons.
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
    // The part of big.bin that did arrive must not count as a received file.
    EXPECT_TRUE(companion.received().files.empty());
}

TEST_F(ClientCommands, ACommandGoesWithoutHelloAndWaitsForItsConfirmation) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const auto r = run({"command", "lock"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(companion.received().commands, std::vector<MacCommand>{MacCommand::lockScreen});
    // One false entry means one command arrived, and with no hello before it on its connection.
    EXPECT_EQ(companion.received().commandsGreeted, std::vector<bool>{false});
    EXPECT_TRUE(companion.received().hellos.empty());
    EXPECT_EQ(run({"command", "explode"}).code, 2);
}

TEST_F(ClientCommands, UnlockSendsThePasswordOnceAndPrintsTheOutcome) {
    CompanionStandIn::Script script;
    script.unlockOutcome = UnlockResult::Outcome::notAllowed;
    CompanionStandIn companion(secretA(), script);
    ASSERT_EQ(pair(companion).code, 0);
    // The fixture's password is what the unlock command gets when it asks for one; nullopt,
    // further down, plays a user who gives none.
    password = "correct horse";
    const auto r = run({"unlock"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("does not allow unlocking"));
    EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(r.err.find("correct horse"), std::string::npos);
    // A list of exactly one entry shows that the refusal did not make the client send the password
    // again.
    EXPECT_EQ(companion.received().passwords, std::vector<std::string>{"correct horse"});

    password = std::nullopt;
    EXPECT_THAT(run({"unlock"}).err, HasSubstr("no password was given"));
}

// The temporary files beside a file being written get names no other user can guess:
// one who places a link at the name the client used to take cannot block the write.
TEST_F(ClientCommands, ALinkAtAGuessableTemporaryNameDoesNotBlockAWrite) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const std::string pid = std::to_string(::getpid());
    const std::string elsewhere = directory + "/elsewhere";
    std::ofstream(elsewhere) << "untouched";
    std::filesystem::create_symlink(elsewhere, directory + "/.shot.png.part-" + pid);
    std::filesystem::create_symlink(elsewhere, book().path() + ".tmp-" + pid);
    const auto shot = run({"screenshot", directory + "/shot.png"});
    EXPECT_EQ(shot.code, 0) << shot.err;
    EXPECT_EQ(run({"status"}).code, 0);  // remembers the wake targets: writes the book
    EXPECT_EQ(book().find("Studio")->wakeTargets.size(), 1u);
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "untouched");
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
    // The height field ends at byte 23, so the size must be checked before be() indexes that far.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // IHDR width and height, big-endian, at bytes 16 and 20.
    const auto be = [&](std::size_t at) {
        // Each char goes through uint8_t first, since a signed char of 0x80 or more would
        // otherwise be sign-extended and spoil the sum. A width of 320 is stored as 0, 0, 1, 64,
        // which gives 256 + 64.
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
    // A failed screenshot must not leave an empty or partial file at the path the user named.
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
    // The list holds 2 alone, so the request for display 7 was turned down by the client and never
    // reached the companion.
    EXPECT_EQ(companion.received().selections, std::vector<std::uint32_t>{2});
}

TEST_F(ClientCommands, RecordWritesAFileFfprobeReads) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    const std::string file = directory + "/screen.mkv";
    const auto r = run({"record", file, "--seconds", "1", "--audio"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Recording with --audio turns the companion's sound on and, when it ends, off again.
    EXPECT_EQ(companion.received().audio, (std::vector<bool>{true, false}));
    // ffprobe prints one line per stream; the sound stream has no width or height, so its codec is
    // looked for by itself. The single quotes keep a space in the path from splitting it in the
    // shell.
    const std::string probe =
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file + "'";
    std::string output;
    // If ffprobe cannot be run, output stays empty and the two checks below fail.
    if (FILE* pipe = popen(probe.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    EXPECT_THAT(output, HasSubstr("h264,320,240"));
    EXPECT_THAT(output, HasSubstr("pcm_s16le"));
}

// What ffprobe says of `file`: the entries asked for, one per line.
std::string probe(const std::string& file, const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {"-of", "csv=p=0", file});
    return runProcess(argv, std::chrono::seconds(30)).output;
}

// The companion closes a phone's connection without a word; the recorder tells why
// and keeps a file that plays, whatever ended the stream. A command that needs no
// picture says no hello and leaves the recording alone.
TEST_F(ClientCommands, ARecordingEndedByTheCompanionKeepsItsFileAndSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<CompanionStandIn>&)> end;
        std::string says;
    } cases[] = {
        {"a takeover", [this](auto&) { ASSERT_EQ(run({"status"}).code, 0); },
         "quorvel: another device took over the connection\n"},
        {"a reset", [](auto& companion) { companion->resetPairing(secretB()); },
         "quorvel: pairing was reset on Studio; pair again\n"},
        {"the companion stopping", [](auto& companion) { companion.reset(); },
         "quorvel: Studio closed the connection\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = directory + "/screen.mkv";
        std::filesystem::remove(file);
        auto companion = std::make_unique<CompanionStandIn>(secretA());
        ASSERT_EQ(pair(*companion).code, 0);
        auto recording = std::async(std::launch::async, [&] {
            return run({"record", file, "--seconds", "60"});
        });
        // The recorder is a whole client process: under a sanitizer on a loaded machine
        // its start alone can take seconds, so the wait is generous.
        const auto framesSent = [&](int n) {
            return companion->waitUntil([n](const auto& r) { return r.videoFramesSent >= n; },
                                        std::chrono::seconds(30));
        };
        ASSERT_TRUE(framesSent(10));
        ASSERT_EQ(run({"command", "lock"}).code, 0);
        ASSERT_TRUE(framesSent(companion->received().videoFramesSent + 5));
        c.end(companion);
        const auto r = recording.get();
        companion.reset();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.says);
        // The file plays and holds every frame the recorder took.
        int frames = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "Recorded %d frames", &frames), 1) << r.out;
        EXPECT_GE(frames, 1);
        const auto packets = probe(file, {"-count_packets", "-show_entries", "stream=nb_read_packets"});
        EXPECT_EQ(std::atoi(packets.c_str()), frames) << packets;
    }
}

// A still screen sends nothing: the recording still lasts --seconds, holding the last
// frame, and says so.
TEST_F(ClientCommands, ARecordingOfAStillScreenLastsItsSecondsAndSaysWhatItHolds) {
    CompanionStandIn::Script script;
    script.stillAfterFrames = 6;
    CompanionStandIn companion(secretA(), script);
    ASSERT_EQ(pair(companion).code, 0);
    const std::string file = directory + "/still.mp4";
    const auto r = run({"record", file, "--seconds", "1.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The first frames may come before the recorder keeps media or its keyframe: up to 6.
    EXPECT_THAT(r.out, ContainsRegex(
                           "Recorded [1-6] frames \\(1\\.5 s, the screen still for the last 1\\.[3-5] s\\)"));
    const auto duration = probe(file, {"-show_entries", "format=duration"});
    EXPECT_NEAR(std::atof(duration.c_str()), 1.5, 0.02) << duration;
}

TEST_F(ClientCommands, WakeSendsTheMagicPacketOfTheRememberedTarget) {
    CompanionStandIn companion(secretA());
    ASSERT_EQ(pair(companion).code, 0);
    // Pairing alone stores no wake target; the status command after this line is what fills it in.
    EXPECT_THAT(run({"wake"}).err, HasSubstr("run \"quorvel status\" once"));
    ASSERT_EQ(run({"status"}).code, 0);
    // The stand-in's wake target broadcasts on loopback; a private port stands for 9.
    asio::io_context io;
    // Port 0 lets the system choose a free one. The socket is bound before wake runs, so the
    // packet waits in its buffer until receive() takes it.
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = socket.local_endpoint().port();
    const auto r = run({"wake", "Studio", "--port", std::to_string(port)});
    ASSERT_EQ(r.code, 0) << r.err;
    std::array<std::uint8_t, 200> buffer{};
    const std::size_t n = socket.receive(asio::buffer(buffer));
    // A magic packet is six 0xFF bytes and then the six-byte hardware address sixteen times: 6 +
    // 16 * 6 = 102. Byte 6 is thus the first byte of the address and byte 101 the last byte of its
    // final copy. The larger buffer lets an overlong packet show its length.
    ASSERT_EQ(n, 102u);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[6], 0x02);
    EXPECT_EQ(buffer[101], 0x5E);
}

TEST_F(ClientCommands, WithoutAnyPairedComputerCommandsSayHowToPair) {
    const auto r = run({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "quorvel: no computer is paired yet; run \"quorvel pair\" and paste the companion's link\n");
}

}  // namespace
}  // namespace quorvel::test
