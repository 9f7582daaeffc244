/*
 * Reports what the companion says about itself and changes which display it shares. Each command
 * opens a CommandSession and calls hello() for the MacStatus that the rest works from. The JSON
 * and text forms are built from that same status, with optional fields left out, shown as empty
 * lists or given a fallback word when the companion did not send them.
 */
#include "tools/quorvel/status_commands.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/quorvel/command_session.h"

namespace quorvel {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// A missing list of displays or wake targets becomes an empty array, so scripts can loop over both
// without a check. allowsUnlock and selectedDisplayID are left out instead, which keeps "not said"
// apart from false or 0.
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

// Marks the selected display with "* ". If the companion named no selection, no row is marked.
void printDisplays(std::ostream& out, const MacStatus& s) {
    for (const auto& d : s.displays.value_or(std::vector<DisplayOption>{})) {
        const bool selected = s.selectedDisplayID && *s.selectedDisplayID == d.id;
        out << (selected ? "* " : "  ") << d.id << "  " << d.name << (d.isMain ? " (main)" : "") << "\n";
    }
}

std::string yesNo(bool v) {
    return v ? "yes" : "no";
}

}  // namespace

// Adds the size of the shared picture, which arrives in a message separate from the status.
int runStatus(const ParsedCommand& c, ClientContext& ctx) {
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    std::optional<DisplayInfo> info;
    // Waited for only when the companion can capture, and for at most five seconds. A late or
    // unreadable reply leaves info empty, and the rest of the status is still printed.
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
    // printDisplays writes to a string first so that each row can be indented under its heading:
    // "* 1  Main" becomes "  * 1  Main".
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

// The JSON is the "displays" part of statusJson, so its rows have the same shape as those in the
// status command's output.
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

// Reads and checks the id before the session is made, so a bad number fails without waiting for
// the companion.
int runSelectDisplay(const ParsedCommand& c, ClientContext& ctx) {
    const auto id = parseInteger(c.arguments[0], "the display id");
    // The protocol call takes 32 bits. Without this check the cast below would turn 4294967296
    // into 0 and ask for another display.
    if (id < 0 || id > 0xFFFFFFFFLL) throw UsageError("the display id must be from 0 to 4294967295");
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    // The status from hello() goes along with the id, so hello() has to come first.
    s.selectDisplay(std::uint32_t(id), status);
    *ctx.out << "Sharing display " << id << "\n";
    return 0;
}

// Decodes the stream until a picture; requests keyframes after errors. Then, since a
// still screen's keyframe is coarse and refinement frames of the same picture follow
}  // namespace quorvel
