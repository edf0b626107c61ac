// Checks an X11 display by connecting to it, the way the toolkit's own xcb
// platform will. Other platforms (offscreen, vnc, wayland) are left to the
// toolkit, whose fatal error the desktop application then reports itself.
#include "platform/desktop/Display.Availability.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace {

std::string_view Environment(const char* aName) {
  const char* value = std::getenv(aName);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string DisplayUnavailableReason() {
  const std::string_view platform = Environment("QT_QPA_PLATFORM");
  const std::string_view display = Environment("DISPLAY");
  if (platform.empty() && display.empty() && Environment("WAYLAND_DISPLAY").empty())
    return "no display is available";
  const bool usesX11 = platform.empty() ? !display.empty() : platform.starts_with("xcb");
  if (!usesX11) return {};
  if (display.empty()) return "no display is available (DISPLAY is not set)";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return "the X display \"" + std::string(display) + "\" cannot be opened";
  return {};
}
