// HubModel: start, refresh, the installation-state scan, the hub check and the background service.

#include "app/model/hub_model.h"
#include "app/model/model_errors.h"
#include "app/model/model_executor.h"

namespace halvex::app {

namespace {

// This message blocks the window when the start fails while the phase is still loading.
constexpr const char* couldNotLoadMessage = "Your plugin library could not load. Use Try Again to reconnect.";
constexpr const char* hubCheckFailedMessage = "Couldn\u2019t check HUB updates. Use Refresh to retry.";

}  // namespace

QCoro::Task<> HubModel::readStatusFile() {
    auto read = executor_->run(executor_->local,
                               [store = services_.statusStore](std::stop_token) { return store.read(); });
    // The status file is read on the local worker; only the assignment happens back in this
    // coroutine.
    setBackgroundStatus(co_await read);
}

QCoro::Task<> HubModel::recoverInterruptedWork() {
    std::exception_ptr failure;
    try {
        auto recovery = executor_->run(executor_->installer, [library = services_.library](std::stop_token) {
            library->recoverInterruptedWork();
        });
        co_await recovery;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The journal stays for the next attempt; the window still starts and says what failed.
    if (failure) handle(failure);
}

QCoro::Task<bool> HubModel::hasCredential() {
    auto check = executor_->run(executor_->client, [library = services_.library](std::stop_token) {
        return library->client().hasCredential();
    });
    co_return co_await check;
}

QCoro::Task<> HubModel::registerBackgroundService() {
    if (const auto& ensure = services_.ensureBackgroundServiceRegistered) {
        auto registration = executor_->run(executor_->local, [ensure](std::stop_token) { return ensure(); });
        // Registration runs only when a registration callback is configured, but the status file
        // is read in both cases.
        setBackgroundServiceState(co_await registration);
    }
    co_await readStatusFile();
}

QCoro::Task<std::shared_ptr<const Catalog>> HubModel::signedInCatalog() {
    auto fetch = executor_->run(executor_->client, [library = services_.library](std::stop_token stop) {
        // With no credential this returns an empty pointer, which startAsync treats as signed out.
        if (!library->client().hasCredential()) return std::shared_ptr<const Catalog>();
        return std::make_shared<const Catalog>(library->client().catalog(stop));
    });
    co_return co_await fetch;
}

QCoro::Task<> HubModel::startAsync() {
    sequence_.check();
    if (started_ || !services_.library) co_return;
    // started_ is set before the first await, so a second start during this one's awaits returns
    // at once.
    started_ = true;
    // The start's work goes out at once, each part on its own worker: the recovery of interrupted work (the
    // first installation scan queues behind it on the installer's worker), the agent's registration, the hub
    // check, and the credential read with the catalogue request.
    auto recovery = recoverInterruptedWork();
    auto registration = registerBackgroundService();
    auto hubCheck = checkHubUpdateAsync();
    // The sign-out count is read before the fetch; showCatalog compares against it and drops a
    // catalogue fetched across a sign-out.
    const auto signOuts = signOuts_;
    auto catalog = signedInCatalog();
    std::exception_ptr failure;
    try {
        // Awaited on its own line: GCC 12 mishandles a temporary of a conditional that holds a co_await.
        auto fetched = co_await catalog;
        setPhase(fetched ? Phase::loading() : Phase::signedOut());
        bool shown = false;
        // shown stays false when a sign-out came during the fetch or scan, so the phase is neither
        // set to ready nor followed by automatic updates.
        if (fetched) shown = co_await showCatalog(std::move(fetched), signOuts);
        if (shown) {
            setPhase(Phase::ready());
            co_await installOfferedUpdates();
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        handle(failure);
        // A failure after the phase has left loading (for instance signed out or ready) keeps that
        // phase and is only reported.
        if (phase_.is(Phase::Kind::loading)) setPhase(Phase::blocked(couldNotLoadMessage));
    }
    // The parallel parts are awaited only after the catalogue, so they never delay it; the status
    // file is then read again after registration.
    co_await recovery;
    co_await registration;
    co_await hubCheck;
    co_await readStatusFile();
}

QCoro::Task<> HubModel::refreshAsync(bool autoUpdateInstalled) {
    sequence_.check();
    if (!services_.library) co_return;
    const bool loaded = co_await loadCatalog();
    if (!loaded) co_return;
    setPhase(Phase::ready());
    if (autoUpdateInstalled) co_await installOfferedUpdates();
}

QCoro::Task<bool> HubModel::loadCatalog() {
    const auto signOuts = signOuts_;
    auto fetch = executor_->run(executor_->client, [library = services_.library](std::stop_token stop) {
        // Unlike signedInCatalog, this does not check for a credential first; a failed fetch
        // propagates to the caller.
        return std::make_shared<const Catalog>(library->client().catalog(stop));
    });
    auto catalog = co_await fetch;
    co_return co_await showCatalog(std::move(catalog), signOuts);
}

QCoro::Task<bool> HubModel::showCatalog(std::shared_ptr<const Catalog> catalog, std::uint64_t signOuts) {
    // Sign-outs are checked twice, before setting the catalogue and again after the scan, since
    // one can happen during either await.
    if (signOuts_ != signOuts) co_return false;
    setCatalog(catalog);
    // The checking indicator shows only until the first scan succeeds; later refreshes scan
    // without it.
    setCheckingInstallations(!installationStateKnown_);
    std::exception_ptr failure;
    try {
        co_await scanInstallationState(catalog, false);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    setCheckingInstallations(false);
    if (failure) std::rethrow_exception(failure);
    if (signOuts_ != signOuts) co_return false;
    installationStateKnown_ = true;
    co_return true;
}

QCoro::Task<> HubModel::installOfferedUpdates() {
    for (const auto& release : availableUpdates()) {
        // Releases that need a newer hub are skipped, and so is every remaining release while
        // something else keeps the model busy.
        if (needsNewerHub(release, currentHubVersion_) || busy()) continue;
        std::exception_ptr failure;
        try {
            // reportErrors is false, so performInstallAsync neither reports nor prepares while a
            // DAW runs; the failure is classified below instead.
            co_await performInstallAsync(release, false);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (!failure || isCancellation(failure)) continue;
        // A running host postpones the update to the next refresh, quietly.
        if (isHalvexError(failure, HalvexError::Case::dawIsRunning)) continue;
        // Other errors show their message and the loop moves on; only an unauthorized failure is
        // reported and stops the loop by rethrowing.
        if (!isUnauthorized(failure)) {
            setErrorMessage(userFacingMessage(failure));
            continue;
        }
        handle(failure);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> HubModel::scanInstallationState(std::shared_ptr<const Catalog> catalog, bool finishPending) {
    auto scanning = executor_->run(executor_->installer,
                                   [library = services_.library, catalog, finishPending](std::stop_token) {
                                       return library->scan(*catalog, finishPending);
                                   });
    auto states = co_await scanning;
    // States are applied only if no newer catalogue was set during the scan, so a late scan cannot
    // overwrite states for the current one.
    if (catalog_ == catalog) setProductStates(std::move(states));
}

QCoro::Task<> HubModel::reloadInstallationStateAsync() {
    sequence_.check();
    // The service state is refreshed even when the scan below is skipped.
    if (const auto& current = services_.backgroundServiceState) {
        auto stateCheck = executor_->run(executor_->local, [current](std::stop_token) { return current(); });
        setBackgroundServiceState(co_await stateCheck);
    }
    // A scan still running (a slow disk) is not queued a second time.
    if (busy() || scanning_ || !services_.library || !catalog_) co_return;
    scanning_ = true;
    std::exception_ptr failure;
    try {
        co_await scanInstallationState(catalog_, true);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // scanning_ is cleared on both paths before the failure is handled.
    scanning_ = false;
    if (failure) {
        handle(failure);
        co_return;
    }
    // catalog_ is read again after the await, so the state is marked known only if a catalogue is
    // still set.
    installationStateKnown_ = catalog_ != nullptr;
    co_await readStatusFile();
}

QCoro::Task<> HubModel::refreshAllAsync() {
    sequence_.check();
    if (busy() || checkingHubUpdate_ || refreshingCatalog_) co_return;
    setRefreshingCatalog(true);
    // The hub check starts first and runs alongside the credential read and refresh; awaiting it
    // last keeps refreshingCatalog_ true until both finish.
    auto hubCheck = checkHubUpdateAsync();
    bool signedIn = false;
    if (services_.library) {
        try {
            signedIn = co_await hasCredential();
        } catch (const std::exception&) {
            // An unreadable credential store counts as signed out here; the sign-in reports it.
        }
    }
    if (signedIn) {
        std::exception_ptr failure;
        try {
            // Automatic updates are off here; the refresh only reloads the catalogue and scans.
            co_await refreshAsync(false);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) handle(failure);
    }
    co_await hubCheck;
    setRefreshingCatalog(false);
}

QCoro::Task<> HubModel::checkHubUpdateAsync() {
    sequence_.check();
    if (!services_.library || checkingHubUpdate_ || installingHubUpdate_) co_return;
    setCheckingHubUpdate(true);
    try {
        auto check = executor_->run(executor_->updater, [library = services_.library](std::stop_token stop) {
            return library->hubUpdater().availableRelease(stop);
        });
        auto release = co_await check;
        setHubRelease(std::move(release));
        setHubUpdateMessage(std::nullopt);
    } catch (const std::exception&) {
        // Any std::exception from the check leaves the last hub release as it was and shows the
        // retry message instead.
        setHubUpdateMessage(hubCheckFailedMessage);
    }
    setCheckingHubUpdate(false);
}

// Each of these entry points only hands its coroutine to launch; the guards and error handling
// live in the async versions.
void HubModel::start() {
    launch(startAsync());
}
void HubModel::refresh(bool autoUpdateInstalled) {
    launch(refreshAsync(autoUpdateInstalled));
}
void HubModel::reloadInstallationState() {
    launch(reloadInstallationStateAsync());
}
void HubModel::refreshAll() {
    launch(refreshAllAsync());
}
void HubModel::checkHubUpdate() {
    launch(checkHubUpdateAsync());
}

void HubModel::ensureBackgroundService() {
    sequence_.check();
    const auto& ensure = services_.ensureBackgroundServiceRegistered;
    if (!ensure) return;
    // The model, executor and callback are coroutine parameters rather than lambda captures, so
    // they are copied into the coroutine frame and outlive the temporary lambda; unlike
    // registerBackgroundService, this does not read the status file afterwards.
    launch([](HubModel* model, ModelExecutor* executor,
              std::function<BackgroundServiceController::State()> ensure) -> QCoro::Task<> {
        auto registration = executor->run(executor->local, [ensure](std::stop_token) { return ensure(); });
        model->setBackgroundServiceState(co_await registration);
    }(this, executor_.get(), ensure));
}

}  // namespace halvex::app
