// Asks the Wayland compositor of WAYLAND_DISPLAY for an xdg-activation token, as a launcher does before it
// starts a program, and prints it on one line. Exit status 1 when there is no compositor, 2 when it
// offers no xdg-activation or gives no token.

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace {

// Shared by both listeners through their data pointer; activation stays null until the registry
// announces the global, and done turns true when the token arrives.
struct State {
    xdg_activation_v1* activation = nullptr;
    std::string token;
    bool done = false;
};

void announceGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t) {
    auto* state = static_cast<State*>(data);
    // Binds only the first xdg-activation global announced, at version 1; later announcements are
    // ignored.
    if (state->activation == nullptr && std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        state->activation = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    }
}
// Removals are ignored: the program exits once it has one token.
void removeGlobal(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registryListener{announceGlobal, removeGlobal};

void tokenDone(void* data, xdg_activation_token_v1*, const char* token) {
    auto* state = static_cast<State*>(data);
    // The token text is copied into the std::string before the callback returns.
    state->token = token;
    state->done = true;
}
constexpr xdg_activation_token_v1_listener tokenListener{tokenDone};

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no Wayland compositor\n");
        return 1;
    }
    State state;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &state);
    // After this round trip every global has been announced, so a null activation means the
    // compositor offers none.
    wl_display_roundtrip(display);
    if (state.activation == nullptr) {
        std::fprintf(stderr, "the compositor offers no xdg-activation\n");
        return 2;
    }
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(state.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &state);
    // Commits the request with no surface or serial set.
    xdg_activation_token_v1_commit(token);
    // Stops on the token or when dispatching fails; a failure leaves the token empty.
    while (!state.done && wl_display_dispatch(display) >= 0) {
    }
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(state.activation);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // Exit status 2 also covers a connection lost before any token came.
    if (state.token.empty()) return 2;
    std::printf("%s\n", state.token.c_str());
    return 0;
}
