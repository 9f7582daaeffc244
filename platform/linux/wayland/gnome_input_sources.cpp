#include "platform/linux/wayland/gnome_input_sources.h"

#include <gio/gio.h>

#include "platform/linux/c_handle.h"
#include "platform/linux/wayland/desktop_settings.h"
#include "platform/linux/wayland/gsettings_access.h"

namespace quorvel::wayland {

namespace {

using Variant = CHandle<GVariant, g_variant_unref>;
using MainContext = CHandle<GMainContext, g_main_context_unref>;

InputSources readSources(GSettings* settings, const char* key) {
    InputSources out;
    Variant value(g_settings_get_value(settings, key));
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a(ss)"))) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.get());
    const gchar *type = nullptr, *id = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) out.emplace_back(type, id);
    return out;
}

}  // namespace

// The settings are released before the context their notices are queued on.
struct GnomeInputSources::State {
    MainContext context;
    Settings settings;
};

std::unique_ptr<GnomeInputSources> GnomeInputSources::open() {
    auto state = std::make_unique<State>();
    state->context = MainContext(g_main_context_new());
    g_main_context_push_thread_default(state->context.get());
    state->settings = settingsWith("org.gnome.desktop.input-sources", {"sources", "mru-sources"});
    g_main_context_pop_thread_default(state->context.get());
    if (!state->settings) return nullptr;
    return std::unique_ptr<GnomeInputSources>(new GnomeInputSources(std::move(state)));
}

GnomeInputSources::GnomeInputSources(std::unique_ptr<State> state) : state_(std::move(state)) {}

GnomeInputSources::~GnomeInputSources() {
    state_->settings.reset();
    // What the settings queued before they went (nothing connects to it).
    while (g_main_context_iteration(state_->context.get(), FALSE)) {
    }
}

std::optional<std::uint32_t> GnomeInputSources::group() {
    std::lock_guard lock(mutex_);
    while (g_main_context_iteration(state_->context.get(), FALSE)) {
    }
    return inputSourceGroup(readSources(state_->settings.get(), "sources"),
                            readSources(state_->settings.get(), "mru-sources"));
}

}  // namespace quorvel::wayland
