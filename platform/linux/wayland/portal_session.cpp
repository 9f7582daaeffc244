/*
 * Runs a screen sharing session through the desktop portal, on a D-Bus connection of its own.
 * open() connects, and start() then goes through CreateSession, the choice of devices and sources,
 * and Start; each step uses request(), which waits for the Response signal carrying the real
 * result. The answer to Start fills streams_, restoreToken_ and devices_, and the input methods
 * check devices_ before sendInput() makes their call. lock_ guards the connection and open_, which
 * the Closed signal clears when a method processes the bus.
 */
#include "platform/linux/wayland/portal_session.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <random>

#include "kit/log/log.h"
#include "platform/linux/dbus/dbus_value.h"
#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "capture";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Ten seconds for the reply to one method call. The wait for the user's answer to a dialog is
// separate and set by the options.
constexpr std::uint64_t kCallTimeoutMicros = 10'000'000;

// A fresh handle token: unique within this process and hard to guess for others.
std::string newToken() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    // The counter makes the tokens differ; the salt sets this process apart. With salt 1234567 the
    // first token is "quorvel34567_0", the next "quorvel34567_1". Letters, digits and underscores
    // are all that an object path element may hold.
    return "quorvel" + std::to_string(salt % 100000) + "_" + std::to_string(counter.fetch_add(1));
}

// One option of an a{sv} dictionary being written.
struct Option {
    const char* key;
    // Selects the field that is written: 's' takes s, while 'u' and 'b' both take u, where any
    // value but 0 means true.
    char type;  // 's' 'u' 'b'
    std::string s;
    std::uint32_t u = 0;
};

// Writes the whole dictionary, also when `options` is empty, since the portal methods expect the
// argument either way. The first failure ends the loop, skips the closing and is returned as a
// negative number.
int appendOptions(sd_bus_message* m, const std::vector<Option>& options) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& o : options) {
        if (r < 0) break;
        switch (o.type) {
            case 's':
                r = sd_bus_message_append(m, "{sv}", o.key, "s", o.s.c_str());
                break;
            case 'b':
                r = sd_bus_message_append(m, "{sv}", o.key, "b", int(o.u != 0));
                break;
            default:
                r = sd_bus_message_append(m, "{sv}", o.key, "u", o.u);
                break;
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Returns 0 when the property cannot be read. start() relies on this: version 0 means that the
// portal interface is absent, and a cursor mask of 0 offers no mode.
std::uint32_t uintProperty(sd_bus* bus, const char* interface, const char* name) {
    sdbus::Error error;
    std::uint32_t value = 0;
    if (sd_bus_get_property_trivial(bus, kPortal, kPortalPath, interface, name, &error.error, 'u', &value) <
        0)
        return 0;
    return value;
}

// Waits for the Response signal of one request; its code and results.
struct Response {
    bool arrived = false;
    // The portal's code for a request that ended in some other way than success (0) or cancelling
    // by the user (1), so an unreadable signal counts as a failure.
    std::uint32_t code = 2;
    dbus::Value results;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* response = static_cast<Response*>(userdata);
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) >= 0) {
        response->code = code;
        dbus::read(m, response->results);
    }
    // Set even when the code could not be read, so that request() stops waiting and reports the
    // failure at once instead of running into its timeout.
    response->arrived = true;
    return 0;
}

// `userdata` is the session's open_ flag, so the slot must be released before the session object
// goes away. It runs from sd_bus_process, which the session's methods call while holding lock_.
int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
    *static_cast<bool*>(userdata) = false;
    log(LogLevel::info, kCategory, "the desktop ended the screen sharing session");
    return 0;
}

