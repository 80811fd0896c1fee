/*
 * Derives Update All's tallies and lines from the outcomes vector. Each outcome's stored
 * exception_ptr is classified by rethrowing it and catching it by type, so no outcome stores its
 * kind of failure separately.
 */
#include "app/library/update_all_report.h"

#include <algorithm>

#include "app/library/product_rules.h"
#include "core/foundation/halvex_error.h"
#include "core/foundation/operation_cancelled.h"

namespace halvex::app {

bool UpdateOutcome::cancelled() const {
    if (!error) return false;
    try {
        // Rethrowing is the only way to test the stored exception's dynamic type; any other type
        // counts as not cancelled.
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool UpdateOutcome::unauthorized() const {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HalvexError& failure) {
        // Only a server error with status 401 counts; other server statuses are ordinary failures.
        return failure.is(HalvexError::Case::server) && failure.status() == 401;
    } catch (...) {
        return false;
    }
}

int UpdateAllReport::installed() const {
    // A result is present for installed and for staged releases alike, so staged ones count here
    // and in staged() too.
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const UpdateOutcome& outcome) {
        return outcome.result.has_value();
    }));
}

int UpdateAllReport::staged() const {
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const UpdateOutcome& outcome) {
        return outcome.state.pendingVersion.has_value();
    }));
}

std::vector<std::string> UpdateAllReport::failures() const {
    std::vector<std::string> lines;
    for (const auto& outcome : outcomes) {
        if (!outcome.failed()) continue;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& error) {
            lines.push_back(outcome.release.name + ": " + error.what());
        }
        // Listing stops at the first rejected sign-in, including its own line.
        if (outcome.unauthorized()) break;
    }
    return lines;
}

std::exception_ptr UpdateAllReport::signedOut() const {
    for (const auto& outcome : outcomes) {
        // Returns the first rejected sign-in in offer order.
        if (outcome.unauthorized()) return outcome.error;
    }
    return nullptr;
}

std::string UpdateAllReport::summary() const {
    return updateAllSummary(installed(), staged());
}

}  // namespace halvex::app
