#pragma once

// Runs `quorvel` command lines in-process with a keyring in memory, a book of
// computers in a private folder and captured output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quorvel/commands.h"

namespace quorvel::test {

struct RunResult {
    int code = 0;
    std::string out, err;
};

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quorvel-client-test.XXXXXX";
        directory = ::mkdtemp(pattern);
        keyring = std::make_shared<MemoryKeyring>();
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    RunResult run(std::vector<std::string> words, const std::string& input = {}) {
        std::ostringstream out, err;
        std::istringstream in(input);
        ClientContext context;
        context.keyring = keyring;
        context.book = ComputerBook(directory + "/computers.json");
        context.discover = discover;  // tests never browse the real network
        context.out = &out;
        context.err = &err;
        context.in = &in;
        context.deviceName = "test-phone";
        context.readPassword = [this]() -> std::optional<std::string> { return password; };
        context.readPairingText = [this]() -> std::optional<std::string> { return pairingText; };
        const int code = runCommandLine(words, context);
        return {code, out.str(), err.str()};
    }

    ComputerBook book() const { return ComputerBook(directory + "/computers.json"); }

    std::string directory;
    std::shared_ptr<MemoryKeyring> keyring;
    std::optional<std::string> password;
    std::optional<std::string> pairingText;  // what `quorvel pair` reads without echo
    // What a browse of the network finds; nothing to browse with unless a test sets it.
    std::function<std::vector<DiscoveredCompanion>(std::chrono::milliseconds)> discover;
};

}  // namespace quorvel::test
