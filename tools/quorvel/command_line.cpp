#include "tools/quorvel/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

#include "kit/wire/quorvel_protocol.h"

namespace quorvel {
namespace {

const OptionSpec jsonOption{"json", false, "print the result as JSON"};

std::vector<CommandSpec> buildSpecs() {
    std::vector<CommandSpec> s;
    s.push_back({"help", "[COMMAND]", "show help for all commands or one", "", {}, 0, 1, false});
    s.push_back({"pair",
                 "LINK | --code CODE [--host HOST[:PORT]]",
                 "pair with a companion by its invite link or its typed code",
                 "Checks the code by connecting to the companion, then keeps the secret in the\n"
                 "desktop keyring (service \"org.quorvel.Client\", account = the fingerprint,\n"
                 "label = the computer's name) and prints the computer's name and fingerprint.\n"
                 "The link is the one the companion shows as a QR code: quorvel://pair?n=...&c=...",
                 {{"code", true, "the typed pairing code (groups of four)"},
                  {"host", true,
                   "the companion's address, with an optional :PORT (without it: the one on the network with "
                   "the code's fingerprint)"},
                  {"name", true, "the name to remember the computer by (with --code)"},
                  {"timeout", true, "seconds to try each address (default 10)"},
                  jsonOption},
                 0,
                 1,
                 false});
    s.push_back(
        {"forget", "NAME|FINGERPRINT", "remove a paired computer and its secret", "", {}, 1, 1, false});
    s.push_back({"list", "", "list the paired computers", "", {jsonOption}, 0, 0, false});
    s.push_back({"discover",
                 "",
                 "browse the network for companions",
                 "Browses " + std::string(QuorvelProtocol::serviceType) +
                     " with Avahi and marks the companions whose fingerprint matches a\n"
                     "stored secret.",
                 {{"timeout", true, "seconds to browse (default 3)"}, jsonOption},
                 0,
                 0,
                 false});
    s.push_back({"status",
                 "",
                 "show the companion's permissions, displays and wake targets",
                 "",
                 {jsonOption},
                 0,
                 0});
    s.push_back({"displays", "", "list the companion's displays", "", {jsonOption}, 0, 0});
    s.push_back({"select-display", "ID", "share another display", "", {}, 1, 1});
    s.push_back({"view",
                 "",
                 "show the live screen in a window and control it",
                 "Pointer, wheel and keyboard of the window go to the companion. Keys of the\n"
                 "viewer itself:\n"
                 "  Ctrl+Alt+Shift+G      release (or take) the keyboard grab\n"
                 "  Ctrl+Alt+Shift+D      send Ctrl+Alt+Delete\n"
                 "  Ctrl+Alt+Shift+Q      close the viewer\n"
                 "The title shows the computer's name, the frame rate and the round-trip time\n"
                 "of the last keyframe request.",
                 {{"display", true, "share this display first"},
                  {"audio", false, "play the computer's sound"},
                  {"seconds", true, "close after this many seconds"},
                  {"keyframe-timeout", true, "seconds to wait for the first picture (default 10)"}},
                 0,
                 0});
    s.push_back({"record",
                 "FILE",
                 "record the screen to an MP4 or Matroska file (no re-encoding)",
                 "The format follows the name: .mp4 or .mkv. Sound (--audio) is PCM and needs .mkv.\n"
                 "Stops after --seconds, or on Ctrl+C.",
                 {{"seconds", true, "stop after this many seconds"},
                  {"audio", false, "record the computer's sound too (.mkv only)"},
                  {"display", true, "share this display first"},
                  {"keyframe-timeout", true, "seconds to wait for the first keyframe (default 10)"}},
                 1,
                 1});
    s.push_back({"screenshot",
                 "FILE.png",
                 "save one picture of the screen as PNG",
                 "",
                 {{"display", true, "share this display first"},
                  {"keyframe-timeout", true, "seconds to wait for a keyframe (default 10)"}},
                 1,
                 1});
    s.push_back({"send",
                 "FILE...",
                 "send files into the companion's Downloads folder",
                 "Prints the name each file was saved under, or the companion's error. The exit\n"
                 "code is non-zero when any file failed.",
                 {jsonOption},
                 1,
                 -1});
    s.push_back({"type", "[TEXT]", "type text (from standard input when no TEXT is given)", "", {}, 0, 1});
    s.push_back({"key",
                 "KEY[+MOD...]",
                 "press a key, e.g. cmd+c, return, f5, volumeup, ctrl+alt+delete",
                 "Modifiers: cmd (command, super), ctrl, alt (option), shift. Keys: letters,\n"
                 "digits, US punctuation, return, tab, space, delete, escape, forwarddelete,\n"
                 "home, end, pageup, pagedown, left, right, up, down, f1-f20, kp0-kp9,\n"
                 "kpenter, volumeup, volumedown, mute, help.",
                 {},
                 1,
                 1});
    s.push_back({"click",
                 "",
                 "click a mouse button",
                 "",
                 {{"right", false, "the right button instead of the left"}, {"double", false, "click twice"}},
                 0,
                 0});
    s.push_back({"move",
                 "X Y",
                 "place the pointer, as fractions (0..1) of the shared display",
                 "Without --by, X and Y are fractions of the shared display's width and height\n"
                 "from its top-left corner; with --by they are a relative move in points.",
                 {{"by", false, "move by X and Y points instead"}},
                 2,
                 2});
    s.push_back(
        {"scroll", "DY [DX]", "scroll by pixels: positive DY scrolls up, positive DX left", "", {}, 1, 2});
    s.push_back({"clipboard",
                 "get [--png FILE] | set TEXT | set --png FILE",
                 "read or set the companion's clipboard",
                 "",
                 {{"png", true, "the image as a PNG file"}, jsonOption},
                 1,
                 2});
    s.push_back({"command",
                 "lock|sleep|wake-display|play-pause|next|previous|volume-up|volume-down|mute",
                 "run a system or media command",
                 "Sent without saying hello, as the phone does for a one-off command; waits\n"
                 "for the companion to confirm it.",
                 {},
                 1,
                 1});
    s.push_back({"unlock",
                 "",
                 "type the login password at the lock screen",
                 "Reads the password from the terminal without echo, or from standard input\n"
                 "when it is not a terminal. It never appears in arguments or the environment.",
                 {jsonOption},
                 0,
                 0});
    s.push_back({"wake",
                 "[NAME|FINGERPRINT]",
                 "wake a sleeping computer over the network",
                 "Sends the magic packet of each wake target remembered from the computer's\n"
                 "last status to its broadcast address, on UDP ports 9 and 7.",
                 {{"address", true, "send to this address instead of the broadcast addresses"},
                  {"port", true, "send to this UDP port only"}},
                 0,
                 1,
                 false});
    for (auto& command : s) {
        if (!command.connects) continue;
        command.options.push_back({"to", true, "NAME|FINGERPRINT|HOST[:PORT]: the computer to use"});
        command.options.push_back({"timeout", true, "seconds to wait for the connection (default 10)"});
    }
    return s;
}

}  // namespace

std::optional<std::string> ParsedCommand::value(const std::string& option) const {
    const auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::optional<double> ParsedCommand::seconds(const std::string& option) const {
    const auto text = value(option);
    if (!text) return std::nullopt;
    const double v = parseNumber(*text, "--" + option);
    if (v < 0) throw UsageError("--" + option + " must not be negative");
    return v;
}

const std::vector<CommandSpec>& commandSpecs() {
    static const std::vector<CommandSpec> specs = buildSpecs();
    return specs;
}

const CommandSpec* findCommand(const std::string& name) {
    for (const auto& command : commandSpecs()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

long long parseInteger(const std::string& text, const std::string& what) {
    long long v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(what + " must be a whole number, not \"" + text + "\"");
    return v;
}

double parseNumber(const std::string& text, const std::string& what) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v))
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    return v;
}

namespace {
bool looksNegativeNumber(const std::string& word) {
    return word.size() >= 2 && word[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}
}  // namespace

ParsedCommand parseCommandLine(const std::vector<std::string>& words) {
    ParsedCommand parsed;
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        parsed.name = "help";
        return parsed;
    }
    const CommandSpec* command = findCommand(words[0]);
    if (!command) throw UsageError("unknown command \"" + words[0] + "\" (try \"quorvel help\")");
    parsed.name = command->name;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-' || looksNegativeNumber(word)) {
            parsed.arguments.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            parsed.help = true;
            continue;
        }
        if (word.rfind("--", 0) != 0)
            throw UsageError("unknown option \"" + word + "\" for " + command->name);
        std::string name = word.substr(2);
        std::optional<std::string> inlineValue;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* option = nullptr;
        for (const auto& o : command->options) {
            if (o.name == name) option = &o;
        }
        if (!option) throw UsageError("unknown option \"--" + name + "\" for " + command->name);
        if (!option->takesValue) {
            if (inlineValue) throw UsageError("--" + name + " takes no value");
            parsed.flags.insert(name);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) throw UsageError("--" + name + " needs a value");
            inlineValue = words[++i];
        }
        parsed.values[name] = *inlineValue;
    }
    if (parsed.help) return parsed;
    const int n = int(parsed.arguments.size());
    if (n < command->minArguments)
        throw UsageError(command->name + ": missing " +
                         (command->usage.empty() ? "argument" : command->usage) + " (see \"quorvel " +
                         command->name + " --help\")");
    if (command->maxArguments >= 0 && n > command->maxArguments)
        throw UsageError(command->name + ": too many arguments (see \"quorvel " + command->name +
                         " --help\")");
    return parsed;
}

