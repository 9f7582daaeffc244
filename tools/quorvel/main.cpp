// `quorvel`: the command-line client. It speaks the phone's side of the protocol,
// for people trying a companion and for end-to-end tests.

#include "kit/wire/quorvel_protocol.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void printHelp() {
    std::printf(
        "quorvel: the phone's side of the Quorvel protocol, on the command line.\n"
        "\n"
        "usage: quorvel <command> [options]\n"
        "\n"
        "commands:\n"
        "  help                 show this text\n"
        "\n"
        "The companion listens on TCP port %u and advertises \"%.*s\".\n",
        unsigned(quorvel::QuorvelProtocol::defaultPort),
        int(quorvel::QuorvelProtocol::serviceType.size()), quorvel::QuorvelProtocol::serviceType.data());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
        std::strcmp(argv[1], "-h") == 0) {
        printHelp();
        return 0;
    }
    std::fprintf(stderr, "quorvel: unknown command \"%s\" (try \"quorvel help\")\n", argv[1]);
    return 2;
}
