#include "platform/linux/freedesktop/application_bus.h"

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel {
namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

int onActivateCall(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<const ApplicationBus*>(userdata)->activated();
    return sd_bus_reply_method_return(message, "");
}

int onIgnoredCall(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", onActivateCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Open", "asa{sv}", "", onIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", onIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

struct ApplicationBus::Handles {
    sdbus::Bus bus;
    sd_bus_slot* object = nullptr;
    ~Handles() { sd_bus_slot_unref(object); }
};

std::string ApplicationBus::objectPath(const std::string& id) {
    std::string path = "/";
    for (char c : id) path += (c == '.') ? '/' : (c == '-' ? '_' : c);
    return path;
}

ApplicationBus::ApplicationBus(std::unique_ptr<Handles> handles, std::function<void()> onActivate)
    : handles_(std::move(handles)), onActivate_(std::move(onActivate)) {}

std::unique_ptr<ApplicationBus> ApplicationBus::claim(const std::string& id,
                                                      std::function<void()> onActivate) {
    auto handles = std::make_unique<Handles>();
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return nullptr;
    handles->bus.reset(raw);
    std::unique_ptr<ApplicationBus> owner(new ApplicationBus(std::move(handles), std::move(onActivate)));
    Handles& h = *owner->handles_;
    const std::string path = objectPath(id);
    if (sd_bus_add_object_vtable(h.bus.get(), &h.object, path.c_str(), kInterface, kVtable, owner.get()) < 0)
        return nullptr;
    // No queueing and no replacement: the name is ours only if nobody holds it.
    if (sd_bus_request_name(h.bus.get(), id.c_str(), 0) < 0) return nullptr;
    owner->thread_ = std::thread([self = owner.get()] { self->serve(); });
    return owner;
}

bool ApplicationBus::activate(const std::string& id) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return false;
    sdbus::Bus bus(raw);
    sd_bus_message* callRaw = nullptr;
    const std::string path = objectPath(id);
    if (sd_bus_message_new_method_call(bus.get(), &callRaw, id.c_str(), path.c_str(), kInterface,
                                       "Activate") < 0)
        return false;
    sdbus::Message call(callRaw);
    // Auto-start off: a companion that is not running is not to be started by the bus.
    sd_bus_message_set_auto_start(call.get(), 0);
    if (sd_bus_message_append(call.get(), "a{sv}", 0) < 0) return false;
    sdbus::Error error;
    return sd_bus_call(bus.get(), call.get(), 2'000'000, &error.error, nullptr) >= 0;
}

ApplicationBus::~ApplicationBus() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ApplicationBus::activated() const {
    if (onActivate_) onActivate_();
}

void ApplicationBus::serve() {
    sd_bus* bus = handles_->bus.get();
    while (!stop_) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus, 100'000);
    }
}

}  // namespace quorvel
