#pragma once

// What Update All did, release by release, as LibraryService::updateAll reports it to every front end:
// each release's outcome and the product's state after it, and the tallies and sentences the front ends
// show (the summary line, one line per failure). Plain values: any thread may build, copy and read them.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/library/product_state.h"
#include "core/install/plugin_installer.h"
#include "core/service/catalog.h"

namespace halvex::app {

struct UpdateOutcome {
    Release release;
    // Installed, or staged behind running hosts.
    std::optional<PluginInstaller::InstallResult> result;
    // Otherwise why not: the refusal of the product rules, the installer's failure, or OperationCancelled
    // for a release the run discarded before its swap (cancelled, or ended by a rejected sign-in).
    std::exception_ptr error;
    // The product's state once the release settled.
    ProductState state;

    bool cancelled() const;
    // Failed for a reason of its own (not cancelled).
    bool failed() const { return error && !cancelled(); }
    // A sign-in the service no longer accepts.
    bool unauthorized() const;
};

struct UpdateAllReport {
    // One per release, in the order they were offered.
    std::vector<UpdateOutcome> outcomes;
    // The stop token ended the run.
    bool cancelled = false;

    // Installed or staged.
    int installed() const;
    // Staged behind running hosts.
    int staged() const;
    // "<name>: <sentence>" for each failed release, in order, up to and including a rejected sign-in
    // (the releases after it were never tried).
    std::vector<std::string> failures() const;
    // The rejected sign-in that ended the run, if one did.
    std::exception_ptr signedOut() const;
    // updateAllSummary over the tallies.
    std::string summary() const;
};

}  // namespace halvex::app