// Calls a portal method whose last argument is an options dictionary carrying a
// handle token, and waits for its Response. `fill` appends the arguments before the
// options. Throws PortalError unless the response is a success.
dbus::Value request(sd_bus* bus, const char* interface, const char* method,
                    const std::function<int(sd_bus_message*)>& fill, std::vector<Option> options,
                    std::chrono::milliseconds timeout, const char* refusal) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr)
        throw PortalError("The session bus cannot be reached.");
    const std::string token = newToken();
    // The request's object path is worked out from the token before the call is made, so the
    // signal can be matched in advance. The same token must then go out as handle_token.
    const std::string path = PortalSession::requestPath(unique, token);
    Response response;
    // Subscribed before the call: the answer may come before the call returns.
    sd_bus_slot* rawSlot = nullptr;
    const int matched =
        sd_bus_match_signal(bus, &rawSlot, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                            "Response", onResponse, &response);
    // Declared after `response`, so it is released first on every way out, exceptions included;
    // the callback can then never write to a `response` that is gone.
    const sdbus::Slot slot(rawSlot);
    if (matched < 0) throw PortalError("The desktop portal cannot be reached.");

    options.push_back({"handle_token", 's', token});
    sd_bus_message* rawCall = nullptr;
    int r = sd_bus_message_new_method_call(bus, &rawCall, kPortal, kPortalPath, interface, method);
    const sdbus::Message call(rawCall);
    // CreateSession passes no `fill`, because the options are its only argument.
    if (r >= 0 && fill) r = fill(call.get());
    if (r >= 0) r = appendOptions(call.get(), options);
    if (r < 0) throw PortalError("The request to the desktop portal cannot be made.");
    sdbus::Error error;
    sd_bus_message* rawReply = nullptr;
    // The reply only confirms that the request was accepted. A Response that arrives in the
    // meantime stays queued for the loop below.
    const int called = sd_bus_call(bus, call.get(), kCallTimeoutMicros, &error.error, &rawReply);
    const sdbus::Message reply(rawReply);
    if (called < 0) {
        log(LogLevel::error, kCategory,
            std::string("portal ") + interface + "." + method + " failed: " + error.text());
        throw PortalError("The desktop's screen sharing portal is not available (" + error.text() + ").");
    }
    // Counted from the reply, so the call's own timeout comes on top of it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!response.arrived) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) throw PortalError("The connection to the desktop portal was lost.");
        // A message was handled, perhaps the awaited one: check `arrived` again before sleeping,
        // or the wait could last although the answer is already here.
        if (r > 0) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            throw PortalError("The desktop did not answer the screen sharing request in time.");
        sd_bus_wait(bus, std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    if (response.code == 1) throw PortalError(refusal);
    if (response.code != 0)
        throw PortalError(std::string("The desktop portal refused the request (") + method + ").");
    return std::move(response.results);
}

// Expects an array of (node, properties) structures. Entries without a readable node are skipped,
// and a missing position or size only leaves its flag unset, so callers must check hasPosition and
// hasSize before using the numbers.
std::vector<PortalStream> parseStreams(const dbus::Value* streams) {
    std::vector<PortalStream> out;
    if (!streams || streams->kind != dbus::Value::Kind::array) return out;
    for (const auto& item : streams->items) {
        if (item.kind != dbus::Value::Kind::structure || item.items.size() < 2) continue;
        auto node = item.items[0].asUInt32();
        if (!node) continue;
        PortalStream s;
        s.node = *node;
        const dbus::Value& props = item.items[1];
        if (const auto* id = props.find("id")) s.id = id->asString();
        if (const auto* pos = props.find("position");
            pos && pos->kind == dbus::Value::Kind::structure && pos->items.size() == 2) {
            auto x = pos->items[0].asInt32(), y = pos->items[1].asInt32();
            if (x && y) {
                s.hasPosition = true;
                s.x = *x;
                s.y = *y;
            }
        }
        if (const auto* size = props.find("size");
            size && size->kind == dbus::Value::Kind::structure && size->items.size() == 2) {
            auto w = size->items[0].asInt32(), h = size->items[1].asInt32();
            // Only positive sizes count. PortalInputSink::motionTo clamps to width - 1 and height
            // - 1, and std::clamp needs an upper bound that is not below 0.
            if (w && h && *w > 0 && *h > 0) {
                s.hasSize = true;
                s.width = *w;
                s.height = *h;
            }
        }
        if (const auto* type = props.find("source_type")) s.sourceType = type->asUInt32().value_or(0);
        out.push_back(s);
    }
    return out;
}

}  // namespace

