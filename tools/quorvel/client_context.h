#pragma once

// Everything a command needs from outside: the keyring, the stored computers, network
// discovery and the terminal. main() fills it with the real ones, tests with their own.

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvel/client_keyring.h"
#include "tools/quorvel/computer_book.h"
#include "tools/quorvel/discovery.h"

namespace quorvel {

struct ClientContext {
    std::shared_ptr<ClientKeyring> keyring;
    ComputerBook book{ComputerBook::defaultPath()};
    // Browses the network for companions for the time given; throws DiscoveryError.
    // May run on a thread of its own while a command connects.
    using Discover = std::function<std::vector<DiscoveredCompanion>(std::chrono::milliseconds)>;
    Discover discover = discoverCompanions;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    std::istream* in = &std::cin;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    // Reads the unlock password; nothing when none could be read. main() reads the
    // terminal without echo, or standard input when it is no terminal.
    std::function<std::optional<std::string>()> readPassword;
    // Reads the pairing link or code for `quorvel pair` (never taken from argv by
    // default: other users can read a command line); nothing when none could be read.
    // main() reads the terminal without echo, or standard input when it is no terminal.
    std::function<std::optional<std::string>()> readPairingText;
    // The name this client says hello with.
    std::string deviceName;
    // Set by Ctrl+C: long-running commands (record, view, send) stop when it is true.
    std::function<bool()> interrupted = [] { return false; };
};

}  // namespace quorvel
