/*
 * Shows and raises a window, then asks the Wayland compositor to activate it with an
 * xdg-activation token, and uses Qt's own activation request when that path does not apply.
 * raiseWindow un-minimizes, shows and raises the window before calling activateOnWayland, and
 * calls requestActivate only when that returns false. activateOnWayland takes the wl_display and
 * the window's wl_surface from Qt's native interface, binds the activation global through a
 * private queue in one round trip, sends the token, and destroys every object it created before
 * returning.
 */
#include "ui/window_activation.h"

#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstring>

#include "xdg-activation-v1-client-protocol.h"

namespace halvex::ui {

namespace {

void announceGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t) {
    // data is the address of the caller's local activation pointer; only the first matching global
    // is bound, at version 1, and later announcements are ignored.
    auto** activation = static_cast<xdg_activation_v1**>(data);
    if (*activation == nullptr && std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        *activation = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    }
}

// Removals are ignored: the registry lives for a single round trip only.
void removeGlobal(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener registryListener{announceGlobal, removeGlobal};

}  // namespace

bool activateOnWayland(QWindow* window, const std::string& token) {
    // A null window, an empty token or a non-Wayland platform return false, which sends
    // raiseWindow to requestActivate.
    if (window == nullptr || token.empty() || !QGuiApplication::platformName().startsWith(u"wayland"))
        return false;
    auto* native = QGuiApplication::platformNativeInterface();
    if (native == nullptr) return false;
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
    if (display == nullptr || surface == nullptr) return false;

    // The activation global is looked up on a queue of our own: Qt's thread dispatches the default queue,
    // and a round trip on it from here would race with that thread.
    wl_event_queue* queue = wl_display_create_queue(display);
    if (queue == nullptr) return false;
    // The wrapper lets the registry and its events use the private queue without moving the shared
    // display proxy off Qt's queue.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    xdg_activation_v1* activation = nullptr;
    wl_registry_add_listener(registry, &registryListener, &activation);
    // Dispatches only the private queue, so announceGlobal runs here; a negative result means the
    // connection failed.
    const bool answered = wl_display_roundtrip_queue(display, queue) >= 0;
    if (activation != nullptr) {
        // The token is presented only after a successful round trip, and the activation object is
        // destroyed either way.
        if (answered) xdg_activation_v1_activate(activation, token.c_str(), surface);
        xdg_activation_v1_destroy(activation);
    }
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    // Requests are buffered by libwayland; flushing sends the activate and destroy requests now,
    // before the queue goes away.
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
    // True only when the compositor answered and offered the protocol.
    return answered && activation != nullptr;
}

void raiseWindow(QWindow* window, const std::string& activationToken) {
    if (window == nullptr) return;
    // Restores a minimized window first, since raising alone would leave it minimized.
    if (window->visibility() == QWindow::Minimized) window->showNormal();
    window->show();
    window->raise();
    // On Wayland the token is the request; Qt's own would go without one and be refused.
    if (activateOnWayland(window, activationToken)) return;
    window->requestActivate();
}

}  // namespace halvex::ui