// Follows the portal's rule for request paths: the leading colon goes and dots become underscores.
// The name ":1.42" with token "quorvel34567_0" gives a path ending in
// "request/1_42/quorvel34567_0".
std::string PortalSession::requestPath(const std::string& uniqueName, const std::string& token) {
    std::string sender = uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName;
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
}

// Takes over `bus`; the destructor closes it, also when start() throws.
PortalSession::PortalSession(Tag, sd_bus* bus) : bus_(bus) {}

PortalSession::~PortalSession() {
    std::lock_guard lock(lock_);
    // The order matters: closing the session needs the connection, and the slot is released before
    // the connection it is registered on.
    close();
    if (closedSlot_) sd_bus_slot_unref(closedSlot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::unique_ptr<PortalSession> PortalSession::open(const Options& options) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || bus == nullptr)
        throw PortalError("The session bus cannot be reached, so the screen cannot be shared.");
    auto session = std::make_unique<PortalSession>(Tag{}, bus);
    // Declared after `session`, so when start() throws the lock is released before the session is
    // destroyed; the destructor takes the same lock and would otherwise block on it.
    std::lock_guard lock(session->lock_);
    session->start(options);
    return session;
}

// The portal demands this order: create the session, select devices and sources, then start it.
// CreateSession and Start go to the interface that owns the session, while SelectSources belongs
// to ScreenCast in both cases. Any failure throws, and the destructor then closes whatever was
// opened.
void PortalSession::start(const Options& options) {
    remoteDesktop_ = options.remoteDesktop;
    const char* owner = remoteDesktop_ ? kRemoteDesktop : kScreenCast;
    const std::uint32_t screenCastVersion = uintProperty(bus_, kScreenCast, "version");
    const std::uint32_t remoteDesktopVersion =
        remoteDesktop_ ? uintProperty(bus_, kRemoteDesktop, "version") : 0;
    if (screenCastVersion == 0)
        throw PortalError("The desktop offers no screen sharing portal (org.freedesktop.portal.ScreenCast).");
    if (remoteDesktop_ && remoteDesktopVersion == 0)
        throw PortalError(
            "The desktop offers no remote desktop portal (org.freedesktop.portal.RemoteDesktop).");
    // A bit mask with 1 for hidden, 2 for embedded and 4 for metadata. If 7 is offered and the
    // cursor is wanted, 7 & 2 is not 0 and mode 2 is chosen; with 5, 5 & 2 is 0 and the mode is 1.
    const std::uint32_t cursorModes = uintProperty(bus_, kScreenCast, "AvailableCursorModes");
    // Embedded draws the cursor into the picture as the phone expects; metadata would
    // need drawing here, so hidden is the fallback.
    cursorMode_ = options.showsCursor && (cursorModes & 2) ? 2 : 1;
    const std::string refusal = "Screen sharing was not allowed in the desktop's dialog.";

    // CreateSession
    {
        // Two tokens are sent: this one names the session, and the one request() adds names the
        // request.
        auto results =
            request(bus_, owner, "CreateSession", nullptr, {{"session_handle_token", 's', newToken()}},
                    options.responseTimeout, refusal.c_str());
        const auto* handle = results.find("session_handle");
        if (!handle || !handle->asString()) throw PortalError("The desktop portal gave no session.");
        handle_ = *handle->asString();
    }
    // Set before the Closed match is added, so that it cannot overwrite a later false. From here
    // on a throw also makes the destructor close the session at the portal.
    open_ = true;
    sd_bus_match_signal(bus_, &closedSlot_, kPortal, handle_.c_str(), "org.freedesktop.portal.Session",
                        "Closed", onClosed, &open_);
    const auto withSession = [this](sd_bus_message* m) {
        return sd_bus_message_append(m, "o", handle_.c_str());
    };
    // At most one of these is true, so the restore token is sent once: with the devices in a
    // remote desktop session, with the sources otherwise. Portals below these versions do not know
    // the options.
    const bool persistDevices = remoteDesktop_ && remoteDesktopVersion >= 2;
    const bool persistSources = !remoteDesktop_ && screenCastVersion >= 4;

    if (remoteDesktop_) {
        std::vector<Option> o{{"types", 'u', {}, kKeyboard | kPointer}};
        if (persistDevices) {
            // Mode 2 asks for the permission to last until the user revokes it.
            o.push_back({"persist_mode", 'u', {}, 2});
            if (options.restoreToken) o.push_back({"restore_token", 's', *options.restoreToken});
        }
        request(bus_, kRemoteDesktop, "SelectDevices", withSession, o, options.responseTimeout,
                refusal.c_str());
    }
    {
        // Type 1 offers whole monitors only, and the user may pick several, so streams_ can hold
        // more than one entry.
        std::vector<Option> o{{"types", 'u', {}, 1}, {"multiple", 'b', {}, 1}};
        if (screenCastVersion >= 2) o.push_back({"cursor_mode", 'u', {}, cursorMode_});
        if (persistSources) {
            o.push_back({"persist_mode", 'u', {}, 2});
            if (options.restoreToken) o.push_back({"restore_token", 's', *options.restoreToken});
        }
        request(bus_, kScreenCast, "SelectSources", withSession, o, options.responseTimeout, refusal.c_str());
    }
    // The results of this step describe the running session: streams, granted devices and restore
    // token.
    auto results = request(
        bus_, owner, "Start",
        [this](sd_bus_message* m) { return sd_bus_message_append(m, "os", handle_.c_str(), ""); }, {},
        options.responseTimeout, refusal.c_str());
    streams_ = parseStreams(results.find("streams"));
    // A restore token works once, so a later session needs this new one and not the one passed in.
    if (const auto* token = results.find("restore_token")) restoreToken_ = token->asString();
    // The user may grant less than was requested; the input methods go by this value.
    if (const auto* devices = results.find("devices")) devices_ = devices->asUInt32().value_or(0);
    if (streams_.empty()) throw PortalError("No screen was chosen for sharing.");
    log(LogLevel::info, kCategory,
        std::string("screen sharing session started through the ") +
            (remoteDesktop_ ? "remote desktop" : "screencast") + " portal with " +
            std::to_string(streams_.size()) + " stream(s)");
}

