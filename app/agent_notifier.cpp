/*
 * Shows AgentNotices' words through the platform desktop notifier, with the hub bundle's icon and
 * desktop entry and an action that launches the bundle's executable. The bundle path is stored
 * once at construction and used both by the icon lookup and by the action.
 */
#include "app/agent_notifier.h"

#include <system_error>

#include "app/desktop_integration.h"
#include "platform/detached_process.h"

namespace halvex::app {

namespace {

void startWindow(const std::filesystem::path& bundle) {
    // The launch runs on the notifier's own thread with no caller waiting, so only a system_error
    // from starting the process is caught here.
    try {
        platform::startDetached(bundle / "Contents" / "MacOS" / "HalvexHub", {});
    } catch (const std::system_error&) {
        // A press on a notification has nobody to report to; the next start from the menu tries again.
    }
}

}  // namespace

AgentNotifier::AgentNotifier(std::filesystem::path bundle)
    : bundle_(std::move(bundle)), notifier_([bundle = bundle_] { startWindow(bundle); }) {}

std::string AgentNotifier::icon() const {
    const auto rendering = bundle_ / "Contents" / "Resources" / "icons" / "hicolor" / "256x256" / "apps" /
                           (std::string(DesktopIntegration::applicationID) + ".png");
    // The error_code overload keeps a missing or unreadable file from throwing; any failure falls
    // back to the icon name.
    std::error_code error;
    if (std::filesystem::is_regular_file(rendering, error)) return rendering.string();
    return std::string(DesktopIntegration::applicationID);
}

bool AgentNotifier::show(const AgentNotice& notice) {
    // The icon is looked up again on every call, so a file added to or removed from the bundle
    // takes effect at the next notice.
    return notifier_.show({.applicationName = "HALVEX HUB",
                           .summary = notice.summary,
                           .body = notice.body,
                           .icon = icon(),
                           .desktopEntry = std::string(DesktopIntegration::applicationID),
                           .actionLabel = "Open HALVEX HUB"});
}

}  // namespace halvex::app
