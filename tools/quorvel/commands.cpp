#include "tools/quorvel/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"
#include "kit/wire/quorvel_protocol.h"
#include "tools/quorvel/client_session.h"
#include "tools/quorvel/code_discovery.h"
#include "tools/quorvel/command_session.h"
#include "tools/quorvel/file_sender.h"
#include "tools/quorvel/h264_decoder.h"
#include "tools/quorvel/key_names.h"
#include "tools/quorvel/password_reader.h"
#include "tools/quorvel/stream_recorder.h"
#include "tools/quorvel/target_resolver.h"
#include "tools/quorvel/wake_sender.h"

namespace quorvel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds replyTimeout{10'000};

milliseconds secondsOption(const ParsedCommand& c, const std::string& name, double fallback) {
    const double s = c.seconds(name).value_or(fallback);
    return milliseconds(std::int64_t(std::llround(s * 1000)));
}

std::string sizeText(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (bytes >= 1000 && u < 4) {
        bytes /= 1000;
        ++u;
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(u == 0 ? 0 : 1) << bytes << " " << units[u];
    return out.str();
}

// Writes bytes to `path` through a hidden temporary file and a rename, so a failure
// leaves no partial file.
void writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    const std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".part-" + std::to_string(::getpid())))
            .string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw ClientError("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        throw ClientError("cannot write " + path + ": " + why);
    }
}

Data readWholeFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ClientError("cannot read " + path + ": " + std::strerror(errno));
    Data out;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        out.insert(out.end(), buffer, buffer + in.gcount());
        if (out.size() > limit) throw ClientError(path + " is larger than " + sizeText(double(limit)));
    }
    return out;
}

bool isPng(ByteView bytes) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() >= 8 && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

json statusJson(const MacStatus& s) {
    json out = {{"canCapture", s.canCapture}, {"canControl", s.canControl}};
    if (s.allowsUnlock) out["allowsUnlock"] = *s.allowsUnlock;
    json displays = json::array();
    for (const auto& d : s.displays.value_or(std::vector<DisplayOption>{})) {
        displays.push_back({{"id", d.id},
                            {"name", d.name},
                            {"isMain", d.isMain},
                            {"selected", s.selectedDisplayID && *s.selectedDisplayID == d.id}});
    }
    out["displays"] = displays;
    if (s.selectedDisplayID) out["selectedDisplayID"] = *s.selectedDisplayID;
    json targets = json::array();
    for (const auto& t : s.wakeTargets.value_or(std::vector<WakeTarget>{})) {
        targets.push_back({{"hardwareAddress", t.hardwareAddress},
                           {"lastAddress", t.lastAddress},
                           {"broadcastAddress", t.broadcastAddress}});
    }
    out["wakeTargets"] = targets;
    return out;
}

void printDisplays(std::ostream& out, const MacStatus& s) {
    for (const auto& d : s.displays.value_or(std::vector<DisplayOption>{})) {
        const bool selected = s.selectedDisplayID && *s.selectedDisplayID == d.id;
        out << (selected ? "* " : "  ") << d.id << "  " << d.name << (d.isMain ? " (main)" : "") << "\n";
    }
}

std::string yesNo(bool v) {
    return v ? "yes" : "no";
}

// --------------------------------------------------------------------------------

