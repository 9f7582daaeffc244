/*
 * Answers layout reads from a cached value that D-Bus signals keep current. layout() connects on
 * first use, runs the callbacks of the queued signals on the calling thread, and calls ask() only
 * if known_ is still false afterwards. The callbacks and ask() share layout_ and known_, all under
 * mutex_. A broken connection is dropped whole, so that the next read starts again from connect().
 */
#include "platform/linux/wayland/kde_keyboard_layout.h"

#include "platform/linux/wayland/desktop_settings.h"

namespace quorvel::wayland {

namespace {

constexpr const char* kService = "org.kde.keyboard";
constexpr const char* kPath = "/Layouts";
constexpr const char* kInterface = "org.kde.KeyboardLayouts";
constexpr std::uint64_t kCallTimeoutMicroseconds = 1'000'000;
// Written as a raw rule because it filters on arg0: owner changes of other bus names never wake
// this connection.
constexpr const char* kOwnerChanged =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.keyboard'";

}  // namespace

// Under mutex_.
bool KdeKeyboardLayout::connect() {
    sd_bus* raw = nullptr;
    const int opened = sd_bus_open_user(&raw);
    sdbus::Bus bus(raw);
    if (opened < 0) return false;
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicroseconds);
    // The matches come before the first getLayout, so no switch falls between them.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &slot, kService, kPath, kInterface, "layoutChanged", onLayoutChanged,
                            this) < 0)
        return false;
    sdbus::Slot changed(slot);
    if (sd_bus_match_signal(bus.get(), &slot, kService, kPath, kInterface, "layoutListChanged",
                            onUnknownLayout, this) < 0)
        return false;
    sdbus::Slot listChanged(slot);
    if (sd_bus_add_match(bus.get(), &slot, kOwnerChanged, onUnknownLayout, this) < 0) return false;
    sdbus::Slot ownerChanged(slot);
    // The handles stay local until all three matches are registered; an earlier return releases
    // them and leaves bus_ empty, so the next read tries again.
    bus_ = std::move(bus);
    changed_ = std::move(changed);
    listChanged_ = std::move(listChanged);
    ownerChanged_ = std::move(ownerChanged);
    // Switches made while there was no connection were not seen, so an older layout_ must not be
    // served.
    known_ = false;
    return true;
}

// Under mutex_.
void KdeKeyboardLayout::disconnect() {
    changed_.reset();
    listChanged_.reset();
    ownerChanged_.reset();
    bus_.reset();
    known_ = false;
}

// Under mutex_.
void KdeKeyboardLayout::ask() {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    const int called =
        sd_bus_call_method(bus_.get(), kService, kPath, kInterface, "getLayout", &error.error, &reply, "");
    const sdbus::Message message(reply);
    std::uint32_t layout = 0;
    if (called >= 0 && sd_bus_message_read(message.get(), "u", &layout) > 0) {
        layout_ = layout;
        known_ = true;
        return;
    }
    layout_ = std::nullopt;
    // Without the service there is no layout until its owner changes; a service that
    // did not answer is asked again on the next read.
    known_ = sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
             sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// On the reading thread, from sd_bus_process under mutex_.
int KdeKeyboardLayout::onLayoutChanged(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* reader = static_cast<KdeKeyboardLayout*>(self);
    std::uint32_t layout = 0;
    if (sd_bus_message_read(message, "u", &layout) > 0) {
        reader->layout_ = layout;
        reader->known_ = true;
    } else {
        // layout_ keeps its old value here, but the cleared flag makes layout() ask before
        // returning it.
        reader->known_ = false;
    }
    return 0;
}

// On the reading thread, from sd_bus_process under mutex_.
int KdeKeyboardLayout::onUnknownLayout(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<KdeKeyboardLayout*>(self)->known_ = false;
    return 0;
}

std::optional<std::uint32_t> KdeKeyboardLayout::layout() {
    std::lock_guard lock(mutex_);
    if (!bus_ && !connect()) return kdeActiveLayout();
    for (;;) {
        // Handles at most one message per call and returns 0 once nothing is queued, hence the
        // loop.
        const int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0) {
            disconnect();
            return kdeActiveLayout();
        }
        if (processed == 0) break;
    }
    if (!known_) ask();
    // ask() reports a lost connection and a silent service alike, as no layout. This check tells
    // them apart: only the lost connection needs the fallback and a reconnect.
    if (!sd_bus_is_open(bus_.get())) {
        disconnect();
        return kdeActiveLayout();
    }
    return layout_;
}

}  // namespace quorvel::wayland
