/*
 * Builds one set of core objects (configuration, API client, signature verifier, plugin installer,
 * hub updater) from an environment whose unset parts get defaults, and offers product operations
 * over them. scan derives each product's state from the installer and the catalogue; install and
 * updateAll check that state for installability before handing work to the installer. updateAll
 * admits or refuses every release up front, runs the admitted ones as one installer batch, and
 * reports the outcomes in their original order, no longer telling the observer once an
 * unauthorized outcome has been told.
 */
#include "app/library/library_service.h"

#include <algorithm>

#include "app/process_mode.h"
#include "core/foundation/bundle.h"
#include "platform/process_environment.h"

namespace halvex::app {

namespace {

// Fills in only the members left empty, so a test can replace any one of them; all defaults are
// functions called later, except hubVersion, which is read from the main bundle now and becomes
// "0.0.0" when that string is absent.
LibraryService::Environment withDefaults(LibraryService::Environment environment) {
    if (!environment.configuration) {
        environment.configuration = [] {
            return HalvexConfiguration::bundled(Bundle::main(), platform::currentEnvironment());
        };
    }
    if (!environment.keychain) environment.keychain = [] { return KeychainStore("com.halvex.hub"); };
    if (!environment.pluginFolders)
        environment.pluginFolders = [] { return PluginInstaller::Folders::standard(); };
    if (!environment.hubOptions) {
        environment.hubOptions = [] {
            HubUpdater::Options options;
            options.modeArguments = modeArguments();
            return options;
        };
    }
    if (!environment.hubVersion) {
        environment.hubVersion = Bundle::main().infoString("CFBundleShortVersionString").value_or("0.0.0");
    }
    return environment;
}

std::unique_ptr<PluginInstaller> makeInstaller(const HalvexConfiguration& configuration,
                                               const LibraryService::Environment& environment) {
    auto installer = std::make_unique<PluginInstaller>(configuration, environment.pluginFolders());
    // Each setter is called only when the environment supplies its value; otherwise the installer
    // keeps whatever it starts with.
    if (environment.audioApplications) installer->setAudioApplications(environment.audioApplications);
    if (environment.elevationRunner) installer->setElevationRunner(*environment.elevationRunner);
    return installer;
}

}  // namespace

LibraryService::LibraryService(Environment environment)
    : LibraryService(withDefaults(std::move(environment)), nullptr) {}

LibraryService::LibraryService(Environment environment, std::nullptr_t)
    : configuration_(environment.configuration()),
      client_(configuration_, environment.keychain(), environment.timeouts.value_or(APIClient::Timeouts{})),
      verifier_(SignedMetadataVerifier::fromPEM(configuration_.releasePublicKeyPEM)),
      installer_(makeInstaller(configuration_, environment)),
      hubUpdater_(std::make_unique<HubUpdater>(
          configuration_, client_, SignedMetadataVerifier::fromPEM(configuration_.releasePublicKeyPEM),
          environment.hubOptions())),
      hubVersion_(*environment.hubVersion) {}

bool LibraryService::recoverInterruptedWork() {
    // Both recoveries run even when the plugin one returns false, because each result is stored
    // before they are combined; the result is true only when both are.
    const bool plugins = installer_->recoverInterruptedWork();
    const bool hub = hubUpdater_->recoverInterruptedWork();
    return plugins && hub;
}

std::map<std::string, std::string> LibraryService::pendingVersions() const {
    try {
        return installer_->pendingVersions(verifier_);
    } catch (const std::exception&) {
        // An unreadable pending folder counts as nothing staged; the installer skips it the same way, and
        // the agent's staged loop reports it.
        return {};
    }
}

ProductStates LibraryService::scan(const Catalog& catalog, bool finishPendingFirst) {
    // Runs before holds and pending versions are read, so updates that finish here already show as
    // installed and no longer as pending.
    if (finishPendingFirst) {
        try {
            installer_->finishPendingUpdates(verifier_, hubVersion_);
        } catch (const std::exception&) {
            // A staged update that cannot finish stays staged; the next scan tries again.
        }
    }
    // Holds and pending versions are read once and shared by every product's scan.
    const auto holds = installer_->holds();
    const auto pending = pendingVersions();
    ProductStates states;
    for (const auto& product : catalog.products)
        states[product.productID] = scan(catalog, product, holds, pending);
    return states;
}

ProductState LibraryService::scan(const Catalog& catalog, const Product& product) const {
    return scan(catalog, product, installer_->holds(), pendingVersions());
}

ProductState LibraryService::scan(const Catalog& catalog, const Product& product, const ProductHolds& holds,
                                  const std::map<std::string, std::string>& pending) const {
    ProductState state;
    state.installedVersion = installer_->installedVersion(product.bundleID);
    state.installedChannel = installer_->installedChannel(product.bundleID, verifier_);
    const auto update = catalog.updateRelease(product, state.installedVersion, state.installedChannel);
    // Incomplete only when the catalogue's update release has the installed version and the
    // installer reports it as not complete.
    state.incomplete =
        update && state.installedVersion == update->version && !installer_->isComplete(*update);
    if (const auto staged = pending.find(product.productID); staged != pending.end())
        state.pendingVersion = staged->second;
    // A hold whose record cannot be read still holds, at the installed version as far as anyone can tell.
    if (holds.isHeld(product.productID))
        state.heldVersion =
            holds.heldVersion(product.productID).value_or(state.installedVersion.value_or(""));
    state.revertVersion = installer_->revertibleVersion(product);
    // Delivery is looked up only for an installed product; otherwise it keeps its default.
    if (state.installedVersion) state.delivery = installer_->lastDelivery(product.bundleID);
    return state;
}

PluginInstaller::InstallResult LibraryService::install(const Catalog& catalog, const Product& product,
                                                       const Release& release,
                                                       bool allowDirectoryAuthorization,
                                                       bool prepareWhileDAWRunning, std::stop_token stop,
                                                       const PluginInstaller::ProgressHandler& progress) {
    // Rescans this product right before installing, so the check sees its current state rather
    // than one the caller read earlier.
    requireInstallable(&product, scan(catalog, product), release, hubVersion_);
    return installer_->downloadAndInstall(release, client_, verifier_, allowDirectoryAuthorization,
                                          prepareWhileDAWRunning, std::move(stop), progress);
}

UpdateAllReport LibraryService::updateAll(const Catalog& catalog, const std::vector<Release>& updates,
                                          bool allowDirectoryAuthorization, bool prepareWhileDAWRunning,
                                          std::stop_token stop, const UpdateAllObserver& observer) {
    // Null for a release whose product is not in the catalogue; requireInstallable then receives
    // that null.
    const auto productOf = [&](const Release& release) -> const Product* {
        const auto found =
            std::find_if(catalog.products.begin(), catalog.products.end(),
                         [&](const Product& product) { return product.productID == release.productID; });
        return found == catalog.products.end() ? nullptr : &*found;
    };
    const auto stateAfter = [&](const Release& release) {
        const auto* product = productOf(release);
        return product ? scan(catalog, *product) : ProductState{};
    };

    UpdateAllReport report;
    std::vector<Release> admitted;
    std::vector<std::size_t> positions;  // of the admitted releases among `updates`
    for (const auto& release : updates) {
        // Every release gets an outcome in input order, refused or not; only admitted ones go to
        // the installer, and positions maps a batch index back to its outcome: for updates A, B, C
        // with B refused, admitted is A, C and positions is 0, 2.
        UpdateOutcome outcome{release, std::nullopt, nullptr, stateAfter(release)};
        try {
            requireInstallable(productOf(release), outcome.state, release, hubVersion_);
            positions.push_back(report.outcomes.size());
            admitted.push_back(release);
        } catch (const HalvexError&) {
            outcome.error = std::current_exception();
        }
        report.outcomes.push_back(std::move(outcome));
    }

    // Outcomes are told in order: a refused release once every release before it has settled.
    std::size_t told = 0;
    bool ended = false;
    // Moves told up to end; after an unauthorized outcome, later outcomes are still passed over
    // but no longer given to the observer.
    const auto tellUpTo = [&](std::size_t end) {
        for (; told < end; ++told) {
            if (!ended && observer.settled) observer.settled(report.outcomes[told]);
            if (report.outcomes[told].unauthorized()) ended = true;
        }
    };
    PluginInstaller::BatchObserver batch;
    if (observer.progress) {
        batch.progress = [&](std::size_t index, const PluginInstaller::Progress& progress) {
            observer.progress(admitted[index], progress);
        };
    }
    // When batch item 1 (C, at position 2) settles, outcomes 0 to 2 are told, including the
    // refused B; the return value is false once an unauthorized outcome has been passed.
    batch.settled = [&](std::size_t index, const PluginInstaller::BatchOutcome& settled) {
        auto& outcome = report.outcomes[positions[index]];
        outcome.result = settled.result;
        outcome.error = settled.error;
        outcome.state = stateAfter(outcome.release);
        tellUpTo(positions[index] + 1);
        return !ended;
    };
    const auto outcomes = installer_->downloadAndInstallAll(
        admitted, client_, verifier_, allowDirectoryAuthorization, prepareWhileDAWRunning, stop, batch);
    // What the batch returned without telling (after the run ended) settled all the same.
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
        auto& outcome = report.outcomes[positions[index]];
        // Outcomes already told were filled in by the settled callback and are left unchanged.
        if (positions[index] < told) continue;
        outcome.result = outcomes[index].result;
        outcome.error = outcomes[index].error;
        outcome.state = stateAfter(outcome.release);
    }
    // Tells whatever remains, such as refused releases after the last admitted one, or every
    // release when none was admitted.
    tellUpTo(report.outcomes.size());
    // Cancellation is taken from the token after the run, not from the outcomes.
    report.cancelled = stop.stop_requested();
    return report;
}

Release LibraryService::revert(const Product& product, bool allowDirectoryAuthorization) {
    return installer_->revert(product, verifier_, allowDirectoryAuthorization);
}

std::string LibraryService::hold(const Product& product) {
    return installer_->hold(product);
}

bool LibraryService::releaseHold(const Product& product) {
    // Returns false without calling the installer when the product has no hold, so a second
    // release of the same hold just returns false.
    if (!installer_->holds().isHeld(product.productID)) return false;
    installer_->releaseHold(product);
    return true;
}

void LibraryService::uninstall(const Product& product) {
    installer_->uninstall(product);
}

}  // namespace halvex::app
