// HalvexCtl: the commands that change what is installed, by the library's rules and with its messages.

#include <algorithm>
#include <ostream>

#include "core/foundation/halvex_error.h"
#include "core/foundation/operation_cancelled.h"
#include "ctl/ctl_failure.h"
#include "ctl/download_progress.h"
#include "ctl/halvex_ctl.h"
#include "ctl/update_all_progress.h"

namespace halvex::ctl {

PluginInstaller::InstallResult HalvexCtl::installWithProgress(const Product& product,
                                                              const Release& release) {
    // The name and version pass through escapedForTerminal before they are drawn. The progress
    // display lives only for this one install.
    DownloadProgress progress(raw_.out, escapedForTerminal(release.name + " " + release.version),
                              output_.terminal);
    // Each installer progress update is forwarded to the single-download display.
    return library().install(
        catalog(), product, release, true, true, stop_,
        [&progress](const PluginInstaller::Progress& update) { progress.report(update); });
}

ExitCode HalvexCtl::install(const CtlCommand& command) {
    const auto& product = resolveProduct(*command.product);
    // Permission is checked against a fresh scan before any release is chosen, so a refused
    // product fails without the catalog's releases being consulted.
    app::requireMayInstall(&product, library().scan(catalog(), product));
    const auto release =
        command.test ? catalog().testRelease(product) : catalog().installableRelease(product);
    if (!release) {
        throw HalvexError::backgroundService(command.test
                                                 ? "There is no test build of " + product.name + " for you."
                                                 : product.name + " has no release to install.");
    }
    const auto result = installWithProgress(product, *release);
    // A pending restart returns waitingForHost instead of done, so scripts can tell that the
    // update is staged but not yet in place.
    if (result.kind == PluginInstaller::InstallResult::Kind::pendingRestart) {
        output_.out << app::stagedUpdateNotice(*release, result.runningHosts) << "\n";
        return ExitCode::waitingForHost;
    }
    output_.out << "Installed " << release->name << " " << release->version << ".\n";
    return ExitCode::done;
}

ExitCode HalvexCtl::updateAll() {
    const auto& current = catalog();
    // Updates are worked out from one catalog snapshot and one scan, and the same snapshot is
    // passed on to updateAll.
    const auto updates = app::offeredUpdates(current, library().scan(current));
    if (updates.empty()) {
        output_.out << "Every installed plugin is up to date.\n";
        return ExitCode::done;
    }

    UpdateAllProgress progress(raw_.out, output_.terminal);
    app::LibraryService::UpdateAllObserver observer;
    // Rows are keyed by release ID, so each update keeps its own progress row even if two labels
    // are the same.
    observer.progress = [&](const Release& release, const PluginInstaller::Progress& update) {
        progress.report(release.releaseID, escapedForTerminal(release.name + " " + release.version), update);
    };
    observer.settled = [&](const app::UpdateOutcome& outcome) {
        const bool installed =
            outcome.result && outcome.result->kind == PluginInstaller::InstallResult::Kind::installed;
        // A delivery note is printed only for an update that finished installing and recorded how
        // it was delivered. print erases the status line first, so the note is not drawn over.
        if (!installed || !outcome.state.delivery) return;
        progress.print(
            [&] { output_.out << app::deliveryNote(outcome.release, *outcome.state.delivery) << "\n"; });
    };
    const auto report = library().updateAll(current, updates, true, true, stop_, observer);
    // Cancellation is thrown only after updateAll returns. The progress display's destructor then
    // erases its status line as the exception leaves.
    if (report.cancelled) throw OperationCancelled();

    const auto failures = report.failures();
    output_.out << report.summary() << "\n";
    for (const auto& failure : failures) output_.err << failure << "\n";
    // Exit codes go in priority order: signed out first, then any failure, then any staged update
    // waiting for hosts, otherwise done.
    if (report.signedOut()) return ExitCode::notSignedIn;
    if (!failures.empty()) return ExitCode::failed;
    return report.staged() > 0 ? ExitCode::waitingForHost : ExitCode::done;
}

ExitCode HalvexCtl::revert(const Product& product) {
    const auto reverted = library().revert(product, true);
    output_.out << "Reverted " << product.name << " to " << reverted.version << ". It is held at "
                << reverted.version << " until `halvexctl release " << product.productID << "`.\n";
    return ExitCode::done;
}

ExitCode HalvexCtl::uninstall(const Product& product) {
    library().uninstall(product);
    output_.out << "Uninstalled " << product.name << ". `halvexctl revert " << product.productID
                << "` brings it back.\n";
    return ExitCode::done;
}

}  // namespace halvex::ctl