int runPair(const ParsedCommand& c, ClientContext& ctx) {
    const milliseconds timeout = secondsOption(c, "timeout", 10);
    std::string name;
    Data secret;
    std::vector<std::string> hosts;
    std::uint16_t port = QuorvelProtocol::defaultPort;
    if (!c.arguments.empty()) {
        if (c.has("code") || c.has("host"))
            throw UsageError("pair takes a LINK or --code and --host, not both");
        const auto invite = PairingInvite::fromUrl(c.arguments[0]);
        if (!invite)
            throw ClientError(
                "that is not a Quorvel invite link (it looks like quorvel://pair?n=...&c=...); "
                "copy it from the companion again");
        if (invite->hosts.empty())
            throw ClientError("the invite names no address; use quorvel pair --code CODE --host HOST");
        name = invite->name;
        secret = invite->secret;
        hosts = invite->hosts;
        port = invite->port;
    } else {
        const auto code = c.value("code");
        const auto host = c.value("host");
        if (!code) throw UsageError("pair needs a LINK, or --code CODE [--host HOST[:PORT]]");
        const auto parsed = PairingCode::parse(*code);
        if (!parsed)
            throw ClientError(
                "the code is wrong or incomplete: it has 26 letters and digits in groups of four, "
                "like 008J-4CT4-ANK7-F24S-NAXW-SQFE-ZW");
        secret = *parsed;
        std::optional<HostPort> hp;
        if (host) {
            hp = parseHostPort(*host);
            if (!hp) throw UsageError("--host must be HOST or HOST:PORT, not \"" + *host + "\"");
            hosts = {hp->host};
            if (hp->port) port = *hp->port;
        } else {
            // No address: the companion on the network whose TXT fingerprint is the code's.
            if (!ctx.discover) throw ClientError("cannot browse the network here; give --host HOST");
            std::vector<DiscoveredCompanion> found;
            try {
                found = ctx.discover(milliseconds(3000));
            } catch (const DiscoveryError& e) {
                throw ClientError(std::string(e.what()) + "; give --host HOST");
            }
            const CodeMatch match = companionForFingerprint(found, PairingCode::fingerprint(secret));
            hosts = match.hosts;
            port = match.port;
            name = match.name;
        }
        if (const auto given = c.value("name")) name = *given;
        if (name.empty() && ctx.discover) {
            try {
                const std::string fp = PairingCode::fingerprint(secret);
                for (const auto& d : ctx.discover(milliseconds(1500))) {
                    if (d.fingerprint == fp) name = d.txtName.empty() ? d.name : d.txtName;
                }
            } catch (const DiscoveryError&) {
            }
        }
        if (name.empty() && hp) name = hp->host;
    }
    const std::string fingerprint = PairingCode::fingerprint(secret);
    const auto endpoints = resolveEndpoints(hosts, port);
    if (endpoints.empty()) throw ClientError("none of the invite's addresses resolves");
    std::unique_ptr<ClientSession> session;
    try {
        session = ClientSession::connect(endpoints, secret, timeout, name);
    } catch (const ConnectError& e) {
        if (e.kind() == ConnectError::Kind::pairingReset)
            throw ClientError("the code does not match the companion on " + name +
                              " (it may have been reset); check the code and try again");
        throw;
    }
    const std::string address = session->endpoint().address().to_string();
    session->close();

    // A computer paired again after a reset keeps one entry: the old one goes.
    for (const auto& old : ctx.book.load()) {
        if (old.name == name && old.fingerprint != fingerprint) {
            ctx.keyring->remove(old.fingerprint);
            ctx.book.remove(old.fingerprint);
        }
    }
    StoredComputer computer;
    if (auto existing = ctx.book.find(fingerprint)) computer = *existing;
    computer.fingerprint = fingerprint;
    computer.name = name;
    computer.hosts = hosts;
    computer.port = port;
    computer.lastAddress = address;
    try {
        ctx.keyring->store(fingerprint, name, secret);
    } catch (const KeyringError& e) {
        throw ClientError(e.what());
    }
    ctx.book.put(computer);
    if (c.has("json")) {
        *ctx.out
            << json{{"name", name}, {"fingerprint", fingerprint}, {"address", address}, {"port", port}}.dump()
            << "\n";
    } else {
        *ctx.out << "Paired with " << name << " (fingerprint " << fingerprint << ")\n";
    }
    return 0;
}

int runForget(const ParsedCommand& c, ClientContext& ctx) {
    const auto computer = ctx.book.find(c.arguments[0]);
    if (!computer)
        throw ClientError("no paired computer is called \"" + c.arguments[0] + "\" (see \"quorvel list\")");
    try {
        ctx.keyring->remove(computer->fingerprint);
    } catch (const KeyringError& e) {
        throw ClientError(e.what());
    }
    ctx.book.remove(computer->fingerprint);
    *ctx.out << "Forgot " << computer->name << " (fingerprint " << computer->fingerprint << ")\n";
    return 0;
}

