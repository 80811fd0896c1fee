// HubModel: plugin installations, Update All, and cancelling a download.

#include "app/model/hub_model.h"
#include "app/model/model_errors.h"
#include "app/model/model_executor.h"

namespace halvex::app {

namespace {

// Progress reaches the main thread at most this often while bytes arrive.
constexpr auto progressInterval = std::chrono::milliseconds(100);

}  // namespace

// Every path after the checks ends the installation: both success and failure pass through
// endInstallation before the outcome is published or the failure is rethrown. When
// prepareWhileDAWRunning is unset it follows reportErrors, so an interactive install prepares
// while a DAW runs and a quiet one does not.
QCoro::Task<PluginInstaller::InstallResult> HubModel::performInstallAsync(
    Release release, bool reportErrors, std::optional<bool> prepareWhileDAWRunning) {
    sequence_.check();
    // With no library service this throws before any phase, counter or progress state is touched,
    // so nothing needs undoing.
    if (!services_.library) throw HalvexError::invalidResponse();
    const auto* owner = product(release.productID);
    // owner is only dereferenced at the runInstallation call, which is reached only once this
    // check has returned without throwing.
    co_await requireInstallable(release, owner, reportErrors);
    // The state set here (phase, stop source, progress entry, cancel flag) is undone by
    // endInstallation on both the success and failure paths.
    beginInstallation(release);
    std::optional<InstallOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await runInstallation(release, *owner, prepareWhileDAWRunning.value_or(reportErrors));
    } catch (const std::exception&) {
        // The failure is kept rather than rethrown here so that endInstallation still runs before
        // it leaves the coroutine.
        failure = std::current_exception();
    }
    endInstallation(release.productID);
    if (failure) {
        setPhase(Phase::ready());
        // A download the user cancelled is no error to show.
        if (reportErrors && !(userCancelledInstall_ && isCancellation(failure))) handle(failure);
        // The failure is rethrown even when it was not reported, so callers such as
        // installOfferedUpdates can still classify it themselves.
        std::rethrow_exception(failure);
    }
    publishInstallation(release, *outcome, reportErrors);
    co_return outcome->result;
}

QCoro::Task<> HubModel::requireInstallable(const Release& release, const Product* owner, bool reportErrors) {
    std::exception_ptr refusal;
    try {
        // Only HalvexError refusals are caught; any other exception leaves without the hub check
        // or reporting.
        app::requireInstallable(owner, stateOf(products_, release.productID), release, currentHubVersion_);
    } catch (const HalvexError&) {
        refusal = std::current_exception();
    }
    if (!refusal) co_return;
    // The hub this release needs may be out already: the window then offers it.
    if (needsNewerHub(release, currentHubVersion_)) co_await checkHubUpdateAsync();
    if (reportErrors) handle(refusal);
    std::rethrow_exception(refusal);
}

void HubModel::beginInstallation(const Release& release) {
    setPhase(Phase::updating(release.productID));
    // The new counter value, read by runInstallation's progress callback, tags this installation
    // so showProgress can drop reports from an earlier one.
    ++installations_;
    // A fresh stop source for each installation; cancelInstall and the worker's stop token both
    // refer to this one until it is reset.
    installStop_.emplace();
    userCancelledInstall_ = false;
    // installProgress_ is copied, changed and passed to setInstallProgress, so every change goes
    // through the setter rather than editing the member in place.
    auto progress = installProgress_;
    progress[release.productID] =
        InstallActivity{{PluginInstaller::Progress::Step::downloading, 0, release.sizeBytes}, 0};
    setInstallProgress(std::move(progress));
}