std::string overallHelp() {
    std::ostringstream out;
    out << "quorvel: use a computer that runs the Quorvel companion, from this one.\n\n"
           "usage: quorvel <command> [options]\n\ncommands:\n";
    for (const auto& command : commandSpecs()) {
        std::string left = "  " + command.name;
        if (left.size() < 18) left.resize(18, ' ');
        out << left << " " << command.summary << "\n";
    }
    out << "\nCommands that talk to a companion take --to NAME|FINGERPRINT|HOST[:PORT]; without\n"
           "it they use the one paired computer found on the network, or the only one paired.\n"
           "\"quorvel <command> --help\" tells more. The companion listens on TCP port "
        << QuorvelProtocol::defaultPort << ".\n";
    return out.str();
}

std::string commandHelp(const CommandSpec& command) {
    std::ostringstream out;
    out << "usage: quorvel " << command.name << (command.usage.empty() ? "" : " " + command.usage)
        << " [options]\n\n"
        << command.summary << ".\n";
    if (!command.details.empty()) out << "\n" << command.details << "\n";
    if (!command.options.empty()) {
        out << "\noptions:\n";
        for (const auto& o : command.options) {
            std::string left = "  --" + o.name + (o.takesValue ? " VALUE" : "");
            if (left.size() < 24) left.resize(24, ' ');
            out << left << " " << o.help << "\n";
        }
    }
    out << "  --help                 show this text\n";
    return out.str();
}

}  // namespace quorvel