int runList(const ParsedCommand& c, ClientContext& ctx) {
    const auto computers = ctx.book.load();
    if (c.has("json")) {
        json out = json::array();
        for (const auto& computer : computers) {
            json item = {{"name", computer.name},
                         {"fingerprint", computer.fingerprint},
                         {"hosts", computer.hosts},
                         {"port", computer.port ? computer.port : QuorvelProtocol::defaultPort}};
            if (computer.lastAddress) item["lastAddress"] = *computer.lastAddress;
            out.push_back(item);
        }
        *ctx.out << out.dump() << "\n";
        return 0;
    }
    if (computers.empty()) {
        *ctx.out << "No computer is paired. Pair one with \"quorvel pair LINK\".\n";
        return 0;
    }
    for (const auto& computer : computers) {
        std::string hosts;
        for (const auto& h : computer.hosts) hosts += (hosts.empty() ? "" : ",") + h;
        *ctx.out << computer.name << "  " << computer.fingerprint << "  "
                 << computer.lastAddress.value_or(hosts.empty() ? "-" : hosts) << ":"
                 << (computer.port ? computer.port : QuorvelProtocol::defaultPort) << "\n";
    }
    return 0;
}

int runDiscover(const ParsedCommand& c, ClientContext& ctx) {
    const milliseconds duration = secondsOption(c, "timeout", 3);
    std::vector<DiscoveredCompanion> found;
    try {
        found = ctx.discover(duration);
    } catch (const DiscoveryError& e) {
        throw ClientError(e.what());
    }
    const auto stored = ctx.book.load();
    const auto paired = [&](const DiscoveredCompanion& d) {
        return std::any_of(stored.begin(), stored.end(),
                           [&](const StoredComputer& s) { return s.fingerprint == d.fingerprint; });
    };
    if (c.has("json")) {
        json out = json::array();
        for (const auto& d : found) {
            out.push_back({{"name", d.name},
                           {"host", d.host},
                           {"addresses", d.addresses},
                           {"port", d.port},
                           {"fingerprint", d.fingerprint},
                           {"paired", paired(d)}});
        }
        *ctx.out << out.dump() << "\n";
        return 0;
    }
    if (found.empty()) *ctx.out << "No companion found.\n";
    for (const auto& d : found) {
        std::string addresses;
        for (const auto& a : d.addresses) addresses += (addresses.empty() ? "" : ",") + a;
        *ctx.out << (paired(d) ? "paired  " : "        ") << d.name << "  " << d.host << "  " << addresses
                 << ":" << d.port << "  " << d.fingerprint << "\n";
    }
    return 0;
}

int runStatus(const ParsedCommand& c, ClientContext& ctx) {
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    std::optional<DisplayInfo> info;
    if (status.canCapture) {
        try {
            const auto m =
                s.session().waitFor(MessageKind::displayInfo, milliseconds(5000), "display information");
            info = WireCodec::decode<DisplayInfo>(m.data);
        } catch (const ReplyTimeout&) {
        } catch (const CodecError&) {
        }
    }
    if (c.has("json")) {
        json out = {{"computer", s.target().computer.name},
                    {"fingerprint", s.target().computer.fingerprint},
                    {"address", s.session().address()},
                    {"status", statusJson(status)}};
        if (info)
            out["displayInfo"] = {
                {"name", info->name}, {"pixelWidth", info->pixelWidth}, {"pixelHeight", info->pixelHeight}};
        *ctx.out << out.dump() << "\n";
        return 0;
    }
    auto& out = *ctx.out;
    out << s.target().computer.name << " at " << s.session().address() << "\n";
    out << "  screen recording: " << yesNo(status.canCapture) << "\n";
    out << "  input control:    " << yesNo(status.canControl) << "\n";
    out << "  unlock allowed:   " << (status.allowsUnlock ? yesNo(*status.allowsUnlock) : "not said") << "\n";
    if (info)
        out << "  sharing:          " << info->name << ", " << info->pixelWidth << "x" << info->pixelHeight
            << "\n";
    out << "  displays:\n";
    std::ostringstream displays;
    printDisplays(displays, status);
    std::istringstream lines(displays.str());
    for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
    const auto targets = status.wakeTargets.value_or(std::vector<WakeTarget>{});
    out << "  wake targets:" << (targets.empty() ? " none" : "") << "\n";
    for (const auto& t : targets)
        out << "    " << t.hardwareAddress << " at " << t.lastAddress << " (broadcast " << t.broadcastAddress
            << ")\n";
    return 0;
}

