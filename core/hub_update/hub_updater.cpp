/*
 * Updates the hub application in place after checking its signed release metadata and the bundle's
 * identity, version, code seal and architectures. prepare() checks the release and builds
 * Update.app in a private folder named by a random ticket, either by applying a delta to the
 * running bundle or by expanding the full image, and writes release.json last. installPrepared()
 * then takes the update lock, finishes interrupted work, re-verifies the prepared folder and swaps
 * the new bundle in through a transaction journal, keeping a rollback copy and a zipped rollback
 * archive. checkAndInstallIfAvailable() chains these steps and discards the ticket folder however
 * the install ends.
 */
#include "core/hub_update/hub_updater.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/foundation/bundle.h"
#include "core/foundation/halvex_error.h"
#include "core/foundation/operation_cancelled.h"
#include "core/foundation/semantic_version.h"
#include "core/install/installer_log.h"
#include "core/install/plugin_installer.h"
#include "core/install/recovery_folders.h"
#include "core/install/rollback_archive.h"
#include "core/install/transaction_journal.h"
#include "core/install/update_lock.h"
#include "core/trust/bundle_architecture_verifier.h"
#include "core/trust/plugin_bundle_info.h"
#include "platform/bundle_seal.h"
#include "platform/delta_archive.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "platform/process_list.h"
#include "platform/running_bundle.h"
#include "platform/sha256.h"
#include "platform/system_info.h"
#include "platform/work_names.h"
#include "platform/zip_archive.h"

