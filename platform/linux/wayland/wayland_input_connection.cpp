/*
 * Keeps one Wayland client connection that both learns the seat's keymap and posts input through
 * virtual devices. Opening it binds the registry's globals, creates the devices the compositor
 * offers and then starts a reader thread, which dispatches later events on the default queue.
 * Keymap and group events are stored in the shared state under its lock, and the change handler
 * then runs on the thread that dispatched them. Posting calls send requests from the caller's
 * thread, flush at once and do nothing when their device is missing. A keymap has to be uploaded
 * before keys or modifiers go out.
 */
#include "platform/linux/wayland/wayland_input_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace quorvel::wayland {

namespace {

std::uint32_t nowMillis() {
    using namespace std::chrono;
    // Truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days; the protocol's timestamps
    // have no defined base, so only differences between them mean anything.
    return std::uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Its address is the listeners' data pointer, so it must stay in place until the reader has
// stopped. The proxies are filled in by event callbacks and by open().
struct InputConnection::State {
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;
    // Sending a key or modifiers before a keymap is a protocol error, which would end the whole
    // connection, so key() and modifiers() drop their input until this is true.
    bool virtualKeymapSet = false;

    mutable std::mutex lock;  // guards the fields below
    mutable std::condition_variable keymapArrived;
    std::optional<std::string> keymap;
    // Empty until the compositor has reported a group, which keeps "not told yet" apart from group
    // 0.
    std::optional<std::uint32_t> group;
    std::function<void()> keymapChanged;

    static void keymapEvent(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* s = static_cast<State*>(data);
        // The descriptor belongs to the receiver, so it is closed on the refused path too. The
        // limit is 64 << 20 = 67,108,864 bytes; a size of 0 could not be mapped.
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > (64u << 20)) {
            close(fd);
            return;
        }
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (map == MAP_FAILED) return;
        // The size normally counts a closing NUL, which the string leaves out; strnlen also keeps
        // the read inside the mapping if there is none.
        std::string text(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
        munmap(map, size);
        std::function<void()> handler;
        {
            std::lock_guard l(s->lock);
            // The same text sent again wakes nobody and calls no handler.
            if (s->keymap == text) return;
            s->keymap = std::move(text);
            // Copied here and called after the lock is released, so the handler can call keymap()
            // or group(), which take the same non-recursive mutex.
            handler = s->keymapChanged;
        }
        s->keymapArrived.notify_all();
        if (handler) handler();
    }
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void keyEvent(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    // The compositor tells the group its keyboard types on with every modifier change
    // (to the client that has the keyboard focus, and on entering it).
    static void modifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t group) {
        auto* s = static_cast<State*>(data);
        std::function<void()> handler;
        {
            std::lock_guard l(s->lock);
            if (s->group == group) return;
            const bool first = !s->group;
            s->group = group;
            // A first report of group 0 matches what is assumed without one, so it is no change.
            // None to 0 stays silent, while none to 1 and later 1 to 0 both call the handler.
            if (!first || group != 0) handler = s->keymapChanged;
        }
        if (handler) handler();
    }
    static void repeat(void*, wl_keyboard*, int32_t, int32_t) {}
    // The order is that of the protocol's events, and libwayland aborts on an event whose entry is
    // null, so the empty callbacks have to stay.
    static constexpr wl_keyboard_listener kKeyboardListener = {keymapEvent, enter,     leave,
                                                               keyEvent,    modifiers, repeat};

    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto* s = static_cast<State*>(data);
        // The keyboard is made once, also when one is plugged in later, and is kept if the
        // capability goes away.
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && s->keyboard == nullptr) {
            s->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(s->keyboard, &kKeyboardListener, s);
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener kSeatListener = {capabilities, seatName};

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && s->seat == nullptr) {
            // Binding above the offered version is a protocol error: an offer of 3 binds 3, an
            // offer of 9 binds 5. The keyboard inherits this version, so the listener tables must
            // cover its events.
            s->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(s->seat, &kSeatListener, s);
        } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
            s->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            s->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener kRegistryListener = {global, globalRemove};
};

std::unique_ptr<InputConnection> InputConnection::open(const std::string& display) {
    // Null makes libwayland choose the display from the environment.
    wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (d == nullptr) return nullptr;
    std::unique_ptr<InputConnection> c(new InputConnection());
    c->display_ = d;
    c->state_ = std::make_unique<State>();
    State& s = *c->state_;
    s.registry = wl_display_get_registry(d);
    wl_registry_add_listener(s.registry, &State::kRegistryListener, &s);
    wl_display_roundtrip(d);  // the globals
    // The seat is bound only while the first round trip is dispatched, so its capabilities need a
    // second one.
    wl_display_roundtrip(d);  // the seat's capabilities
    if (s.pointerManager)
        s.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s.pointerManager, s.seat);
    if (s.keyboardManager && s.seat)
        s.virtualKeyboard =
            zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboardManager, s.seat);
    // Besides showing a refusal, this brings the keymap of a keyboard requested during the
    // previous round trip. On failure the destructor cleans up, with no reader started yet.
    if (wl_display_roundtrip(d) < 0) return nullptr;  // e.g. refused (unauthorized)
    // Started last, so that the round trips above do not dispatch the default queue alongside the
    // reader. The raw pointer holds because the destructor joins the thread.
    if (::pipe2(c->stopPipe_, O_CLOEXEC) == 0) c->reader_ = std::thread([raw = c.get()] { raw->read(); });
    return c;
}

