#pragma once

// The background agent's desktop notifications: AgentNotices' words shown with the hub's icon and desktop
// entry, each one in place of the last, and a default action that starts the hub's window (a window that
// is already open raises itself, see SingleWindowGuard).
//
// Threads: `show` from one thread at a time; the action starts the window on the notifier's own thread.

#include <filesystem>

#include "app/agent_notice.h"
#include "platform/desktop_notifier.h"

namespace halvex::app {

class AgentNotifier {
  public:
    // For the hub in `bundle` (<...>.app): its icon, and its executable that the action starts.
    explicit AgentNotifier(std::filesystem::path bundle);

    // False when no notification service runs; nothing is shown then, and that is no error.
    bool show(const AgentNotice& notice);

    // The icon a notification shows: the bundle's largest rendering, or the theme's icon by name when the
    // bundle has none.
    std::string icon() const;

  private:
    std::filesystem::path bundle_;
    platform::DesktopNotifier notifier_;
};

}  // namespace halvex::app