int runDisplays(const ParsedCommand& c, ClientContext& ctx) {
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (c.has("json")) {
        *ctx.out << statusJson(status)["displays"].dump() << "\n";
        return 0;
    }
    if (!status.displays || status.displays->empty()) *ctx.out << "The companion lists no displays.\n";
    printDisplays(*ctx.out, status);
    return 0;
}

int runSelectDisplay(const ParsedCommand& c, ClientContext& ctx) {
    const auto id = parseInteger(c.arguments[0], "the display id");
    if (id < 0 || id > 0xFFFFFFFFLL) throw UsageError("the display id must be from 0 to 4294967295");
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    s.selectDisplay(std::uint32_t(id), status);
    *ctx.out << "Sharing display " << id << "\n";
    return 0;
}

// Decodes the stream until a picture; requests keyframes after errors. Then, since a
// still screen's keyframe is coarse and refinement frames of the same picture follow
// it for a moment, keeps decoding until `quiet` passes without a frame (at most
// `settle`), and returns the newest picture.
DecodedPicture settledPicture(CommandSession& s, milliseconds timeout, milliseconds quiet = milliseconds(400),
                              milliseconds settle = milliseconds(3000)) {
    H264Decoder decoder;
    s.session().keepMedia(true);
    s.session().send(MessageKind::requestKeyframe);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto m = s.session().nextUntil(deadline);
        if (!m)
            throw ClientError("no keyframe arrived from " + s.target().computer.name + " within " +
                              std::to_string(timeout.count() / 1000) +
                              " s; is screen recording allowed there?");
        if (m->kind != rawValue(MessageKind::videoFrame)) continue;
        VideoPacket packet;
        try {
            packet = VideoPacket::decode(m->data);
        } catch (const std::exception&) {
            continue;
        }
        const int errorsBefore = decoder.errors();
        if (auto picture = decoder.decode(packet)) {
            DecodedPicture newest = std::move(*picture);
            const auto end = Clock::now() + settle;
            while (Clock::now() < end) {
                auto more = s.session().nextUntil(std::min(end, Clock::now() + quiet));
                if (!more) break;  // quiet: the picture has settled
                if (more->kind != rawValue(MessageKind::videoFrame)) continue;
                try {
                    if (auto next = decoder.decode(VideoPacket::decode(more->data)))
                        newest = std::move(*next);
                } catch (const std::exception&) {
                }
            }
            return newest;
        }
        if (decoder.errors() > errorsBefore) s.session().send(MessageKind::requestKeyframe);
    }
}

int runScreenshot(const ParsedCommand& c, ClientContext& ctx) {
    const std::string path = c.arguments[0];
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (auto display = c.value("display"))
        s.selectDisplay(std::uint32_t(parseInteger(*display, "--display")), status);
    const auto picture = settledPicture(s, secondsOption(c, "keyframe-timeout", 10));
    writeFileAtomically(path, picture.png());
    *ctx.out << "Saved " << picture.width() << "x" << picture.height() << " screenshot to " << path << "\n";
    return 0;
}

