/*
 * Receives a screen sharing stream from PipeWire and keeps the current picture in memory, updating
 * the parts that changed. The constructor connects to the node over the given fd and offers two
 * kinds of format. The caller then drives the loop through dispatch(): there onParamChanged()
 * settles size and buffer type, and onProcess() passes queued buffers to take(), which copies them
 * into `picture_`. takeChanged() tells whether there is something new, and `ended_` holds the
 * reason once the stream or connection is gone. These members are shared without a lock, so
 * construction, dispatch and reading belong on one thread.
 */
#include "platform/linux/wayland/pipewire_frames.h"

#include <libyuv/convert_argb.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "kit/log/log.h"
#include "platform/screen_capture.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "capture";
constexpr int kMaxDamageRects = 16;
constexpr std::uint64_t kLinearModifier = 0;  // DRM_FORMAT_MOD_LINEAR

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The video formats asked for: 32-bit pixels only, any size, up to `maxFps`; with
// `linear` the DMA-BUF variant with the linear modifier (readable by mapping).
const spa_pod* formatParam(spa_pod_builder* b, int maxFps, bool linear) {
    spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    // The first of the five is the preferred value and the other four are the alternatives, hence
    // BGRx twice.
    spa_pod_builder_add(
        b, SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        0);
    if (linear) {
        // Mandatory, so a producer that does not know modifiers cannot match this variant and is
        // left with the one without.
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(b, std::int64_t(kLinearModifier));
    }
    spa_rectangle minSize{1, 1}, defSize{1920, 1080}, maxSize{16384, 16384};
    // A frame rate of 0/1 means a variable rate; the limit is set through maxFramerate instead.
    spa_fraction zero{0, 1}, defRate{std::uint32_t(maxFps), 1}, maxRate{std::uint32_t(maxFps), 1};
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                        SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&defRate, &zero, &maxRate), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

}  // namespace

struct PipeWireFrames::Impl {
    PipeWireFrames* owner = nullptr;
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    spa_hook coreListener{};
    bool streaming = false;

