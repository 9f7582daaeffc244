// `quorvel`: the command-line client. It speaks the phone's side of the protocol, for
// people using a second computer and for end-to-end tests. This file builds the real
// context (the desktop keyring, the stored computers, the terminal) and runs one
// command.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "tools/quorvel/client_keyring.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/password_reader.h"

namespace {

std::atomic<bool> interruptedFlag{false};

// The first Ctrl+C asks long commands (record, view, send) to stop cleanly; a second
// one ends the program at once.
void onInterrupt(int) {
    if (interruptedFlag.exchange(true)) _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    quorvel::ClientContext context;
    context.keyring = quorvel::makeClientKeyring(std::cerr);
    context.outIsTerminal = ::isatty(STDOUT_FILENO);
    context.errIsTerminal = ::isatty(STDERR_FILENO);
    context.readPassword = [] { return quorvel::readPassword("Password: "); };
    context.readPairingText = [] { return quorvel::readPassword("Link or code (not shown): "); };
    context.deviceName = quorvel::localDeviceName();
    context.interrupted = [] { return interruptedFlag.load(); };
    std::vector<std::string> words(argv + 1, argv + argc);
    return quorvel::runCommandLine(words, context);
}