int runRecord(const ParsedCommand& c, ClientContext& ctx) {
    const std::string path = c.arguments[0];
    const bool audio = c.has("audio");
    StreamRecorder recorder(path, audio);  // checks the name before connecting
    const auto limit = c.seconds("seconds");
    const milliseconds keyframeTimeout = secondsOption(c, "keyframe-timeout", 10);
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (auto display = c.value("display"))
        s.selectDisplay(std::uint32_t(parseInteger(*display, "--display")), status);
    s.session().keepMedia(true);
    if (audio) s.session().sendJson(MessageKind::audioControl, AudioControl{true});
    s.session().send(MessageKind::requestKeyframe);
    const auto start = Clock::now();
    std::optional<Clock::time_point> firstKeyframeAt;
    std::int64_t clockOffset = 0;  // companion microseconds minus ours
    const auto ourMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    };
    while (!ctx.interrupted()) {
        const auto now = Clock::now();
        if (!firstKeyframeAt && now - start > keyframeTimeout)
            throw ClientError("no keyframe arrived from " + s.target().computer.name + " within " +
                              std::to_string(keyframeTimeout.count() / 1000) + " s; nothing was recorded");
        if (firstKeyframeAt && limit && now - *firstKeyframeAt >= std::chrono::duration<double>(*limit))
            break;
        const auto m = s.session().next(milliseconds(100));
        if (!m) continue;
        if (m->kind == rawValue(MessageKind::videoFrame)) {
            VideoPacket packet;
            try {
                packet = VideoPacket::decode(m->data);
            } catch (const std::exception&) {
                continue;
            }
            const bool wasStarted = recorder.started();
            try {
                recorder.addVideo(packet);
            } catch (const RecorderError& e) {
                throw ClientError(e.what());
            }
            if (!wasStarted && recorder.started()) {
                firstKeyframeAt = Clock::now();
                clockOffset = std::int64_t(packet.timestampMicros) - ourMicros();
            }
        } else if (m->kind == rawValue(MessageKind::audioPacket)) {
            const std::int64_t at = ourMicros() + clockOffset;
            recorder.addAudio(m->data, at > 0 ? std::uint64_t(at) : 0);
        }
    }
    if (audio) {
        s.session().keepMedia(false);
        s.session().sendJson(MessageKind::audioControl, AudioControl{false});
        try {
            s.session().barrier(replyTimeout);  // the companion has turned the sound off
        } catch (const ClientError&) {
            // It stops the sound when we leave anyway.
        }
    }
    try {
        recorder.finish();
    } catch (const RecorderError& e) {
        throw ClientError(e.what());
    }
    const double seconds =
        firstKeyframeAt ? std::chrono::duration<double>(Clock::now() - *firstKeyframeAt).count() : 0;
    *ctx.out << "Recorded " << recorder.videoFrames() << " frames (" << std::fixed << std::setprecision(1)
             << seconds << " s) to " << path << "\n";
    return 0;
}

class ProgressLine {
public:
    ProgressLine(std::ostream& err, bool terminal, std::string name)
        : err_(err), terminal_(terminal), name_(std::move(name)) {}
    void update(std::uint64_t sent, std::uint64_t total, double seconds) {
        if (!terminal_) return;
        if (seconds - lastDraw_ < 0.1 && sent < total) return;
        lastDraw_ = seconds;
        const double rate = seconds > 0 ? double(sent) / seconds : 0;
        const double fraction = total ? double(sent) / double(total) : 1;
        const int width = 24, filled = int(fraction * width);
        std::ostringstream line;
        line << "\r" << name_ << " [" << std::string(std::size_t(filled), '#')
             << std::string(std::size_t(width - filled), ' ') << "] " << sizeText(double(sent)) << " / "
             << sizeText(double(total)) << "  " << sizeText(rate) << "/s";
        if (rate > 0 && sent < total) line << "  " << int((double(total - sent) / rate) + 0.5) << " s left";
        line << "\033[K";
        err_ << line.str() << std::flush;
        drawn_ = true;
    }
    void clear() {
        if (drawn_) err_ << "\r\033[K" << std::flush;
    }

private:
    std::ostream& err_;
    bool terminal_;
    std::string name_;
    double lastDraw_ = -1;
    bool drawn_ = false;
};