    // An error replaces whatever reason was recorded, while a plain disconnect fills one in if
    // there is none, so the more telling text survives.
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_STREAMING) self->streaming = true;
        if (state == PW_STREAM_STATE_ERROR) {
            self->owner->ended_ =
                std::string("The screen sharing stream failed: ") + (error ? error : "unknown error");
        } else if (state == PW_STREAM_STATE_UNCONNECTED && !self->owner->ended_) {
            self->owner->ended_ = "The screen sharing stream was closed.";
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        PipeWireFrames& o = *self->owner;
        o.rgbOrder_ = info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
        // Of the two variants offered, just the linear one carries a modifier, so its presence
        // tells which was chosen.
        const bool dmabuf = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
        // A new size makes the old pixels useless: the picture is reallocated (1920x1080 takes
        // 8,294,400 bytes), and clearing `hasPicture_` forces the next buffer to be copied whole.
        if (int(info.size.width) != o.width_ || int(info.size.height) != o.height_) {
            o.width_ = int(info.size.width);
            o.height_ = int(info.size.height);
            o.picture_.assign(std::size_t(o.width_) * std::size_t(o.height_) * 4, 0);
            o.hasPicture_ = false;
        }
        log(LogLevel::info, kCategory,
            "screencast stream format " + std::to_string(o.width_) + "x" + std::to_string(o.height_) +
                (dmabuf ? " (DMA-BUF, linear)" : " (shared memory)"));

        // The pods are built inside this array, so it must live until pw_stream_update_params()
        // has returned.
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // A bit mask with one bit per data type, so the shared memory case can allow two.
        const std::uint32_t types =
            dmabuf ? (1u << SPA_DATA_DmaBuf) : ((1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr));
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(int(types))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kMaxDamageRects),
                                     int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region) * kMaxDamageRects))));
        pw_stream_update_params(self->stream, params, 3);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Every queued buffer in order: the damage of each is relative to the one before.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            self->take(b->buffer);
            pw_stream_queue_buffer(self->stream, b);
        }
    }

    // Copies the changed parts of one buffer into `picture_`. The buffer is borrowed: onProcess()
    // queues it back as soon as this returns, so no pointer into it may be kept. The early returns
    // leave the picture as it was.
    void take(spa_buffer* buffer) {
        PipeWireFrames& o = *owner;
        ++o.buffersSeen_;
        if (buffer->n_datas < 1 || o.width_ <= 0 || o.height_ <= 0) return;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return;
        spa_data& d = buffer->datas[0];
        if (d.chunk == nullptr || d.chunk->size == 0) return;  // a cursor-only or empty update
        if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return;
        // A missing stride is taken as tightly packed rows; one shorter than a row of pixels is
        // refused below.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : o.width_ * 4;
        if (stride < o.width_ * 4) return;

        // Which rectangles changed; without the metadata, everything.
        std::vector<spa_region> rects;
        // `copyWhole_` is a one-time request, cleared by reading it. While there is no picture the
        // || stops before it, and the request stays.
        bool whole = !o.hasPicture_ || std::exchange(o.copyWhole_, false);
        if (auto* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage); meta && !whole) {
            spa_meta_region* r;
            spa_meta_for_each(r, meta) {
                if (!spa_meta_region_is_valid(r)) break;
                rects.push_back(r->region);
            }
            if (rects.empty()) return;  // nothing changed
        } else {
            whole = true;
        }
        if (whole) rects = {spa_region{{0, 0}, {std::uint32_t(o.width_), std::uint32_t(o.height_)}}};

        const std::uint8_t* base = nullptr;
        void* mapped = nullptr;
        std::size_t mappedSize = 0;
        if (d.type == SPA_DATA_DmaBuf) {
            // Mapped from the start of the fd, because mmap() takes page-aligned offsets and
            // `mapoffset` need not be one; it is added to the pointer instead.
            mappedSize = std::size_t(d.maxsize) + d.mapoffset;
            mapped = mmap(nullptr, mappedSize, PROT_READ, MAP_SHARED, int(d.fd), 0);
            if (mapped == MAP_FAILED) return;
            // Brackets the CPU's reads together with the END call below, which must come before
            // munmap(), so that the device's writes are visible in the mapping.
            dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
            ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
            base = static_cast<const std::uint8_t*>(mapped) + d.mapoffset;
            o.usedDmaBuf_ = true;
        } else {
            // Already mapped by PipeWire, as asked for with PW_STREAM_FLAG_MAP_BUFFERS.
            base = static_cast<const std::uint8_t*>(d.data);
        }
        if (base != nullptr) {
            // The picture starts at the chunk's offset; rows past the buffer's end are
            // not read (a short or malformed buffer changes only what it holds).
            const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
            base += offset;
            const std::size_t available = d.maxsize - offset;
            for (const auto& rect : rects) {
                // Cuts the rectangle to the picture. At picture width 1920, x = 1900 with width
                // 100 gives x0 = 1900 and x1 = 1920, so 20 columns. The sums use 64 bits, as
                // position plus size can exceed an int.
                const int x0 = std::clamp(rect.position.x, 0, o.width_);
                const int y0 = std::clamp(rect.position.y, 0, o.height_);
                const int x1 = int(
                    std::clamp<std::int64_t>(std::int64_t(rect.position.x) + rect.size.width, x0, o.width_));
                const int y1 = int(std::clamp<std::int64_t>(std::int64_t(rect.position.y) + rect.size.height,
                                                            y0, o.height_));
                if (x1 <= x0 || y1 <= y0) continue;
                // The last byte needed is in row y1 - 1; if it lies outside the buffer, the
                // rectangle is skipped whole. A full 1920x1080 copy at stride 7680 needs 1079 *
                // 7680 + 7680 = 8,294,400 bytes.
                if (std::size_t(y1 - 1) * std::size_t(stride) + std::size_t(x1) * 4 > available) continue;
                const std::uint8_t* src = base + std::size_t(y0) * std::size_t(stride) + std::size_t(x0) * 4;
                std::uint8_t* dst =
                    o.picture_.data() + (std::size_t(y0) * std::size_t(o.width_) + std::size_t(x0)) * 4;
                // libyuv names formats from the high byte of a little-endian word: its ABGR is R,
                // G, B, A in memory and its ARGB is B, G, R, A. So `picture_` has blue first after
                // either branch.
                if (o.rgbOrder_) {
                    libyuv::ABGRToARGB(src, stride, dst, o.width_ * 4, x1 - x0, y1 - y0);
                } else {
                    for (int y = y0; y < y1; ++y, src += stride, dst += o.width_ * 4)
                        std::memcpy(dst, src, std::size_t(x1 - x0) * 4);
                }
            }
            o.hasPicture_ = true;
            o.changed_ = true;
            ++o.buffersChanged_;
        }
        if (mapped) {
            dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
            munmap(mapped, mappedSize);
        }
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        // -EPIPE on the core means the connection broke; other errors are ignored here, and a
        // reason already recorded stays.
        if (id == PW_ID_CORE && res == -EPIPE && !self->owner->ended_)
            self->owner->ended_ =
                std::string("The connection to PipeWire was lost: ") + (message ? message : "");
    }
};

