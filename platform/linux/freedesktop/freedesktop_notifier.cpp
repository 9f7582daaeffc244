#include "platform/linux/freedesktop/freedesktop_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "kit/log/log.h"
#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel {
namespace {

constexpr std::string_view kCategory = "notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The service's answer to Notify is waited for this long (microseconds, sd-bus's unit).
constexpr std::uint64_t kCallTimeoutUsec = 1'000'000;
// Handlers kept for notifications the service never reports closed, at most.
constexpr std::size_t kMaxHandlers = 64;

// The connection and what the signals of its notifications lead to. Lives on the
// notifier's thread only.
struct Session {
    sdbus::Bus bus;
    sd_bus_slot* actionMatch = nullptr;
    sd_bus_slot* closedMatch = nullptr;
    std::map<std::uint32_t, DesktopNotifier::ActionHandler> handlers;

    ~Session() {
        sd_bus_slot_unref(actionMatch);
        sd_bus_slot_unref(closedMatch);
    }
};

int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* session = static_cast<Session*>(userdata);
    std::uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key) return 0;
    const auto it = session->handlers.find(id);
    if (it == session->handlers.end() || !it->second) return 0;
    // A copy: the handler may run long and the map may change in the meantime.
    auto handler = it->second;
    handler(key);
    return 0;
}

int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* session = static_cast<Session*>(userdata);
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
    session->handlers.erase(id);
    return 0;
}

// The session bus with the two signal matches, or null.
std::unique_ptr<Session> openSession() {
    auto session = std::make_unique<Session>();
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return nullptr;
    session->bus.reset(raw);
    sd_bus_set_method_call_timeout(session->bus.get(), kCallTimeoutUsec);
    if (sd_bus_match_signal(session->bus.get(), &session->actionMatch, kService, kPath, kInterface,
                            "ActionInvoked", onActionInvoked, session.get()) < 0 ||
        sd_bus_match_signal(session->bus.get(), &session->closedMatch, kService, kPath, kInterface,
                            "NotificationClosed", onClosed, session.get()) < 0) {
        return nullptr;
    }
    return session;
}

// Sends Notify; the notification's id, or 0 when the service did not take it.
std::uint32_t sendNotify(Session& session, const std::string& appName, const std::string& desktopEntry,
                         const std::string& icon, const DesktopNotification& notification) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(session.bus.get(), &raw, kService, kPath, kInterface, "Notify") < 0)
        return 0;
    sdbus::Message call(raw);
    int r = sd_bus_message_append(call.get(), "susss", appName.c_str(), std::uint32_t{0}, icon.c_str(),
                                  notification.title.c_str(), notification.body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "s");
    for (const auto& action : notification.actions) {
        if (r >= 0) r = sd_bus_message_append(call.get(), "ss", action.key.c_str(), action.label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(call.get(), "{sv}", "desktop-entry", "s", desktopEntry.c_str());
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r >= 0) r = sd_bus_message_append(call.get(), "i", std::int32_t{-1});
    if (r < 0) return 0;
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(session.bus.get(), call.get(), kCallTimeoutUsec, &error.error, &reply) < 0) {
        log(LogLevel::debug, kCategory,
            std::string("No notification shown: ") +
                (error.error.message ? error.error.message : "no answer"));
        return 0;
    }
    sdbus::Message answer(reply);
    std::uint32_t id = 0;
    if (sd_bus_message_read(answer.get(), "u", &id) < 0) return 0;
    return id;
}

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(std::string appName, std::string desktopEntry, std::string icon)
    : appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)), icon_(std::move(icon)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

FreedesktopNotifier::~FreedesktopNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
}

bool FreedesktopNotifier::notify(const DesktopNotification& notification, ActionHandler onAction) {
    std::future<bool> shown;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        requests_.push_back({notification, std::move(onAction), {}});
        shown = requests_.back().shown.get_future();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    // The thread answers every request within the call timeout; the margin covers a
    // loaded machine.
    if (shown.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
    return shown.get();
}

void FreedesktopNotifier::run() {
    std::unique_ptr<Session> session;
    for (;;) {
        std::deque<Request> batch;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            batch.swap(requests_);
        }
        for (auto& request : batch) {
            if (!session) session = openSession();
            std::uint32_t id = 0;
            if (session) id = sendNotify(*session, appName_, desktopEntry_, icon_, request.notification);
            if (id != 0 && request.onAction) {
                if (session->handlers.size() >= kMaxHandlers)
                    session->handlers.erase(session->handlers.begin());
                session->handlers[id] = std::move(request.onAction);
            }
            request.shown.set_value(id != 0);
        }
        // Deliver what the bus holds (the signals), then wait for the bus or a wake.
        if (session) {
            int r = 0;
            while ((r = sd_bus_process(session->bus.get(), nullptr)) > 0) {
            }
            if (r < 0) session.reset();  // the bus went away; reopened at the next request
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (session) {
            fds[1].fd = sd_bus_get_fd(session->bus.get());
            fds[1].events = static_cast<short>(sd_bus_get_events(session->bus.get()));
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(session->bus.get(), &until) > 0 && until != UINT64_MAX) timeout = 100;
        }
        ::poll(fds, session ? 2 : 1, timeout);
        std::uint64_t drained = 0;
        [[maybe_unused]] auto read = ::read(wakeFd_, &drained, sizeof drained);
    }
    // Whoever still waits learns that nothing was shown.
    std::lock_guard lock(mutex_);
    for (auto& request : requests_) request.shown.set_value(false);
    requests_.clear();
}

}  // namespace quorvel