int runSend(const ParsedCommand& c, ClientContext& ctx) {
    for (const auto& path : c.arguments) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            throw ClientError(path + " is not a file that can be read");
    }
    CommandSession s(c, ctx);
    s.hello();
    bool allOk = true;
    bool lost = false;
    json results = json::array();
    for (const auto& path : c.arguments) {
        FileSendResult result;
        result.path = path;
        if (lost) {
            result.error = "not sent: the connection was lost";
        } else {
            ProgressLine progress(*ctx.err, ctx.errIsTerminal,
                                  std::filesystem::path(path).filename().string());
            FileSender sender(
                s.session(), [&](std::uint64_t a, std::uint64_t b, double t) { progress.update(a, b, t); },
                ctx.interrupted);
            result = sender.send(path);
            progress.clear();
            lost = result.connectionLost;
        }
        allOk = allOk && result.ok();
        if (c.has("json")) {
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
    return allOk ? 0 : exitFailure;
}

int sendInput(const ParsedCommand& c, ClientContext& ctx, const std::vector<InputEvent>& events) {
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    // As on the phone, input follows the picture: a position is relative to the shared
    // display, which the companion fixes once that display's capture runs and it has
    // sent displayInfo. Without capture there is no picture to wait for.
    if (status.canCapture) {
        try {
            s.session().waitFor(MessageKind::displayInfo, milliseconds(5000), "display information");
        } catch (const ReplyTimeout&) {
        }
    }
    for (const auto& e : events) s.session().sendJson(MessageKind::input, e);
    s.session().barrier(replyTimeout);
    return 0;
}

int runType(const ParsedCommand& c, ClientContext& ctx) {
    std::string text;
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
    if (c.has("double")) events.push_back(InputEvents::Click{button});
    return sendInput(c, ctx, events);
}

int runMove(const ParsedCommand& c, ClientContext& ctx) {
    const double x = parseNumber(c.arguments[0], "X"), y = parseNumber(c.arguments[1], "Y");
    if (c.has("by")) return sendInput(c, ctx, {InputEvents::Move{x, y}});
    if (x < 0 || x > 1 || y < 0 || y > 1)
        throw UsageError("X and Y are fractions of the display from 0 to 1 (use --by for a relative move)");
    return sendInput(c, ctx, {InputEvents::MoveTo{x, y}});
}

int runScroll(const ParsedCommand& c, ClientContext& ctx) {
    const double dy = parseNumber(c.arguments[0], "DY");
    const double dx = c.arguments.size() > 1 ? parseNumber(c.arguments[1], "DX") : 0;
    return sendInput(c, ctx, {InputEvents::Scroll{dx, dy}});
}

int runClipboard(const ParsedCommand& c, ClientContext& ctx) {
    const std::string action = c.arguments[0];
    if (action == "get") {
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
        if (auto png = c.value("png")) {
            if (!item.png)
                throw ClientError("the clipboard of " + s.target().computer.name + " holds no image");
            writeFileAtomically(
                *png, std::string_view(reinterpret_cast<const char*>(item.png->data()), item.png->size()));
        }
        if (c.has("json")) {
            json out = json::object();
            if (item.text) out["text"] = *item.text;
            if (item.png) out["pngBytes"] = item.png->size();
            *ctx.out << out.dump() << "\n";
        } else if (item.text) {
            *ctx.out << *item.text;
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

std::optional<MacCommand> commandNamed(const std::string& name) {
    static const std::vector<std::pair<std::string, MacCommand>> names = {
        {"lock", MacCommand::lockScreen},
        {"sleep", MacCommand::sleep},
        {"wake-display", MacCommand::wakeDisplay},
        {"play-pause", MacCommand::playPause},
        {"next", MacCommand::nextTrack},
        {"previous", MacCommand::previousTrack},
        {"volume-up", MacCommand::volumeUp},
        {"volume-down", MacCommand::volumeDown},
        {"mute", MacCommand::mute},
    };
    for (const auto& [n, command] : names) {
        if (n == name) return command;
    }
    return macCommandFromRaw(name);  // the wire names work too
}

int runCommand(const ParsedCommand& c, ClientContext& ctx) {
    const auto command = commandNamed(c.arguments[0]);
    if (!command)
        throw UsageError("unknown command \"" + c.arguments[0] + "\" (see \"quorvel command --help\")");
    CommandSession s(c, ctx);
    // A one-off command goes without hello, as the phone sends it; the companion confirms.
    s.session().sendJson(MessageKind::command, *command);
    s.session().waitFor(MessageKind::commandDone, replyTimeout, "confirmation of the command");
    *ctx.out << "Done: " << c.arguments[0] << "\n";
    return 0;
}

int runUnlock(const ParsedCommand& c, ClientContext& ctx) {
    if (!ctx.readPassword) throw ClientError("no way to read a password here");
    auto password = ctx.readPassword();
    if (!password || password->empty()) throw ClientError("no password was given");
    std::optional<UnlockResult::Outcome> outcome;
    std::string computer;
    try {
        CommandSession s(c, ctx);
        computer = s.target().computer.name;
        s.hello();
        s.session().sendJson(MessageKind::unlock, UnlockRequest{*password});
        wipePassword(*password);
        const auto m = s.session().waitFor(MessageKind::unlockResult, milliseconds(30'000), "unlock result");
        outcome = WireCodec::decode<UnlockResult>(m.data).outcome;
    } catch (const CodecError& e) {
        wipePassword(*password);
        throw ClientError(std::string("the unlock result does not read: ") + e.what());
    } catch (...) {
        wipePassword(*password);
        throw;
    }
    const std::string raw(rawValue(*outcome));
    if (c.has("json")) *ctx.out << json{{"outcome", raw}}.dump() << "\n";
    switch (*outcome) {
        case UnlockResult::Outcome::unlocked:
            if (!c.has("json")) *ctx.out << "Unlocked " << computer << "\n";
            return 0;
        case UnlockResult::Outcome::alreadyUnlocked:
            if (!c.has("json")) *ctx.out << computer << " was not locked; nothing was typed\n";
            return 0;
        case UnlockResult::Outcome::stillLocked:
            *ctx.err << "quorvel: the password was typed but " << computer << " is still locked\n";
            return exitFailure;
        case UnlockResult::Outcome::notAllowed:
            *ctx.err << "quorvel: " << computer
                     << " does not allow unlocking from a phone; allow it in the companion's menu\n";
            return exitFailure;
        case UnlockResult::Outcome::noAccessibility:
            *ctx.err << "quorvel: " << computer << " may not post input, so nothing could be typed\n";
            return exitFailure;
    }
    return exitFailure;
}

int runWake(const ParsedCommand& c, ClientContext& ctx) {
    const std::optional<std::string> name =
        c.arguments.empty() ? std::nullopt : std::optional(c.arguments[0]);
    const StoredComputer computer = resolveStored(name, ctx);
    if (computer.wakeTargets.empty())
        throw ClientError("no wake target is known for " + computer.name +
                          "; run \"quorvel status\" once while it is awake");
    std::uint16_t port = 0;
    if (auto p = c.value("port")) {
        const auto v = parseInteger(*p, "--port");
        if (v < 1 || v > 65535) throw UsageError("--port must be from 1 to 65535");
        port = std::uint16_t(v);
    }
    const std::string address = c.value("address").value_or("");
    for (const auto& target : computer.wakeTargets) {
        const auto destinations = wakeDestinations(target, address, port);
        sendMagicPackets(target.hardwareAddress, destinations);
        std::string where;
        for (const auto& d : destinations)
            where += (where.empty() ? "" : ", ") + d.address + ":" + std::to_string(d.port);
        *ctx.out << "Sent the magic packet for " << target.hardwareAddress << " to " << where << "\n";
    }
    return 0;
}

int runHelp(const ParsedCommand& c, ClientContext& ctx) {
    if (c.arguments.empty()) {
        *ctx.out << overallHelp();
        return 0;
    }
    const CommandSpec* command = findCommand(c.arguments[0]);
    if (!command) throw UsageError("unknown command \"" + c.arguments[0] + "\" (try \"quorvel help\")");
    *ctx.out << commandHelp(*command);
    return 0;
}

}  // namespace

int runCommandLine(const std::vector<std::string>& words, ClientContext& context) {
    try {
        const ParsedCommand c = parseCommandLine(words);
        if (c.help) {
            *context.out << commandHelp(*findCommand(c.name));
            return 0;
        }
        static const std::vector<std::pair<std::string, int (*)(const ParsedCommand&, ClientContext&)>>
            table = {
                {"help", runHelp},
                {"pair", runPair},
                {"forget", runForget},
                {"list", runList},
                {"discover", runDiscover},
                {"status", runStatus},
                {"displays", runDisplays},
                {"select-display", runSelectDisplay},
                {"view", runView},
                {"record", runRecord},
                {"screenshot", runScreenshot},
                {"send", runSend},
                {"type", runType},
                {"key", runKey},
                {"click", runClick},
                {"move", runMove},
                {"scroll", runScroll},
                {"clipboard", runClipboard},
                {"command", runCommand},
                {"unlock", runUnlock},
                {"wake", runWake},
            };
        for (const auto& [name, run] : table) {
            if (name == c.name) return run(c, context);
        }
        throw UsageError("unknown command \"" + c.name + "\"");
    } catch (const UsageError& e) {
        *context.err << "quorvel: " << e.what() << "\n";
        return exitUsage;
    } catch (const std::exception& e) {
        *context.err << "quorvel: " << e.what() << "\n";
        return exitFailure;
    }
}

}  // namespace quorvel
