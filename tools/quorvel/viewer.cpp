// `quorvel view`: the live screen in an SDL window, with the window's pointer, wheel
// and keyboard sent back as the phone's input events.
//
// Two threads: the network thread reads the session, decodes video and queues sound;
// the main thread runs SDL's event loop, renders the newest picture and sends input.
// They share only the newest picture, the counters and the stop flag below.

#include <SDL.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "kit/keys/mac_key.h"
#include "tools/quorvel/command_session.h"
#include "tools/quorvel/h264_decoder.h"
#include "tools/quorvel/key_names.h"
#include "tools/quorvel/picture_commands.h"
#include "tools/quorvel/viewer_title.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
// Scroll distance for one wheel notch. Precise wheels report fractions, so half a notch sends 25.
constexpr double pixelsPerWheelStep = 50;

// The mutex guards every field but `stop`, which is atomic so that both loops can test it without
// locking.
struct Shared {
    std::mutex mutex;
    // There is room for one picture only: a newer one replaces one not yet shown, so a slow
    // renderer drops pictures instead of falling behind.
    std::optional<DecodedPicture> picture;  // newest decoded, not yet shown
    std::string failure;                    // why the network thread stopped
    int framesDecoded = 0;
    std::optional<int> roundTripMs;
    std::optional<DisplayInfo> display;
    std::atomic<bool> stop{false};
};

// The masks cover the left and right key of each pair, so the side is lost here. The GUI key
// becomes Command and Alt becomes Option.
KeyModifiers modifiersOf(Uint16 mod) {
    KeyModifiers m;
    if (mod & KMOD_GUI) m.insert(KeyModifiers::command);
    if (mod & KMOD_ALT) m.insert(KeyModifiers::option);
    if (mod & KMOD_CTRL) m.insert(KeyModifiers::control);
    if (mod & KMOD_SHIFT) m.insert(KeyModifiers::shift);
    return m;
}

// Relies on SDL numbering the eight modifier keys in one run, from left Ctrl to right GUI.
bool isModifierKey(SDL_Scancode s) {
    return s >= SDL_SCANCODE_LCTRL && s <= SDL_SCANCODE_RGUI;
}

// Keys whose characters arrive as SDL_TEXTINPUT (through the local layout and input
// method): printable keys pressed with no modifier but shift.
bool typesText(const SDL_Keysym& key) {
    if (key.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) return false;
    // SDL sets this bit for keys without a character of their own, such as arrows and function
    // keys.
    if (key.sym & SDLK_SCANCODE_MASK) return false;
    // Return, Tab, Backspace and Escape have codes below 32 and so are sent as keys, not text.
    return key.sym >= 32 && key.sym != SDLK_DELETE;
}