// The reader uses both the display and the state, so it is woken through the pipe and joined
// before anything is destroyed. Proxies go before the disconnect, and the flush sends their
// destroy requests.
InputConnection::~InputConnection() {
    if (reader_.joinable()) {
        char byte = 0;
        [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
        reader_.join();
    }
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
    State& s = *state_;
    if (s.pointer) zwlr_virtual_pointer_v1_destroy(s.pointer);
    if (s.virtualKeyboard) zwp_virtual_keyboard_v1_destroy(s.virtualKeyboard);
    if (s.pointerManager) zwlr_virtual_pointer_manager_v1_destroy(s.pointerManager);
    // This interface has no destroy request, so only the client's proxy is freed.
    if (s.keyboardManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s.keyboardManager));
    if (s.keyboard) wl_keyboard_destroy(s.keyboard);
    if (s.seat) wl_seat_destroy(s.seat);
    if (s.registry) wl_registry_destroy(s.registry);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

// Follows libwayland's prepare, poll, read, dispatch sequence, which lets sync() read the same
// socket from another thread. Once the loop ends, the last keymap and group remain readable but no
// longer change.
void InputConnection::read() {
    const int fd = wl_display_get_fd(display_);
    for (;;) {
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        // Sends what callbacks have just requested, such as the seat's keyboard; otherwise poll
        // could wait for an answer to a request still in the buffer.
        wl_display_flush(display_);
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            // A successful prepare must be matched by a read or a cancel, or another thread
            // reading the display would wait forever.
            wl_display_cancel_read(display_);
            continue;
        }
        if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
            wl_display_cancel_read(display_);
            return;
        }
        if (wl_display_read_events(display_) < 0) return;
        if (wl_display_dispatch_pending(display_) < 0) return;
    }
}

bool InputConnection::hasVirtualPointer() const {
    return state_->pointer != nullptr;
}

bool InputConnection::hasVirtualKeyboard() const {
    return state_->virtualKeyboard != nullptr;
}

std::optional<std::string> InputConnection::keymap() const {
    std::lock_guard l(state_->lock);
    return state_->keymap;
}

std::optional<std::uint32_t> InputConnection::group() const {
    std::lock_guard l(state_->lock);
    return state_->group;
}

// Returns at once if a keymap is already there. On a seat without a keyboard it waits out the
// timeout and returns false.
bool InputConnection::waitForKeymap(std::chrono::milliseconds timeout) const {
    std::unique_lock l(state_->lock);
    return state_->keymapArrived.wait_for(l, timeout, [&] { return state_->keymap.has_value(); });
}

// A keymap that arrived earlier, as during open(), is not announced again, so the caller has to
// read keymap() as well.
void InputConnection::setKeymapChangedHandler(std::function<void()> handler) {
    std::lock_guard l(state_->lock);
    state_->keymapChanged = std::move(handler);
}