namespace {

// Listeners keep a pointer to this table, so it has static lifetime.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PipeWireFrames::Impl::onStateChanged;
    e.param_changed = PipeWireFrames::Impl::onParamChanged;
    e.process = PipeWireFrames::Impl::onProcess;
    return e;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = PipeWireFrames::Impl::onCoreError;
    return e;
}();

}  // namespace

// Owns `fd` from the call on: it is closed here on failures before pw_context_connect_fd(), which
// takes it over even when it fails. Throws CaptureError if a step fails. Success means that
// connecting has begun; the agreed format and later errors arrive through dispatch().
PipeWireFrames::PipeWireFrames(int fd, std::uint32_t node, int maxFps) : impl_(std::make_unique<Impl>()) {
    initPipeWire();
    Impl& i = *impl_;
    i.owner = this;
    i.loop = pw_loop_new(nullptr);
    if (i.loop == nullptr) {
        close(fd);
        throw CaptureError("PipeWire cannot be used.");
    }
    i.context = pw_context_new(i.loop, nullptr, 0);
    if (i.context == nullptr) {
        close(fd);
        throw CaptureError("PipeWire cannot be used.");
    }
    pw_loop_enter(i.loop);
    i.core = pw_context_connect_fd(i.context, fd, nullptr, 0);  // takes the fd
    if (i.core == nullptr) {
        pw_loop_leave(i.loop);
        throw CaptureError("The screen sharing stream cannot be reached (PipeWire).");
    }
    pw_core_add_listener(i.core, &i.coreListener, &kCoreEvents, &i);
    i.stream = pw_stream_new(i.core, "quorvel-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (i.stream == nullptr) {
        pw_loop_leave(i.loop);
        throw CaptureError("The screen sharing stream cannot be made (PipeWire).");
    }
    pw_stream_add_listener(i.stream, &i.streamListener, &kStreamEvents, &i);
    std::uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // In order of preference: DMA-BUF first, then shared memory.
    params[0] = formatParam(&b, maxFps, true);
    params[1] = formatParam(&b, maxFps, false);
    // Without PW_STREAM_FLAG_RT_PROCESS, onProcess() runs on this loop rather than on a realtime
    // thread, which is why take() needs no lock.
    const int r = pw_stream_connect(i.stream, PW_DIRECTION_INPUT, node,
                                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params, 2);
    pw_loop_leave(i.loop);
    if (r < 0) throw CaptureError("The screen sharing stream cannot be connected (PipeWire).");
}

// Torn down in reverse order of creation, since the stream lives on the core, the core on the
// context and the context on the loop.
PipeWireFrames::~PipeWireFrames() {
    Impl& i = *impl_;
    if (i.loop) pw_loop_enter(i.loop);
    if (i.stream) pw_stream_destroy(i.stream);
    if (i.core) pw_core_disconnect(i.core);
    if (i.context) pw_context_destroy(i.context);
    if (i.loop) {
        pw_loop_leave(i.loop);
        pw_loop_destroy(i.loop);
    }
}

// To be polled by the caller; when it is readable, dispatch() has work.
int PipeWireFrames::fd() const {
    return pw_loop_get_fd(impl_->loop);
}

// Handles what is pending without blocking (timeout 0) and stops when an iteration handles nothing
// or fails.
void PipeWireFrames::dispatch() {
    pw_loop_enter(impl_->loop);
    while (pw_loop_iterate(impl_->loop, 0) > 0) {
    }
    pw_loop_leave(impl_->loop);
}

// Reading clears the flag, so several buffers between two calls count as one change.
bool PipeWireFrames::takeChanged() {
    return std::exchange(changed_, false);
}

}  // namespace quorvel