// Body of the network thread, which runs until `stop` is set or something throws. It asks for a
// keyframe at once because decoding cannot begin in the middle of a stream. The session and the
// shared state must outlive it, so the main thread joins it before either goes away.
void networkLoop(ClientSession& session, Shared& shared, bool audio, SDL_AudioDeviceID device) {
    H264Decoder decoder;
    // Set while a keyframe request is unanswered. It is both the start of the time measurement and
    // the guard against asking again.
    std::optional<Clock::time_point> keyframeAsked = Clock::now();
    session.send(MessageKind::requestKeyframe);
    try {
        while (!shared.stop) {
            // The short deadline lets the loop notice `stop` even when no video comes. Other
            // messages are handled in the callback meanwhile.
            const auto packet =
                session.nextVideoPacket(Clock::now() + std::chrono::milliseconds(50), [&](const auto& m) {
                    if (m.kind == rawValue(MessageKind::audioPacket) && audio && device) {
                        // Keep the sound within a quarter second of the picture.
                        if (SDL_GetQueuedAudioSize(device) > 48'000 * 4 / 4) SDL_ClearQueuedAudio(device);
                        SDL_QueueAudio(device, m.data.data(), Uint32(m.data.size()));
                    } else if (m.kind == rawValue(MessageKind::displayInfo)) {
                        // A display message that does not decode is passed over; uncaught, it
                        // would leave the loop and end the view.
                        try {
                            auto info = WireCodec::decode<DisplayInfo>(m.data);
                            std::lock_guard lock(shared.mutex);
                            shared.display = info;
                        } catch (const CodecError&) {
                        }
                    }
                });
            if (!packet) continue;
            // Measures from the request to the arrival of the next keyframe, so the figure
            // includes the time the companion takes to make one. It is cleared before decoding, so
            // a keyframe that itself fails to decode can trigger a new request below.
            if (packet->isKeyframe && keyframeAsked) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *keyframeAsked);
                std::lock_guard lock(shared.mutex);
                shared.roundTripMs = int(ms.count());
                keyframeAsked.reset();
            }
            const int errorsBefore = decoder.errors();
            auto picture = decoder.decode(*packet);
            // Decoding trouble shows as a higher error count, not only as a missing picture. While
            // a request is pending no further one is sent, so a run of bad packets asks once.
            if (decoder.errors() > errorsBefore && !keyframeAsked) {
                session.send(MessageKind::requestKeyframe);
                keyframeAsked = Clock::now();
            }
            if (picture) {
                std::lock_guard lock(shared.mutex);
                shared.picture = std::move(picture);
                ++shared.framesDecoded;
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(shared.mutex);
        shared.failure = e.what();
    }
    // Reached after a normal stop and after an exception alike. The quit event wakes the main loop
    // if it is waiting for input; SDL allows pushing events from another thread.
    shared.stop = true;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

// Ties SDL's lifetime to a scope, so it is shut down when an exception leaves runView too. If
// SDL_Init fails, the constructor throws and the destructor does not run.
class SdlScope {
public:
    explicit SdlScope(Uint32 flags) {
        if (SDL_Init(flags) != 0) throw ClientError(std::string("cannot open a window: ") + SDL_GetError());
    }
    ~SdlScope() { SDL_Quit(); }
};

}  // namespace

// Sets up session, sound and window in that order, starts the network thread, then loops over
// input, limits and drawing until something clears `running`. The way out undoes this: keys
// released, thread joined, SDL objects destroyed, and only then is a failure thrown.
int runView(const ParsedCommand& c, ClientContext& ctx) {
    const bool audio = c.has("audio");
    const auto limit = c.seconds("seconds");
    const double keyframeTimeout = c.seconds("keyframe-timeout").value_or(10);
    CommandSession s(c, ctx);
    const MacStatus status = s.hello();
    if (auto display = c.value("display"))
        s.selectDisplay(std::uint32_t(parseInteger(*display, "--display")), status);
    s.session().keepMedia(true);

    SdlScope sdl(SDL_INIT_VIDEO | (audio ? SDL_INIT_AUDIO : 0));
    // Picks the matrix by which SDL turns YUV pictures into RGB; another one would shift the
    // colours.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
    SDL_AudioDeviceID device = 0;
    if (audio) {
        // Zeroed, so no callback is set, which SDL_QueueAudio requires.
        SDL_AudioSpec want{}, have{};
        want.freq = 48'000;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = 512;
        // Allowing no changes makes SDL convert for the hardware itself. The device therefore
        // takes exactly this format, on which the byte count in networkLoop depends.
        device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!device) throw ClientError(std::string("cannot play sound: ") + SDL_GetError());
        // SDL opens devices paused. The companion is asked for sound only after this, once there
        // is somewhere to play it.
        SDL_PauseAudioDevice(device, 0);
        s.session().sendJson(MessageKind::audioControl, AudioControl{true});
    }
    const std::string name = s.target().computer.name;
    SDL_Window* window = SDL_CreateWindow(name.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1280,
                                          720, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) throw ClientError(std::string("cannot open a window: ") + SDL_GetError());
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    // The software renderer is the fallback where no renderer with vsync can be had.
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer) {
        SDL_DestroyWindow(window);
        throw ClientError(std::string("cannot draw in the window: ") + SDL_GetError());
    }
    // SDL reads this hint when a texture is created, so it has to come before the first one.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Enables the SDL_TEXTINPUT events that carry what typesText holds back from the key path.
    SDL_StartTextInput();

    Shared shared;
    std::thread network(networkLoop, std::ref(s.session()), std::ref(shared), audio, device);

    SDL_Texture* texture = nullptr;
    int textureW = 0, textureH = 0;
    bool sized = false, grabbed = false;
    // Where the picture lies, in window coordinates. It is empty until the first one is drawn, and
    // pointer positions are dropped until then.
    SDL_Rect shown{0, 0, 0, 0};
    // Keys whose press was sent and whose release was not.
    std::set<SDL_Scancode> keysSent;
    const auto start = Clock::now();
    auto fpsSince = start;
    int fpsFrames = 0;
    bool sawPicture = false;
    std::string failure;

    const auto send = [&](const InputEvent& e) { s.session().sendJson(MessageKind::input, e); };
    // Gives the position as fractions of the picture. With the picture at x 100 and 800 wide, x
    // 500 becomes 0.5, and x 50, in the black bar, is clamped to 0.
    const auto pointerAt = [&](int x, int y) -> std::optional<InputEvent> {
        if (shown.w <= 0 || shown.h <= 0) return std::nullopt;
        const double fx = std::clamp(double(x - shown.x) / shown.w, 0.0, 1.0);
        const double fy = std::clamp(double(y - shown.y) / shown.h, 0.0, 1.0);
        return InputEvents::MoveTo{fx, fy};
    };
    // Needed when the window loses focus: the key releases then go elsewhere, and the keys would
    // stay down on the other computer.
    const auto releaseKeys = [&] {
        if (!keysSent.empty()) send(InputEvents::ReleaseAll{});
        keysSent.clear();
    };

    bool running = true;
    while (running) {
        SDL_Event event;
        // Handles events until 5 ms pass without one, then goes on to the limits and the drawing.
        while (SDL_WaitEventTimeout(&event, 5)) {
            switch (event.type) {
                case SDL_QUIT:
                    running = false;
                    break;
                case SDL_WINDOWEVENT:
                    if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) releaseKeys();
                    break;
                case SDL_MOUSEMOTION:
                    if (auto e = pointerAt(event.motion.x, event.motion.y)) send(*e);
                    break;
                case SDL_MOUSEBUTTONDOWN:
                case SDL_MOUSEBUTTONUP: {
                    if (event.button.button != SDL_BUTTON_LEFT && event.button.button != SDL_BUTTON_RIGHT)
                        break;
                    // The position goes ahead of the button, so the click lands where it was made
                    // even if no motion event came before it.
                    if (auto e = pointerAt(event.button.x, event.button.y)) send(*e);
                    send(InputEvents::Button{
                        event.button.button == SDL_BUTTON_LEFT ? MouseButton::left : MouseButton::right,
                        event.type == SDL_MOUSEBUTTONDOWN});
                    break;
                }
                case SDL_MOUSEWHEEL: {
                    double dy = event.wheel.preciseY, dx = event.wheel.preciseX;
                    // With natural scrolling SDL reports the opposite signs; turning them back
                    // makes the sign mean the same direction in both modes.
                    if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                        dy = -dy;
                        dx = -dx;
                    }
                    // SDL: positive y away from the user (up), positive x to the right.
                    send(InputEvents::Scroll{-dx * pixelsPerWheelStep, dy * pixelsPerWheelStep});
                    break;
                }
                case SDL_TEXTINPUT:
                    send(InputEvents::Text{event.text.text});
                    break;
                case SDL_KEYDOWN:
                case SDL_KEYUP: {
                    const SDL_Keysym& key = event.key.keysym;
                    const bool down = event.type == SDL_KEYDOWN;
                    const Uint16 viewerChord = KMOD_CTRL | KMOD_ALT | KMOD_SHIFT;
                    // Ctrl+Alt+Shift with G, D or Q belongs to the viewer and is not forwarded: G
                    // toggles the keyboard grab, D sends Control+Option+forward delete, Q leaves.
                    if (down && (key.mod & KMOD_CTRL) && (key.mod & KMOD_ALT) && (key.mod & KMOD_SHIFT) &&
                        (key.scancode == SDL_SCANCODE_G || key.scancode == SDL_SCANCODE_D ||
                         key.scancode == SDL_SCANCODE_Q)) {
                        (void)viewerChord;
                        // The chord's modifiers have already been sent as pressed. Without the
                        // release, Shift would still be held when D sends its own combination.
                        releaseKeys();
                        if (key.scancode == SDL_SCANCODE_G) {
                            grabbed = !grabbed;
                            SDL_SetWindowKeyboardGrab(window, grabbed ? SDL_TRUE : SDL_FALSE);
                        } else if (key.scancode == SDL_SCANCODE_D) {
                            send(InputEvents::KeyPress{MacKey::forwardDelete,
                                                       {KeyModifiers::control, KeyModifiers::option}});
                        } else {
                            running = false;
                        }
                        break;
                    }
                    // SDL's scancodes follow the USB HID keyboard usage numbers, so no table is
                    // needed in between.
                    const auto code = KeyNames::fromHIDUsage(int(key.scancode));
                    if (!code) break;
                    if (down) {
                        if (!isModifierKey(key.scancode) && typesText(key)) break;  // comes as text
                        // Auto-repeat brings further key-down events; each is sent, while the set
                        // holds the key once.
                        keysSent.insert(key.scancode);
                        send(InputEvents::Key{*code, true, modifiersOf(key.mod)});
                    } else if (keysSent.erase(key.scancode)) {
                        // Only a key whose press was sent gets a release. A letter that went as
                        // text sends nothing here, while the C of Ctrl+C is released even if Ctrl
                        // was let go first.
                        send(InputEvents::Key{*code, false, modifiersOf(key.mod)});
                    }
                    break;
                }
                default:
                    break;
            }
        }
        if (shared.stop) running = false;
        const auto now = Clock::now();
        if (limit && now - start >= std::chrono::duration<double>(*limit)) running = false;
        // Counts from the start of the loop and applies only until the first picture; a stream
        // that falls still later does not trip it.
        if (!sawPicture && now - start >= std::chrono::duration<double>(keyframeTimeout)) {
            failure = "no keyframe arrived from " + name + " within " + std::to_string(int(keyframeTimeout)) +
                      " s; is screen recording allowed there?";
            running = false;
        }

        std::optional<DecodedPicture> picture;
        std::optional<int> rtt;
        {
            std::lock_guard lock(shared.mutex);
            picture = std::move(shared.picture);
            // A moved-from optional still counts as holding a value, so without the reset the next
            // pass would take an emptied picture. The upload and drawing happen after the lock is
            // gone, so the network thread is not held up.
            shared.picture.reset();
            rtt = shared.roundTripMs;
        }
        if (picture) {
            const AVFrame* f = picture->frame();
            // The upload below takes three planes of 4:2:0 video, so pictures in other formats are
            // passed over.
            if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) continue;
            sawPicture = true;
            ++fpsFrames;
            // The picture size can change during the stream, and a texture's size is fixed when it
            // is made.
            if (!texture || textureW != f->width || textureH != f->height) {
                if (texture) SDL_DestroyTexture(texture);
                texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                            f->width, f->height);
                textureW = f->width;
                textureH = f->height;
                // Only the first picture sizes the window, so a later change keeps the size the
                // user gave it.
                if (!sized) {
                    SDL_Rect usable{0, 0, 1280, 720};
                    SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(window), &usable);
                    // Fits 90% of the usable area and never enlarges. A 2880x1800 picture on a
                    // 1440x900 area gets a scale of 0.45, about 1296x810.
                    const double scale =
                        std::min({1.0, usable.w * 0.9 / f->width, usable.h * 0.9 / f->height});
                    SDL_SetWindowSize(window, int(f->width * scale), int(f->height * scale));
                    sized = true;
                }
            }
            if (texture)
                SDL_UpdateYUVTexture(texture, nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                     f->data[2], f->linesize[2]);
        }
        // Draws on each pass, with or without a new picture, so a resized window is filled again.
        if (texture) {
            int ww = 0, wh = 0;
            SDL_GetRendererOutputSize(renderer, &ww, &wh);
            int lw = 0, lh = 0;
            SDL_GetWindowSize(window, &lw, &lh);
            // The smaller ratio keeps the whole picture visible with black bars. A 1280x720
            // picture in a 2560x1600 output is scaled by 2 to 2560x1440, leaving 80 pixels above
            // and below.
            const double scale = std::min(double(ww) / textureW, double(wh) / textureH);
            SDL_Rect target{int((ww - textureW * scale) / 2), int((wh - textureH * scale) / 2),
                            int(textureW * scale), int(textureH * scale)};
            // Pointer positions come in window coordinates; keep the rectangle in those.
            const double toWindow = ww > 0 ? double(lw) / ww : 1.0;
            // On a high-DPI screen that output may belong to a 1280x800 window. The factor is then
            // 0.5, and the rectangle starts at y 40 and measures 1280x720.
            shown = {int(target.x * toWindow), int(target.y * toWindow), int(target.w * toWindow),
                     int(target.h * toWindow)};
            SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
            SDL_RenderClear(renderer);
            SDL_RenderCopy(renderer, texture, nullptr, &target);
            SDL_RenderPresent(renderer);
        }
        const double elapsed = std::chrono::duration<double>(now - fpsSince).count();
        // The title is renewed about once a second. Its frame count covers pictures this loop took
        // up, so those replaced before being shown are left out.
        if (elapsed >= 1.0) {
            const ViewerTitle title{name, fpsFrames, elapsed, rtt, grabbed};
            fpsFrames = 0;
            fpsSince = now;
            SDL_SetWindowTitle(window, title.text().c_str());
        }
    }
    releaseKeys();
    if (audio) s.session().sendJson(MessageKind::audioControl, AudioControl{false});
    shared.stop = true;
    // The network thread queues sound and pushes SDL events, so it must have ended before the
    // audio device is closed and SDL shuts down.
    network.join();
    // A reason found by the main loop comes first; otherwise the network thread's is used, which
    // is empty after a normal stop.
    if (failure.empty()) {
        std::lock_guard lock(shared.mutex);
        failure = shared.failure;
    }
    // The texture belongs to the renderer and the renderer to the window, hence this order.
    if (texture) SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    if (device) SDL_CloseAudioDevice(device);
    if (!failure.empty()) throw ClientError(failure);
    return 0;
}

}  // namespace quorvel
