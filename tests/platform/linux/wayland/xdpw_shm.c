/* Preloaded into xdg-desktop-portal-wlr on machines without a GPU. The portal only
 * starts a screencast when wlr-screencopy offers a DMA-BUF format, which the pixman
 * renderer of a headless wlroots compositor never does; this announces the SHM
 * format once more as a DMA-BUF one, so the portal proceeds and frames stay SHM. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <wayland-client.h>

typedef void (*listener_fn)(void);
/* zwlr_screencopy_frame_v1 listener: [0] buffer ... [5] linux_dmabuf */
static listener_fn original[7], patched[7];

static void buffer(void *data, void *frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
    ((void (*)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t))original[0])(data, frame, format, width,
                                                                                   height, stride);
    /* wl_shm ARGB8888 (0) and XRGB8888 (1) as their DRM fourcc codes. */
    uint32_t fourcc = format == 0 ? 0x34325241u : format == 1 ? 0x34325258u : format;
    ((void (*)(void *, void *, uint32_t, uint32_t, uint32_t))original[5])(data, frame, fourcc, width, height);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
    static __typeof__(wl_proxy_add_listener) *real;
    if (!real) real = (__typeof__(wl_proxy_add_listener) *)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (!strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1")) {
        memcpy(original, implementation, sizeof original);
        memcpy(patched, original, sizeof patched);
        patched[0] = (listener_fn)buffer;
        implementation = patched;
    }
    return real(proxy, implementation, data);
}
