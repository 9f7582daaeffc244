#include "platform/linux/wayland/kde_keyboard_layout.h"

namespace quorvel::wayland {

namespace {

constexpr const char* kService = "org.kde.keyboard";
constexpr const char* kPath = "/Layouts";
constexpr const char* kInterface = "org.kde.KeyboardLayouts";
// KWin answers at once; a wedged one must not hold up typing.
constexpr std::uint64_t kCallTimeoutMicros = 500'000;

}  // namespace

std::shared_ptr<KdeKeyboardLayout> KdeKeyboardLayout::open() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || raw == nullptr) return nullptr;
    auto layout = std::make_shared<KdeKeyboardLayout>(Tag{}, sdbus::Bus(raw));
    sd_bus* bus = layout->bus_.get();
    sd_bus_slot* slot = nullptr;
    // Matched on the interface, not the sender: the service may come and go.
    if (sd_bus_match_signal(bus, &slot, nullptr, kPath, kInterface, "layoutChanged", onLayoutChanged,
                            layout.get()) >= 0)
        layout->changed_ = sdbus::Slot(slot);
    slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, nullptr, kPath, kInterface, "layoutListChanged", onListChanged,
                            layout.get()) >= 0)
        layout->listChanged_ = sdbus::Slot(slot);
    slot = nullptr;
    // The service ending or starting (layouts removed or added): whatever was known is stale.
    if (sd_bus_add_match(bus, &slot,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.kde.keyboard'",
                         onListChanged, layout.get()) >= 0)
        layout->owner_ = sdbus::Slot(slot);
    return layout;
}

KdeKeyboardLayout::KdeKeyboardLayout(Tag, sdbus::Bus bus) : bus_(std::move(bus)) {}

int KdeKeyboardLayout::onLayoutChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<KdeKeyboardLayout*>(userdata);
    std::uint32_t index = 0;
    if (sd_bus_message_read(m, "u", &index) >= 0)
        self->layout_ = index;
    else
        self->layout_.reset();
    return 0;
}

int KdeKeyboardLayout::onListChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<KdeKeyboardLayout*>(userdata)->layout_.reset();
    return 0;
}

std::optional<std::uint32_t> KdeKeyboardLayout::current() {
    std::lock_guard lock(lock_);
    // The signals that came since the last call, in order (the handlers run here, under
    // the lock).
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
    if (layout_) return layout_;
    sdbus::Error error;
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &rawCall, kService, kPath, kInterface, "getLayout") < 0)
        return std::nullopt;
    const sdbus::Message call(rawCall);
    // No activation: the service is KWin's own, and absent means one layout.
    sd_bus_message_set_auto_start(call.get(), 0);
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call(bus_.get(), call.get(), kCallTimeoutMicros, &error.error, &rawReply) < 0)
        return std::nullopt;
    const sdbus::Message reply(rawReply);
    std::uint32_t index = 0;
    if (sd_bus_message_read(reply.get(), "u", &index) < 0) return std::nullopt;
    layout_ = index;
    return layout_;
}

}  // namespace quorvel::wayland