void PortalSession::close() {
    // Does nothing before a session exists, after an earlier close(), or once the Closed signal
    // has cleared open_. It takes no lock itself; the destructor calls it with lock_ held.
    if (!open_ || handle_.empty()) return;
    open_ = false;
    sdbus::Error error;
    sd_bus_call_method(bus_, kPortal, handle_.c_str(), "org.freedesktop.portal.Session", "Close",
                       &error.error, nullptr, "");
}

bool PortalSession::isOpen() {
    std::lock_guard lock(lock_);
    // Handles the queued signals first, since open_ changes only when a Closed signal is
    // processed. Testing open_ in the condition ends the loop as soon as that happens.
    while (open_ && sd_bus_process(bus_, nullptr) > 0) {
    }
    return open_;
}

int PortalSession::openPipeWireRemote() {
    std::lock_guard lock(lock_);
    if (!open_) throw PortalError("The screen sharing session has ended.");
    sdbus::Error error;
    sd_bus_message* rawCall = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &rawCall, kPortal, kPortalPath, kScreenCast,
                                           "OpenPipeWireRemote");
    const sdbus::Message call(rawCall);
    if (r >= 0) r = sd_bus_message_append(call.get(), "o", handle_.c_str());
    // An empty dictionary, which the method's signature still requires.
    if (r >= 0) r = appendOptions(call.get(), {});
    sd_bus_message* rawReply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, call.get(), kCallTimeoutMicros, &error.error, &rawReply);
    const sdbus::Message reply(rawReply);
    if (r < 0) throw PortalError("The screen sharing stream cannot be opened (" + error.text() + ").");
    int fd = -1;
    if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0)
        throw PortalError("The desktop portal gave no stream connection.");
    // The descriptor read from the reply belongs to the message and is closed with it, so a
    // duplicate is returned, which the caller must close. Starting at 3 keeps it off the standard
    // streams, and close-on-exec keeps it out of child processes.
    const int mine = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (mine < 0) throw PortalError("The stream connection cannot be kept.");
    return mine;
}

