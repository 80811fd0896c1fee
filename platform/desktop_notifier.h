#pragma once

// Desktop notifications through the freedesktop notification service on the session bus (GDBus). A
// notifier shows one notification at a time: each one replaces the one it showed before instead of
// stacking beside it. A press on the notification (its default action) runs the handler given at
// construction. Without a session bus or a notification service nothing is shown and nothing fails.
//
// Threads: `show` may be called from any thread, one call at a time per notifier. The handler runs on the
// notifier's own thread, which exists while the notifier holds a bus connection; it must not call the
// notifier back. Destroying the notifier closes its connection and waits for a running handler.

#include <functional>
#include <memory>
#include <string>

namespace halvex::platform {

struct DesktopNotification {
    std::string applicationName;
    std::string summary;
    // Plain text; escaped here for services that read markup, so nothing in it can become a link or image.
    std::string body;
    std::string icon;          // an absolute file path or an icon name of the desktop's theme
    std::string desktopEntry;  // the desktop entry's name without ".desktop"
    std::string actionLabel;   // what a service that lists actions shows for the default one
};

class DesktopNotifier {
  public:
    using ActionHandler = std::function<void()>;

    explicit DesktopNotifier(ActionHandler onDefaultAction = {});
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Shows `notification` in place of the last one this notifier showed. False when no notification
    // service took it (no session bus, no service, or the service refused); that is no error.
    bool show(const DesktopNotification& notification);

  private:
    class Session;
    ActionHandler onDefaultAction_;
    std::unique_ptr<Session> session_;
};

}  // namespace halvex::platform
