#pragma once

// Bringing the hub's window to the front when another start asks for it. X11 window managers follow the
// window's own request; Wayland compositors refuse focus to a window that asks unprompted and grant it
// only with an xdg-activation token from whoever launched the asking start, which the one-window socket
// hands over. Main thread.

#include <QWindow>
#include <string>

namespace halvex::ui {

// Shows, raises and activates `window`, presenting `activationToken` (empty when the asking start had
// none) to a Wayland compositor.
void raiseWindow(QWindow* window, const std::string& activationToken);

// Hands `token` to the Wayland compositor to activate `window` (xdg-activation-v1). False when the window
// is not on Wayland, has no surface yet, or the compositor does not offer the protocol.
bool activateOnWayland(QWindow* window, const std::string& token);

}  // namespace halvex::ui
