#pragma once

// Reading desktop settings published through the XSETTINGS protocol (the
// _XSETTINGS_S<screen> selection owner's _XSETTINGS_SETTINGS property).

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::XSettings {

// The integer setting `name` in a _XSETTINGS_SETTINGS property value; none when the
// data is malformed or holds no integer of that name.
std::optional<std::int32_t> integerSetting(const unsigned char* data, std::size_t size,
                                           std::string_view name);

// The integer setting `name` of the display's default screen; none when no settings
// manager runs or it does not publish the name.
std::optional<std::int32_t> readInteger(Display* display, std::string_view name);

}  // namespace quorvel::XSettings