QCoro::Task<HubModel::InstallOutcome> HubModel::runInstallation(const Release& release, const Product& owner,
                                                                bool prepare) {
    // Runs on the installer's worker: hands the reports the throttle passes to the main thread.
    auto onProgress = [this, installation = installations_, productID = release.productID,
                       executor = executor_.get(), throttle = InstallProgressThrottle(progressInterval)](
                          const PluginInstaller::Progress& update) mutable {
        if (const auto activity = throttle.pass(update, std::chrono::steady_clock::now())) {
            executor->postToMain([this, installation, productID, activity = *activity] {
                showProgress(installation, productID, activity);
            });
        }
    };
    // The worker gets a token from installStop_, so cancelInstall's request_stop reaches
    // library->install through that token.
    auto installation = executor_->run(
        executor_->installer,
        [library = services_.library, catalog = catalog_, release, owner, prepare,
         onProgress](std::stop_token stop) {
            auto result = library->install(*catalog, owner, release, true, prepare, stop, onProgress);
            // The scan after the install supplies the product state that publishInstallation later
            // stores.
            return InstallOutcome{std::move(result), library->scan(*catalog, owner)};
        },
        installStop_->get_token());
    co_return co_await installation;
}

void HubModel::endInstallation(const std::string& productID) {
    // Resetting the stop source makes cancelInstall a no-op and makes showProgress drop any
    // progress report still queued for this installation.
    installStop_.reset();
    auto progress = installProgress_;
    progress.erase(productID);
    setInstallProgress(std::move(progress));
}

void HubModel::publishInstallation(const Release& release, const InstallOutcome& outcome, bool reportErrors) {
    setProductState(release.productID, outcome.state);
    // The staged-update notice is shown only for interactive installs; quiet ones just store the
    // new state.
    if (reportErrors && outcome.result.kind == PluginInstaller::InstallResult::Kind::pendingRestart)
        setNoticeMessage(stagedUpdateNotice(release, outcome.result.runningHosts));
    setPhase(Phase::ready());
}

void HubModel::showProgress(std::uint64_t installation, const std::string& productID,
                            InstallActivity activity) {
    // Reports of an installation that has ended arrive too late to show.
    if (installation != installations_ || !installStop_ || !installProgress_.contains(productID)) return;
    // The activity replaces the product's entry only after all three guards above pass.
    auto progress = installProgress_;
    progress[productID] = activity;
    setInstallProgress(std::move(progress));
}

