/*
 * Implements the commands that act on the remote computer: typing, keys, pointer, clipboard and
 * sending files. The handlers check their arguments, and the files they read, before a
 * CommandSession is made, so a wrong command line fails without one. Keyboard and pointer commands
 * reduce to a list of events for sendInput, while clipboard and send run their own exchange after
 * hello(). Failures are thrown for runCommandLine to report, except where a handler prints its own
 * result and returns exitFailure.
 */
#include "tools/quorvel/input_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/quorvel/command_session.h"
#include "tools/quorvel/command_support.h"
#include "tools/quorvel/commands.h"
#include "tools/quorvel/file_sender.h"
#include "tools/quorvel/key_names.h"
#include "tools/quorvel/progress_line.h"

namespace quorvel {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Sends the events in order over one session, then passes a single barrier after the last of them
// before the session ends.
int sendInput(const ParsedCommand& c, ClientContext& ctx, const std::vector<InputEvent>& events) {
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    // As on the phone, input follows the picture: a position is relative to the shared
    // display, which the companion fixes once that display's capture runs and it has
    // sent displayInfo. Without capture there is no picture to wait for.
    if (status.canCapture) {
        // The wait is bounded at five seconds and a timeout is accepted: the events are then sent
        // anyway. Other exceptions still end the command.
        try {
            s.session().waitFor(MessageKind::displayInfo, milliseconds(5000), "display information");
        } catch (const ReplyTimeout&) {
        }
    }
    for (const auto& e : events) s.session().sendInput(e);
    s.session().barrier(replyTimeout);
    return 0;
}

// Why `path` cannot be sent, or nothing when it is a file this user can read.
std::optional<std::string> whyNotReadable(const std::string& path) {
    // The type is checked before opening, because opening a FIFO for reading would block until
    // something writes to it. The open itself then tests permission, which the mode bits alone
    // don't settle.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

}  // namespace

int runType(const ParsedCommand& c, ClientContext& ctx) {
    std::string text;
    // An argument that is present but empty does not fall back to standard input; it ends in
    // "nothing to type". Input read from the stream is kept whole, including a final newline.
    if (!c.arguments.empty()) {
        text = c.arguments[0];
    } else {
        std::ostringstream all;
        all << ctx.in->rdbuf();
        text = all.str();
    }
    if (text.empty()) throw ClientError("nothing to type");
    return sendInput(c, ctx, {InputEvents::Text{text}});
}

int runKey(const ParsedCommand& c, ClientContext& ctx) {
    const auto chord = KeyNames::parseChord(c.arguments[0]);
    if (!chord) throw UsageError("unknown key \"" + c.arguments[0] + "\" (see \"quorvel key --help\")");
    return sendInput(c, ctx, {InputEvents::KeyPress{chord->code, chord->modifiers}});
}

int runClick(const ParsedCommand& c, ClientContext& ctx) {
    const MouseButton button = c.has("right") ? MouseButton::right : MouseButton::left;
    std::vector<InputEvent> events = {InputEvents::Click{button}};
    // A double click is two Click events of the same button sent back to back.
    if (c.has("double")) events.push_back(InputEvents::Click{button});
    return sendInput(c, ctx, events);
}

int runMove(const ParsedCommand& c, ClientContext& ctx) {
    const double x = parseNumber(c.arguments[0], "X"), y = parseNumber(c.arguments[1], "Y");
    // Relative moves skip the range check, so "1.2 0" is accepted with --by and refused without
    // it. The bounds 0 and 1 are themselves valid positions.
    if (c.has("by")) return sendInput(c, ctx, {InputEvents::Move{x, y}});
    if (x < 0 || x > 1 || y < 0 || y > 1)
        throw UsageError("X and Y are fractions of the display from 0 to 1 (use --by for a relative move)");
    return sendInput(c, ctx, {InputEvents::MoveTo{x, y}});
}

int runScroll(const ParsedCommand& c, ClientContext& ctx) {
    const double dy = parseNumber(c.arguments[0], "DY");
    // The vertical amount comes first on the command line but second in the event: "3" becomes
    // Scroll{0, 3}, and "3 1" becomes Scroll{1, 3}.
    const double dx = c.arguments.size() > 1 ? parseNumber(c.arguments[1], "DX") : 0;
    return sendInput(c, ctx, {InputEvents::Scroll{dx, dy}});
}

int runClipboard(const ParsedCommand& c, ClientContext& ctx) {
    const std::string action = c.arguments[0];
    if (action == "get") {
        // The action itself is arguments[0], so a size above 1 means text was given as well.
        if (c.arguments.size() > 1) throw UsageError("clipboard get takes no text");
        CommandSession s(c, ctx);
        s.hello();
        s.session().send(MessageKind::requestClipboard);
        const auto m = s.session().waitFor(MessageKind::clipboard, replyTimeout, "clipboard");
        ClipboardItem item;
        try {
            item = WireCodec::decode<ClipboardItem>(m.data);
        } catch (const CodecError& e) {
            throw ClientError(std::string("the clipboard reply does not read: ") + e.what());
        }
        // The image is written before anything is printed, so a missing image or a failed write
        // leaves out empty. The option combines with --json or with text output.
        if (auto png = c.value("png")) {
            if (!item.png)
                throw ClientError("the clipboard of " + s.target().computer.name + " holds no image");
            writeFileAtomically(
                *png, std::string_view(reinterpret_cast<const char*>(item.png->data()), item.png->size()));
        }
        // As JSON, a clipboard with neither text nor image is "{}" and counts as success; in plain
        // form the same clipboard is a failure.
        if (c.has("json")) {
            json out = json::object();
            if (item.text) out["text"] = *item.text;
            if (item.png) out["pngBytes"] = item.png->size();
            *ctx.out << out.dump() << "\n";
        } else if (item.text) {
            *ctx.out << *item.text;
            // The newline is added for a terminal alone, so that piped output stays exactly the
            // clipboard's text.
            if (ctx.outIsTerminal && !item.text->empty() && item.text->back() != '\n') *ctx.out << "\n";
        } else if (!c.has("png")) {
            *ctx.err << "quorvel: the clipboard holds no text"
                     << (item.png ? " (an image: use --png FILE)" : "") << "\n";
            return exitFailure;
        }
        return 0;
    }
    if (action == "set") {
        ClipboardItem item;
        if (auto png = c.value("png")) {
            if (c.arguments.size() > 1) throw UsageError("clipboard set takes TEXT or --png FILE, not both");
            // The image is read under the clipboard's size limit and checked to be PNG before the
            // session is opened.
            auto bytes = readWholeFile(*png, std::size_t(ClipboardItem::maxImageBytes));
            if (!isPng(bytes)) throw ClientError(*png + " is not a PNG image");
            item.png = std::move(bytes);
        } else {
            if (c.arguments.size() < 2) throw UsageError("clipboard set needs TEXT or --png FILE");
            item.text = c.arguments[1];
        }
        CommandSession s(c, ctx);
        s.hello();
        s.session().sendJson(MessageKind::clipboard, item);
        s.session().barrier(replyTimeout);
        return 0;
    }
    throw UsageError("clipboard wants get or set, not \"" + action + "\"");
}
int runSend(const ParsedCommand& c, ClientContext& ctx) {
    // Every file is checked before any is sent: a list with one that cannot be read
    // sends none, and says which.
    std::string unreadable;
    // Goes on past the first bad path so that one message names them all: "a is not a file that
    // can be read (a folder), nor is b (not a regular file)".
    for (const auto& path : c.arguments) {
        const auto why = whyNotReadable(path);
        if (!why) continue;
        unreadable += unreadable.empty() ? path + " is not a file that can be read (" + *why + ")"
                                         : ", nor is " + path + " (" + *why + ")";
    }
    if (!unreadable.empty()) throw ClientError(unreadable + "; nothing was sent");
    CommandSession s(c, ctx);
    s.hello();
    bool allOk = true;
    bool lost = false;
    json results = json::array();
    for (const auto& path : c.arguments) {
        FileSendResult result;
        result.path = path;
        // Once the connection is lost, the remaining files are not tried, yet each still gets its
        // own result line or JSON item.
        if (lost) {
            result.error = "not sent: the connection was lost";
        } else {
            // Progress goes to err, keeping out for the results. The callback holds this object by
            // reference, so it has to outlive send().
            ProgressLine progress(*ctx.err, ctx.errIsTerminal,
                                  std::filesystem::path(path).filename().string());
            FileSender sender(
                s.session(), [&](std::uint64_t a, std::uint64_t b, double t) { progress.update(a, b, t); },
                ctx.interrupted);
            result = sender.send(path);
            // Cleared before the result is printed, so the two don't share a terminal line.
            progress.clear();
            lost = result.connectionLost;
        }
        allOk = allOk && result.ok();
        if (c.has("json")) {
            // "bytes" is the size of the file, not the count handed to the connection, and stays 0
            // for a file skipped after a loss.
            json item = {{"file", path}, {"bytes", result.size}, {"seconds", result.seconds}};
            if (result.savedName) item["savedName"] = *result.savedName;
            if (result.error) item["error"] = *result.error;
            results.push_back(item);
        } else if (result.ok()) {
            *ctx.out << path << ": saved as " << *result.savedName << " (" << sizeText(double(result.size))
                     << ")\n";
        } else {
            *ctx.out << path << ": failed: " << *result.error << "\n";
        }
    }
    if (c.has("json")) *ctx.out << results.dump() << "\n";
    // One failed file is enough for exitFailure, even when the others were saved.
    return allOk ? 0 : exitFailure;
}

}  // namespace quorvel