namespace halvex {

namespace {

constexpr const char* hubIdentifier = "com.halvex.hub";
// Upper bound on the bytes read back from a prepared release.json.
constexpr std::size_t maximumReleaseRecordBytes = 1024 * 1024;
// A hub image holds one application; far fewer entries and bytes than a plugin archive may.
constexpr platform::ExpansionLimits imageLimits{50'000, 4ULL * 1024 * 1024 * 1024};

// Normalizes the path and drops a trailing separator so both sides of a folder comparison have the
// same shape: "/Applications/" normalizes to a path with an empty file name and becomes
// "/Applications".
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// The expanded image, removed ("detached") on every way out.
class MountedImage {
  public:
    MountedImage(const std::filesystem::path& image, const std::filesystem::path& folder)
        : point_(folder / (".image-" + platform::randomUUID())) {
        try {
            platform::expandZip(image, point_.path(), imageLimits);
        } catch (const std::exception&) {
            // Every expansion failure, including exceeded limits, is reported as one
            // invalid-package error.
            throw HalvexError::invalidPackage("The Hub disk image could not be mounted.");
        }
    }

    const std::filesystem::path& point() const { return point_.path(); }

  private:
    platform::ScopedFolder point_;
};

// The one application at the top of an expanded image or a built release.
std::filesystem::path onlyApplication(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> applications;
    for (const auto& name : platform::directoryEntries(folder)) {
        const auto path = folder / name;
        // Hidden entries are skipped, so a dot-named working folder beside the application does
        // not count; zero or several .app entries both fail.
        if (!name.starts_with(".") && path.extension() == ".app") applications.push_back(path);
    }
    if (applications.size() != 1) {
        throw HalvexError::invalidPackage("A HUB update must contain exactly one application.");
    }
    return applications.front();
}

}  // namespace

// Returns false to make prepare() fall back to the full image in three cases: no delta starts at
// the current version, the delta yields no location for this release, or applying it fails for any
// reason other than cancellation. In the last case its partial files are removed and the reason is
// logged.
bool HubUpdater::prepareFromDelta(const HubRelease& release, const Manifest& manifest,
                                  const std::filesystem::path& directory, std::stop_token stop) const {
    const auto delta = std::find_if(
        manifest.deltas.begin(), manifest.deltas.end(),
        [&](const ManifestDelta& candidate) { return candidate.fromVersion == currentVersion_; });
    if (delta == manifest.deltas.end()) return false;
    const auto source = delta->location(release.downloadURL);
    if (!source) return false;
    const InstallerLog log(applicationSupport_);
    const auto deltaFile = directory / "update.hvxdelta";
    try {
        // The running bundle is the delta's base: it must still be the sealed hub of the version the delta
        // was made from. The name it is installed under is the one the delta names.
        verifyApplication(applicationURL_, currentVersion_, std::nullopt);
        const auto digest = client_.downloadHashing(*source, delta->sizeBytes, deltaFile, false, stop);
        // The digest is computed while downloading, so a mismatched file is rejected before any of
        // it is applied.
        if (digest != delta->sha256) throw HalvexError::hashMismatch();
        const platform::ScopedFolder built(directory / (".built-" + platform::randomUUID()));
        // The delta can refer to only one base item, the running bundle by its file name; any
        // other name resolves to nothing.
        const auto resolve = [&](const std::string& name) -> std::optional<std::filesystem::path> {
            if (name != applicationURL_.filename().string()) return std::nullopt;
            return applicationURL_;
        };
        platform::applyDelta(deltaFile, resolve, built.path(), {}, stop);
        const auto application = onlyApplication(built.path());
        // The built application is checked against the new version and the manifest's
        // architectures before it takes the name Update.app.
        verifyApplication(application, release.version, manifest.architectures);
        platform::renamePath(application, directory / "Update.app");
        platform::removeTree(deltaFile);
        return true;
    } catch (const platform::DeltaCancelled&) {
        throw OperationCancelled();
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // A failure that arrives after a stop request is reported as cancellation instead of
        // triggering the full download.
        if (stop.stop_requested()) throw OperationCancelled();
        platform::removeTreeQuietly(deltaFile);
        platform::removeTreeQuietly(directory / "Update.app");
        log.append("HALVEX HUB " + release.version + ": the delta from " + currentVersion_ +
                   " could not be used; downloading the full image instead: " + error.what());
        return false;
    }
}

// Every option left unset gets a default. The folder is the standard installer data folder, and
// the bundle is the running bundle or, without one, the executable's parent folder. The version is
// that bundle's version string, or "0.0.0" when it has none, which makes any release newer.
HubUpdater::HubUpdater(HalvexConfiguration configuration, APIClient client, SignedMetadataVerifier verifier,
                       Options options)
    : configuration_(std::move(configuration)),
      client_(std::move(client)),
      verifier_(std::move(verifier)),
      applicationSupport_(options.applicationSupport.value_or(platform::standardFolders().installerData)),
      applicationURL_(options.applicationURL.value_or(
          platform::runningBundlePath().value_or(platform::runningExecutablePath().parent_path()))),
      currentVersion_(options.currentVersion.value_or(
          Bundle::atPath(applicationURL_).infoString("CFBundleShortVersionString").value_or("0.0.0"))),
      applicationsFolder_(std::move(options.applicationsFolder)),
      modeArguments_(std::move(options.modeArguments)),
      isHubUIRunning_(std::move(options.isHubUIRunning)),
      afterReplace_(std::move(options.afterReplace)) {}

bool HubUpdater::isInApplicationsFolder() const {
    // Both paths are standardized, so "/Applications/" and "/Applications" compare equal; a bundle
    // without the .app extension never counts.
    return applicationURL_.extension() == ".app" &&
           standardized(applicationURL_).parent_path() == standardized(applicationsFolder_);
}

void HubUpdater::validateDestination() const {
    if (!isInApplicationsFolder())
        throw HalvexError::invalidPackage("Move HALVEX HUB to Applications before updating it.");
}

Manifest HubUpdater::verify(const HubRelease& release, const SignedMetadataVerifier& verifier) {
    // The manifest is decoded only from what the verifier returns, and the product and bundle IDs
    // are pinned to the hub's, so a manifest signed for another product is refused.
    const auto manifest = json::decodeRecord<Manifest>(verifier.verifyReleaseManifest(release.manifest));
    const bool matches = manifest.describes(release) && manifest.productID == "halvex-hub" &&
                         manifest.bundleID == hubIdentifier;
    if (!matches) throw HalvexError::invalidPackage("The signed Hub metadata does not match the release.");
    return manifest;
}

bool HubUpdater::isValidTicket(const std::string& ticket) {
    // A ticket must be 36 characters, with hyphens at indices 8, 13, 18 and 23 and uppercase hex
    // digits elsewhere. Lowercase hex fails, and no accepted ticket can contain a slash or a dot,
    // so it always names a single folder under HubUpdates.
    if (ticket.size() != 36) return false;
    for (std::size_t index = 0; index < ticket.size(); ++index) {
        const char c = ticket[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::filesystem::path HubUpdater::preparedDirectory(const std::string& ticket) const {
    if (!isValidTicket(ticket)) throw HalvexError::invalidPackage("Invalid HUB update request.");
    return applicationSupport_ / "HubUpdates" / ticket;
}

void HubUpdater::verifyApplication(const std::filesystem::path& bundle, const std::string& version,
                                   const std::optional<std::vector<std::string>>& architectures) const {
    // The identity and version come from the bundle's own metadata and must match exactly before
    // the code seal is checked against the configured team and anchors.
    const auto info = PluginBundleInfo::read(bundle);
    if (!info || info->identifier != hubIdentifier || info->version != version) {
        throw HalvexError::invalidPackage("The Hub application identity or version is invalid.");
    }
    const platform::SealRequirement requirement{configuration_.signingTeamID, hubIdentifier,
                                                configuration_.codeSigningAnchorsPEM};
    if (!platform::bundleSatisfies(bundle, requirement)) throw HalvexError::signatureRejected();
    // Architectures are checked only when the caller passes them from the manifest; the running,
    // staged and rollback bundles are checked without them.
    if (architectures) BundleArchitectureVerifier::verify(bundle, *architectures);
}

std::optional<HubRelease> HubUpdater::availableRelease(std::stop_token stop) {
    auto release = client_.latestHubRelease(stop);
    // verify throws on metadata that does not match, so a bad release is an error, while a valid
    // release that is not newer gives nullopt.
    verify(release, verifier_);
    if (!SemanticVersion::isNewer(release.version, currentVersion_)) return std::nullopt;
    return release;
}

std::string HubUpdater::prepare(const HubRelease& release, std::stop_token stop) {
    validateDestination();
    const auto manifest = verify(release, verifier_);
    // The checks run before anything touches disk, in this order: destination, signed metadata,
    // newness, then minimum OS.
    if (!SemanticVersion::isNewer(release.version, currentVersion_)) {
        throw HalvexError::invalidPackage("This HUB update is no longer newer than the installed version.");
    }
    if (minimumSystemVersionExceeds(manifest.minimumOS, platform::systemVersion())) {
        throw HalvexError::invalidPackage("HALVEX HUB " + release.version + " requires macOS " +
                                          manifest.minimumOS + " or later.");
    }
    const auto ticket = platform::randomUUID();
    const auto directory = preparedDirectory(ticket);
    platform::createDirectories(directory.parent_path(), 0700);
    // Until keep() at the end, the WorkItems entry holds the ticket folder; release.json is
    // written just before keep(), last of all.
    platform::WorkItems preparation;  // kept once the ticket is complete
    preparation.add(directory);
    platform::createDirectory(directory, 0700);
    if (!prepareFromDelta(release, manifest, directory, stop)) {
        const auto image = directory / "update.dmg";
        client_.download(release, image, stop);
        // The whole image is hashed against the signed manifest before it is expanded.
        if (platform::sha256HexOfFile(image) != manifest.sha256) throw HalvexError::hashMismatch();
        {
            const MountedImage mounted(image, directory);
            const auto application = onlyApplication(mounted.point());
            verifyApplication(application, release.version, manifest.architectures);
            platform::copyTree(application, directory / "Update.app");
        }
        platform::removeTree(image);
    }
    // Written atomically with mode 0600; validatePrepared reads this record back.
    platform::writeFileAtomically(directory / "release.json", release.encode().dump(), 0600);
    preparation.keep();
    return ticket;
}

void HubUpdater::validatePrepared(const std::string& ticket) const {
    validateDestination();
    const auto directory = preparedDirectory(ticket);
    // The stored record goes through verify() again, so a changed release.json fails, and
    // Update.app is checked again, now with the manifest's architectures.
    const auto release = json::decodeRecord<HubRelease>(
        platform::readFile(directory / "release.json", maximumReleaseRecordBytes));
    const auto manifest = verify(release, verifier_);
    // A release that was installed by other means since preparation makes the ticket fail here.
    if (!SemanticVersion::isNewer(release.version, currentVersion_)) {
        throw HalvexError::invalidPackage("The prepared HUB update is no longer needed.");
    }
    verifyApplication(directory / "Update.app", release.version, manifest.architectures);
}

void HubUpdater::discardPrepared(const std::string& ticket) const {
    // An invalid ticket returns without error, so callers can discard any ticket without checking
    // it first.
    if (!isValidTicket(ticket)) return;
    platform::removeTreeQuietly(preparedDirectory(ticket));
}

void HubUpdater::installPrepared(const std::string& ticket) {
    // The lock is held for the whole call: interrupted work is finished first, then the window
    // check and re-validation run, all under the lock.
    const UpdateLock lock(applicationSupport_);
    recoverUnlocked();
    if (isHubUIRunning())
        throw HalvexError::backgroundService("Close HALVEX HUB before installing its update.");
    validatePrepared(ticket);
    // currentVersion_ is passed as the previous version, and install checks the rollback copy
    // against it.
    install(preparedDirectory(ticket) / "Update.app", currentVersion_);
}

void HubUpdater::install(const std::filesystem::path& newBundle, const std::string& previousVersion) const {
    const auto info = PluginBundleInfo::read(newBundle);
    if (!info) throw HalvexError::invalidPackage("The Hub application metadata is invalid.");
    const auto folder = applicationURL_.parent_path();
    // The staged and rollback copies get hidden names in the application's own folder, so the
    // later swap stays within one folder.
    const auto staged = platform::work::hiddenName(folder, platform::work::hubUpdate, ".app");
    const auto rollback = platform::work::hiddenName(folder, platform::work::hubRollback, ".app");
    platform::WorkItems copies;  // until the journal owns them
    copies.add(staged);
    copies.add(rollback);
    // The copies are written with deferred durability, and both are verified before the journal
    // begins, so a bad copy fails while the installed bundle is still untouched.
    platform::copyTree(newBundle, staged, platform::Durability::deferred);
    verifyApplication(staged, info->version, std::nullopt);
    platform::copyTree(applicationURL_, rollback, platform::Durability::deferred);
    verifyApplication(rollback, previousVersion, std::nullopt);
    // The zipped rollback is written before the swap begins.
    archiveRollback(applicationURL_, previousVersion);

    // The replaced bundle waits under the staged copy's name (where the exchange leaves it); the rollback
    // copy is the journal's scratch. Recovery tells the bundles apart by inode.
    auto transaction =
        TransactionJournal::begin(applicationSupport_, "hub-install",
                                  {{applicationURL_,
                                    staged,
                                    platform::work::hiddenName(folder, platform::work::hubRollback, ".app"),
                                    {rollback}}});
    // From here the journal owns the staged and rollback copies, so the WorkItems must not remove
    // them.
    copies.keep();
    // The callback runs after the swap: afterReplace_ first, then the bundle now at
    // applicationURL_ must carry the new version.
    transaction.swapInAll("The HUB update", [&](std::size_t) {
        if (afterReplace_) afterReplace_(applicationURL_);
        verifyApplication(applicationURL_, info->version, std::nullopt);
    });
}

void HubUpdater::archiveRollback(const std::filesystem::path& bundle, const std::string& version) const {
    // Nothing is archived when the bundle is absent; the archive name embeds the version, so
    // version 2.3.0 ends in "-2.3.0-macOS.zip".
    if (!platform::itemExists(bundle)) return;
    const auto folder = applicationSupport_ / "Rollback" / "Hub";
    platform::createDirectories(folder, 0700);
    writeRollbackArchive(bundle, folder / ("HALVEX-HUB-" + version + "-macOS.zip"));
}

bool HubUpdater::recoverInterruptedWork() const {
    try {
        // Returns false only when the update lock is held elsewhere (updateInProgress); every
        // other error propagates.
        const UpdateLock lock(applicationSupport_);
        recoverUnlocked();
        return true;
    } catch (const HalvexError& error) {
        if (!error.is(HalvexError::Case::updateInProgress)) throw;
        return false;
    }
}

// Expects the caller to hold the UpdateLock. It replays unfinished journals first, then clears
// abandoned temporary files, swap leftovers in the application's folder and hidden leftovers in
// the rollback folder.
void HubUpdater::recoverUnlocked() const {
    TransactionJournal::recoverAll(applicationSupport_,
                                   recoveryScope({applicationSupport_, applicationURL_.parent_path()}));
    removeAbandonedTemporaryFiles(applicationSupport_);
    platform::work::sweep(applicationURL_.parent_path(), platform::work::swapPrefixes);
    platform::work::sweepHidden(applicationSupport_ / "Rollback" / "Hub");
}

bool HubUpdater::isHubUIRunning() const {
    // An injected check, when set, replaces the process scan.
    if (isHubUIRunning_) return isHubUIRunning_();
    return windowProcessRunning(applicationURL_ / "Contents" / "MacOS" / "HalvexHub", modeArguments_);
}

bool HubUpdater::windowProcessRunning(const std::filesystem::path& executable,
                                      const std::vector<std::string>& modeArguments) {
    // Processes name their executables by the resolved path; one that cannot be resolved is compared as is.
    const auto target = [&] {
        try {
            return platform::canonicalPath(executable);
        } catch (const std::system_error&) {
            return executable;
        }
    }();
    const auto self = platform::currentProcessID();
    // The scan covers every process but skips itself, zombies and any process whose executable
    // path differs. A matching process counts as a window only if none of its arguments is one of
    // modeArguments, so a copy started with a mode argument is ignored.
    for (const auto pid : platform::listProcessIDs(std::numeric_limits<std::size_t>::max())) {
        if (pid == self || platform::isZombie(pid) || platform::processExecutable(pid) != target) continue;
        const auto arguments = platform::processArguments(pid);
        const bool modeProcess =
            std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
                return std::find(modeArguments.begin(), modeArguments.end(), argument) != modeArguments.end();
            });
        if (!modeProcess) return true;
    }
    return false;
}

HubUpdater::Result HubUpdater::checkAndInstallIfAvailable(std::stop_token stop) {
    const auto release = client_.latestHubRelease(stop);
    // The release is compared before any verification; prepare() verifies it before anything is
    // downloaded.
    if (!SemanticVersion::isNewer(release.version, currentVersion_)) return {Result::Kind::current, {}};
    // Being outside Applications or having the window open defers the update with a message
    // instead of throwing.
    if (!isInApplicationsFolder()) {
        return {Result::Kind::deferred, "Move HALVEX HUB to Applications to enable automatic HUB updates."};
    }
    if (isHubUIRunning()) {
        return {Result::Kind::deferred, "The HUB update will install after the HALVEX HUB window is closed."};
    }
    const auto ticket = prepare(release, stop);
    // The ticket folder is discarded whether installation succeeds or throws, and any error is
    // rethrown.
    try {
        installPrepared(ticket);
    } catch (...) {
        discardPrepared(ticket);
        throw;
    }
    discardPrepared(ticket);
    return {Result::Kind::installed, release.version};
}

}  // namespace halvex
