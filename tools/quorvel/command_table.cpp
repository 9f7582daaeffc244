// The table of `quorvel`'s commands: each one's help texts, options, number of
// arguments and the function that runs it. The parser, `quorvel help` and the
// dispatch in runCommandLine all read this one table.

#include <string>

#include "kit/wire/quorvel_protocol.h"
#include "tools/quorvel/command_line.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/input_commands.h"
#include "tools/quorvel/pairing_commands.h"
#include "tools/quorvel/picture_commands.h"
#include "tools/quorvel/status_commands.h"
#include "tools/quorvel/system_commands.h"

namespace quorvel {
namespace {

// Copied into each command that offers --json; as it takes no value, the parser puts it in flags.
// It is a namespace-scope object, so commandSpecs() must not be called first from another file's
// static initialization.
const OptionSpec jsonOption{"json", false, "print the result as JSON"};

// Builds the table in help order. Fields left out keep the defaults of CommandSpec: no arguments
// allowed, and connects true. A command that takes arguments must therefore set maxArguments, or
// the parser refuses the first one. Designated initializers have to follow the order in which the
// struct declares its fields.
std::vector<CommandSpec> buildSpecs() {
    std::vector<CommandSpec> s;
    // parseCommandLine sets this same name for an empty command line and for a leading --help, so
    // the name must match the parser's.
    s.push_back({.name = "help",
                 .usage = "[COMMAND]",
                 .summary = "show help for all commands or one",
                 .maxArguments = 1,
                 .connects = false,
                 .run = runHelp});
    // The single optional argument is a link or "-". With connects false, the loop at the end adds
    // no --to or --timeout, and the command declares its own --timeout, which applies to each
    // address rather than to the whole connection.
    s.push_back(
        {.name = "pair",
         .usage = "[-] [--host HOST[:PORT]]",
         .summary = "pair with a companion by its invite link or its typed code",
         .details = "Reads the link the companion shows (quorvel://pair?n=...&c=...), or its typed code,\n"
                    "from standard input, or at a prompt without echo on a terminal:\n"
                    "  quorvel pair              paste the link at the prompt\n"
                    "  quorvel pair - < link.txt\n"
                    "  quorvel pair --host 192.168.1.20      and type the code at the prompt\n"
                    "  quorvel pair              type the code: the companion is found on the network\n"
                    "A typed code without --host pairs with the companion on the network whose\n"
                    "fingerprint is the code's. Checks the code by connecting to the companion, then\n"
                    "keeps the secret in the desktop keyring (service \"org.quorvel.Client\", account =\n"
                    "the fingerprint, label = the computer's name), or, without a Secret Service, in\n"
                    "$XDG_CONFIG_HOME/quorvel/secrets.json (mode 0600), and prints the computer's\n"
                    "name and fingerprint.\n"
                    "The older forms \"quorvel pair LINK\" and \"--code CODE\" still work, but put the\n"
                    "secret on the command line, where other users of this computer can read it while\n"
                    "the command runs, and into the shell's history.",
         .options =
             {{"host", true,
               "the companion's address, with an optional :PORT (with a typed code; without it: the one "
               "on the network with the code's fingerprint)"},
              {"name", true, "the name to remember the computer by (with a typed code)"},
              {"code", true, "the typed code on the command line (visible to other users)"},
              {"timeout", true, "seconds to try each address (default 10)"},
              jsonOption},
         .maxArguments = 1,
         .connects = false,
         .run = runPair});
    // The computer is named by the argument, so there is no --to here. Requiring exactly one
    // argument means a name with spaces has to be quoted.
    s.push_back({.name = "forget",
                 .usage = "NAME|FINGERPRINT",
                 .summary = "remove a paired computer and its secret",
                 .minArguments = 1,
                 .maxArguments = 1,
                 .connects = false,
                 .run = runForget});
    // Needs no connection and takes no arguments: "quorvel list studio" is refused as too many.
    s.push_back({.name = "list",
                 .summary = "list the paired computers",
                 .options = {jsonOption},
                 .connects = false,
                 .run = runList});
    // The default of 3 seconds is only help text. OptionSpec has no field for a default, so the
    // runner has to apply the same number; the two must be changed together.
    s.push_back({.name = "discover",
                 .summary = "browse the network for companions",
                 .details = "Browses " + std::string(QuorvelProtocol::serviceType) +
                            " with Avahi and marks the companions whose fingerprint matches a\n"
                            "stored secret.",
                 .options = {{"timeout", true, "seconds to browse (default 3)"}, jsonOption},
                 .connects = false,
                 .run = runDiscover});
    // Leaves connects at true, so --to and --timeout are added below, after --json.
    s.push_back({.name = "status",
                 .summary = "show the companion's permissions, displays and wake targets",
                 .options = {jsonOption},
                 .run = runStatus});
    s.push_back({.name = "displays",
                 .summary = "list the companion's displays",
                 .options = {jsonOption},
                 .run = runDisplays});
    // The parser only counts arguments. The ID reaches the runner as text, still to be checked as
    // a number.
    s.push_back({.name = "select-display",
                 .usage = "ID",
                 .summary = "share another display",
                 .minArguments = 1,
                 .maxArguments = 1,
                 .run = runSelectDisplay});
    // --audio is a flag, while the other three take the next word: "view --audio --seconds 30"
    // stores "audio" in flags and "30" under "seconds".
    s.push_back(
        {.name = "view",
         .summary = "show the live screen in a window and control it",
         .details = "Pointer, wheel and keyboard of the window go to the companion. Keys of the\n"
                    "viewer itself:\n"
                    "  Ctrl+Alt+Shift+G      release (or take) the keyboard grab\n"
                    "  Ctrl+Alt+Shift+D      send Ctrl+Alt+Delete\n"
                    "  Ctrl+Alt+Shift+Q      close the viewer\n"
                    "The title shows the computer's name, the frame rate (\"still\" when the picture\n"
                    "did not change in the last second) and the round-trip time of the last\n"
                    "keyframe request.",
         .options = {{"display", true, "share this display first"},
                     {"audio", false, "play the computer's sound"},
                     {"seconds", true, "close after this many seconds"},
                     {"keyframe-timeout", true, "seconds to wait for the first picture (default 10)"}},
         .run = runView});
    // Options may stand before or after the file name, since their values are not counted as
    // arguments: "record --seconds 5 out.mkv" has one argument, out.mkv.
    s.push_back(
        {.name = "record",
         .usage = "FILE",
         .summary = "record the screen to an MP4 or Matroska file (no re-encoding)",
         .details = "The format follows the name: .mp4 or .mkv. Sound (--audio) is PCM and needs .mkv.\n"
                    "Stops after --seconds, or on Ctrl+C.",
         .options = {{"seconds", true, "stop after this many seconds"},
                     {"audio", false, "record the computer's sound too (.mkv only)"},
                     {"display", true, "share this display first"},
                     {"keyframe-timeout", true, "seconds to wait for the first keyframe (default 10)"}},
         .minArguments = 1,
         .maxArguments = 1,
         .run = runRecord});
    // The same pattern as record: "screenshot --display 2 shot.png" leaves only shot.png as an
    // argument.
    s.push_back({.name = "screenshot",
                 .usage = "FILE.png",
                 .summary = "save one picture of the screen as PNG",
                 .options = {{"display", true, "share this display first"},
                             {"keyframe-timeout", true, "seconds to wait for a keyframe (default 10)"}},
                 .minArguments = 1,
                 .maxArguments = 1,
                 .run = runScreenshot});
    // A maximum of -1 turns off the upper check, while the minimum still requires one file. A file
    // name that starts with "-" has to follow "--", as in "send -- -notes.txt".
    s.push_back({.name = "send",
                 .usage = "FILE...",
                 .summary = "send files into the companion's Downloads folder",
                 .details = "Prints the name each file was saved under, or the companion's error. The exit\n"
                            "code is non-zero when any file failed.",
                 .options = {jsonOption},
                 .minArguments = 1,
                 .maxArguments = -1,
                 .run = runSend});
    // The text is one word of the command line: an unquoted "type hello world" has two arguments
    // and is refused. With no argument the count is 0, which is allowed so that standard input can
    // be used.
    s.push_back({.name = "type",
                 .usage = "[TEXT]",
                 .summary = "type text (from standard input when no TEXT is given)",
                 .maxArguments = 1,
                 .run = runType});
    // The key and its modifiers form one argument, so "cmd+c" is written without spaces.
    s.push_back({.name = "key",
                 .usage = "KEY[+MOD...]",
                 .summary = "press a key, e.g. cmd+c, return, f5, volumeup, ctrl+alt+delete",
                 .details = "Modifiers: cmd (command, super), ctrl, alt (option), shift. Keys: letters,\n"
                            "digits, US punctuation, return, tab, space, delete, escape, forwarddelete,\n"
                            "home, end, pageup, pagedown, left, right, up, down, f1-f20, kp0-kp9,\n"
                            "kpenter, volumeup, volumedown, mute, help.",
                 .minArguments = 1,
                 .maxArguments = 1,
                 .run = runKey});
    // Both options are flags and can be given together, for a double click of the right button.
    s.push_back({.name = "click",
                 .summary = "click a mouse button",
                 .options = {{"right", false, "the right button instead of the left"},
                             {"double", false, "click twice"}},
                 .run = runClick});
    // --by must stay a flag. In "move --by -40 12" both numbers are then arguments, and "-40"
    // passes because it looks like a negative number; if --by took a value, it would swallow "-40"
    // and leave one argument too few.
    s.push_back({.name = "move",
                 .usage = "X Y",
                 .summary = "place the pointer, as fractions (0..1) of the shared display",
                 .details = "Without --by, X and Y are fractions of the shared display's width and height\n"
                            "from its top-left corner; with --by they are a relative move in points.",
                 .options = {{"by", false, "move by X and Y points instead"}},
                 .minArguments = 2,
                 .maxArguments = 2,
                 .run = runMove});
    // "scroll -120" works without "--", because the parser treats negative numbers as arguments.
    s.push_back({.name = "scroll",
                 .usage = "DY [DX]",
                 .summary = "scroll by pixels: positive DY scrolls up, positive DX left",
                 .minArguments = 1,
                 .maxArguments = 2,
                 .run = runScroll});
    // One entry covers several forms, so the range is that of the widest. "get" has one argument
    // and "set TEXT" two, while "set --png FILE" has one, because FILE is stored as an option
    // value. The count does not tell the forms apart.
    s.push_back({.name = "clipboard",
                 .usage = "get [--png FILE] | set TEXT | set --png FILE",
                 .summary = "read or set the companion's clipboard",
                 .options = {{"png", true, "the image as a PNG file"}, jsonOption},
                 .minArguments = 1,
                 .maxArguments = 2,
                 .run = runClipboard});
    // Skipping hello does not mean skipping the connection: connects stays true, so --to and
    // --timeout are still offered.
    s.push_back({.name = "command",
                 .usage = "lock|sleep|wake-display|play-pause|next|previous|volume-up|volume-down|mute",
                 .summary = "run a system or media command",
                 .details = "Sent without saying hello, as the phone does for a one-off command; waits\n"
                            "for the companion to confirm it.",
                 .minArguments = 1,
                 .maxArguments = 1,
                 .run = runCommand});
    // No arguments are allowed, so a password typed after the command name is refused with "too
    // many arguments", a message that does not repeat the word.
    s.push_back({.name = "unlock",
                 .summary = "type the login password at the lock screen",
                 .details = "Reads the password from the terminal without echo, or from standard input\n"
                            "when it is not a terminal. It never appears in arguments or the environment.",
                 .options = {jsonOption},
                 .run = runUnlock});
    // A sleeping computer cannot accept a connection, so connects is false and the computer is an
    // optional argument instead of --to.
    s.push_back({.name = "wake",
                 .usage = "[NAME|FINGERPRINT]",
                 .summary = "wake a sleeping computer over the network",
                 .details = "Sends the magic packet of each wake target remembered from the computer's\n"
                            "last status to its broadcast address, on UDP ports 9 and 7.",
                 .options = {{"address", true, "send to this address instead of the broadcast addresses"},
                             {"port", true, "send to this UDP port only"}},
                 .maxArguments = 1,
                 .connects = false,
                 .run = runWake});
    // Runs after all entries are in place, so each connecting command gets the same two options at
    // the end of its list. Such a command must not declare its own "to" or "timeout": the help
    // would show both, and the parser's search would keep the one added here.
    for (auto& command : s) {
        if (!command.connects) continue;
        command.options.push_back({"to", true, "NAME|FINGERPRINT|HOST[:PORT]: the computer to use"});
        // The 10 seconds repeat the fallback in the CommandSession constructor; change both
        // together.
        command.options.push_back({"timeout", true, "seconds to wait for the connection (default 10)"});
    }
    return s;
}

}  // namespace

const std::vector<CommandSpec>& commandSpecs() {
    // Built on the first call and never changed afterwards, so references and pointers to its
    // entries stay valid while the program runs. The parser relies on this when it holds on to a
    // CommandSpec pointer.
    static const std::vector<CommandSpec> table = buildSpecs();
    return table;
}

// The match is exact and case-sensitive, without abbreviations: "List" is not found. An unknown
// name gives nullptr, which parseCommandLine turns into a UsageError, so other callers have to
// check for it too.
const CommandSpec* findCommand(const std::string& name) {
    for (const auto& command : commandSpecs()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace quorvel