// The arguments must match `signature` exactly, as nothing checks their types. For "a{sv}" the
// number of entries comes first: 0 stands for an empty dictionary, while 1 is followed by a key, a
// type and a value. lock_ is held until the reply, so events from several threads go out one by
// one, and a slow desktop can hold up isOpen() as well.
bool PortalSession::sendInput(const char* method, const char* signature, ...) {
    std::lock_guard lock(lock_);
    // Picks up a Closed signal that is already queued, so that input for an ended session is
    // turned down here.
    while (open_ && sd_bus_process(bus_, nullptr) > 0) {
    }
    if (!open_ || !remoteDesktop_) return false;
    sd_bus_message* rawCall = nullptr;
    const int made =
        sd_bus_message_new_method_call(bus_, &rawCall, kPortal, kPortalPath, kRemoteDesktop, method);
    const sdbus::Message call(rawCall);
    if (made < 0) return false;
    va_list args;
    va_start(args, signature);
    int r = sd_bus_message_appendv(call.get(), signature, args);
    va_end(args);
    if (r < 0) return false;
    // Each call waits for its reply before the next is sent: xdg-desktop-portal runs
    // every method call in a thread of its own, so calls sent back to back can reach
    // the desktop in another order (a key's release before its press).
    sdbus::Error error;
    sd_bus_message* rawReply = nullptr;
    const int called = sd_bus_call(bus_, call.get(), kCallTimeoutMicros, &error.error, &rawReply);
    const sdbus::Message reply(rawReply);
    if (called < 0) {
        log(LogLevel::error, kCategory, std::string("portal ") + method + " failed: " + error.text());
        return false;
    }
    return true;
}

bool PortalSession::pointerMotionAbsolute(std::uint32_t node, double x, double y) {
    // Read without lock_: start() sets devices_ and handle_ before open() hands the session out.
    if (!(devices_ & kPointer)) return false;
    return sendInput("NotifyPointerMotionAbsolute", "oa{sv}udd", handle_.c_str(), 0, node, x, y);
}

bool PortalSession::pointerMotion(double dx, double dy) {
    if (!(devices_ & kPointer)) return false;
    return sendInput("NotifyPointerMotion", "oa{sv}dd", handle_.c_str(), 0, dx, dy);
}

bool PortalSession::pointerButton(int evdevButton, bool pressed) {
    if (!(devices_ & kPointer)) return false;
    return sendInput("NotifyPointerButton", "oa{sv}iu", handle_.c_str(), 0, evdevButton,
                     std::uint32_t(pressed));
}

bool PortalSession::pointerAxis(double dx, double dy) {
    if (!(devices_ & kPointer)) return false;
    // The one option, finish = true, marks this as the last event of a scroll, so each call is a
    // complete scroll of its own.
    return sendInput("NotifyPointerAxis", "oa{sv}dd", handle_.c_str(), 1, "finish", "b", 1, dx, dy);
}

bool PortalSession::keyboardKeycode(int evdevCode, bool pressed) {
    if (!(devices_ & kKeyboard)) return false;
    return sendInput("NotifyKeyboardKeycode", "oa{sv}iu", handle_.c_str(), 0, evdevCode,
                     std::uint32_t(pressed));
}

bool PortalSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    if (!(devices_ & kKeyboard)) return false;
    // The portal takes the keysym as a signed number. Keysyms for Unicode characters fit: the euro
    // sign, 0x010020AC, stays positive.
    return sendInput("NotifyKeyboardKeysym", "oa{sv}iu", handle_.c_str(), 0, std::int32_t(keysym),
                     std::uint32_t(pressed));
}

}  // namespace quorvel