// The position is a fraction of the extents: x = 960 with a width of 1920 is the middle. The frame
// marks the end of one group of pointer events.
void InputConnection::motionAbsolute(std::uint32_t x, std::uint32_t y, std::uint32_t extentWidth,
                                     std::uint32_t extentHeight) {
    if (!state_->pointer) return;
    zwlr_virtual_pointer_v1_motion_absolute(state_->pointer, nowMillis(), x, y, extentWidth, extentHeight);
    zwlr_virtual_pointer_v1_frame(state_->pointer);
    wl_display_flush(display_);
}

void InputConnection::motion(double dx, double dy) {
    if (!state_->pointer) return;
    zwlr_virtual_pointer_v1_motion(state_->pointer, nowMillis(), wl_fixed_from_double(dx),
                                   wl_fixed_from_double(dy));
    zwlr_virtual_pointer_v1_frame(state_->pointer);
    wl_display_flush(display_);
}

void InputConnection::button(std::uint32_t evdevButton, bool pressed) {
    if (!state_->pointer) return;
    zwlr_virtual_pointer_v1_button(
        state_->pointer, nowMillis(), evdevButton,
        pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(state_->pointer);
    wl_display_flush(display_);
}

// The sign gives the direction in both values: 2 clicks send 30 and 2, -3 clicks send -45 and -3.
// The source belongs in the same frame as the axis event.
void InputConnection::wheel(std::uint32_t axis, int clicks) {
    if (!state_->pointer) return;
    // 15 per click, as libinput gives a real wheel's detents to the compositor.
    constexpr double kValuePerClick = 15;
    zwlr_virtual_pointer_v1_axis_source(state_->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(state_->pointer, nowMillis(), axis,
                                          wl_fixed_from_double(kValuePerClick * clicks), clicks);
    zwlr_virtual_pointer_v1_frame(state_->pointer);
    wl_display_flush(display_);
}

void InputConnection::frame() {
    if (!state_->pointer) return;
    zwlr_virtual_pointer_v1_frame(state_->pointer);
    wl_display_flush(display_);
}

bool InputConnection::setVirtualKeymap(const std::string& text) {
    if (!state_->virtualKeyboard) return false;
    const int fd = memfd_create("quorvel-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // Counts the closing NUL, so a text of 3 bytes takes 4.
    const std::size_t size = text.size() + 1;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    std::size_t written = 0;
    while (ok && written < size) {
        // A write may take only part of the text, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, text.c_str() + written, size - written);
        if (n <= 0)
            ok = false;
        else
            written += std::size_t(n);
    }
    if (ok) {
        zwp_virtual_keyboard_v1_keymap(state_->virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       std::uint32_t(size));
        state_->virtualKeymapSet = true;
        wl_display_flush(display_);
    }
    // libwayland duplicates the descriptor when the request is made, so ours can be closed whether
    // or not the upload went out.
    close(fd);
    return ok;
}

// Takes the plain evdev code, without the 8 that XKB key codes add: KEY_A goes as 30, not 38.
void InputConnection::key(std::uint32_t evdevCode, bool pressed) {
    if (!state_->virtualKeyboard || !state_->virtualKeymapSet) return;
    zwp_virtual_keyboard_v1_key(state_->virtualKeyboard, nowMillis(), evdevCode,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_flush(display_);
}

void InputConnection::modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                                std::uint32_t group) {
    if (!state_->virtualKeyboard || !state_->virtualKeymapSet) return;
    zwp_virtual_keyboard_v1_modifiers(state_->virtualKeyboard, depressed, latched, locked, group);
    wl_display_flush(display_);
}

// Returns once the compositor has handled the requests sent before it, or when the connection
// fails. The queue of its own keeps this thread from dispatching the reader's events, and so from
// running the keymap callbacks here.
void InputConnection::sync() {
    wl_event_queue* queue = wl_display_create_queue(display_);
    if (!queue) return;
    wl_display_roundtrip_queue(display_, queue);
    wl_event_queue_destroy(queue);
}

}  // namespace quorvel::wayland