QCoro::Task<> HubModel::updateAllAsync() {
    sequence_.check();
    // The call returns without doing anything while another install, a hub check or a catalogue
    // refresh is running, so two runs never share installStop_.
    if (!services_.library || busy() || checkingHubUpdate_ || refreshingCatalog_) co_return;
    const auto updates = availableUpdates();
    if (updates.empty()) co_return;
    setUpdatingAll(true);
    const auto installation = beginUpdateAll(updates);
    std::optional<UpdateAllReport> report;
    std::exception_ptr failure;
    try {
        report = co_await runUpdateAll(updates, installation);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // This cleanup runs on both paths: it clears every product's progress entry and sets the phase
    // to ready, whatever settleUpdate has already removed.
    installStop_.reset();
    auto progress = installProgress_;
    for (const auto& release : updates) progress.erase(release.productID);
    setInstallProgress(std::move(progress));
    setPhase(Phase::ready());
    if (failure) {
        setUpdatingAll(false);
        std::rethrow_exception(failure);
    }
    // The hub a refused release needs may be out already: the window then offers it.
    const auto needsHub =
        std::any_of(report->outcomes.begin(), report->outcomes.end(), [this](const UpdateOutcome& outcome) {
            return outcome.failed() && needsNewerHub(outcome.release, currentHubVersion_);
        });
    if (needsHub) co_await checkHubUpdateAsync();
    // A signed-out rejection is reported through handle, but the summary below is still shown.
    if (const auto rejected = report->signedOut()) handle(rejected);
    summarizeUpdateAll(*report);
    setUpdatingAll(false);
}

std::uint64_t HubModel::beginUpdateAll(const std::vector<Release>& updates) {
    std::vector<std::string> products;
    auto progress = installProgress_;
    for (const auto& release : updates) {
        products.push_back(release.productID);
        progress[release.productID] =
            InstallActivity{{PluginInstaller::Progress::Step::downloading, 0, release.sizeBytes}, 0};
    }
    setPhase(Phase::updating(std::move(products)));
    installStop_.emplace();
    userCancelledInstall_ = false;
    setInstallProgress(std::move(progress));
    // The pre-increment returns the value installations_ now holds, which settleUpdate and
    // showProgress compare against until another run begins.
    return ++installations_;
}

QCoro::Task<UpdateAllReport> HubModel::runUpdateAll(std::vector<Release> updates,
                                                    std::uint64_t installation) {
    // One throttle per product, each used only by the thread reporting that product's progress; the map
    // itself never changes while the run reads it.
    auto throttles = std::make_shared<std::map<std::string, InstallProgressThrottle>>();
    for (const auto& release : updates)
        throttles->emplace(release.productID, InstallProgressThrottle(progressInterval));
    LibraryService::UpdateAllObserver observer;
    observer.progress = [this, installation, throttles, executor = executor_.get()](
                            const Release& release, const PluginInstaller::Progress& update) {
        const auto activity = throttles->at(release.productID).pass(update, std::chrono::steady_clock::now());
        if (!activity) return;
        executor->postToMain([this, installation, productID = release.productID, activity = *activity] {
            showProgress(installation, productID, activity);
        });
    };
    observer.settled = [this, installation, executor = executor_.get()](const UpdateOutcome& outcome) {
        // Outcomes are posted to the main thread so product states and the phase change only
        // there.
        executor->postToMain([this, installation, outcome] { settleUpdate(installation, outcome); });
    };
    auto run = executor_->run(
        executor_->installer,
        [library = services_.library, catalog = catalog_, updates, observer](std::stop_token stop) {
            return library->updateAll(*catalog, updates, true, true, stop, observer);
        },
        installStop_->get_token());
    co_return co_await run;
}

void HubModel::settleUpdate(std::uint64_t installation, const UpdateOutcome& outcome) {
    // Outcomes of a run that has ended arrive too late to show.
    if (installation != installations_ || !installStop_) return;
    const auto& productID = outcome.release.productID;
    setProductState(productID, outcome.state);
    auto progress = installProgress_;
    progress.erase(productID);
    setInstallProgress(std::move(progress));
    // The phase shrinks one product at a time: updating {A, B} becomes updating {B} when A
    // settles, then ready when B settles.
    if (phase_.is(Phase::Kind::updating)) {
        auto products = phase_.updatingProducts();
        std::erase(products, productID);
        setPhase(products.empty() ? Phase::ready() : Phase::updating(std::move(products)));
    }
}

void HubModel::summarizeUpdateAll(const UpdateAllReport& report) {
    auto summary = report.summary();
    const auto failures = report.failures();
    // Example: with no failures, the summary becomes a notice and any old error is cleared; with
    // two failures, they are appended on their own lines and the whole text becomes the error,
    // clearing the notice.
    if (failures.empty()) {
        setErrorMessage(std::nullopt);
        setNoticeMessage(std::move(summary));
        return;
    }
    for (const auto& line : failures) summary += "\n" + line;
    setNoticeMessage(std::nullopt);
    setErrorMessage(std::move(summary));
}

void HubModel::performInstall(const QString& releaseID) {
    sequence_.check();
    const auto* release = catalogRelease(releaseID.toStdString());
    // An unknown release ID is ignored silently.
    if (release == nullptr) return;
    // The wrapper turns the result-bearing task into a Task<> for launch; it is passed as a
    // parameter so it lives in the coroutine frame, and the result is discarded.
    launch([](QCoro::Task<PluginInstaller::InstallResult> install) -> QCoro::Task<> {
        co_await install;
    }(performInstallAsync(*release, true)));
}

void HubModel::updateAll() {
    launch(updateAllAsync());
}

void HubModel::cancelInstall() {
    sequence_.check();
    if (!installStop_) return;
    // The flag is set before the stop request, so when the cancellation failure reaches
    // performInstallAsync it is recognised as the user's and not reported.
    userCancelledInstall_ = true;
    installStop_->request_stop();
}

}  // namespace halvex::app
