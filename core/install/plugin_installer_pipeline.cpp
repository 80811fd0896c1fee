// PluginInstaller: the install pipeline, from a downloaded archive to swapped-in bundles and a receipt.

#include <future>

#include "core/foundation/halvex_error.h"
#include "core/install/bundle_replacement.h"
#include "core/install/plugin_installer.h"
#include "core/install/rollback_archive.h"
#include "core/install/update_lock.h"
#include "core/service/api_client.h"
#include "core/trust/bundle_architecture_verifier.h"
#include "core/trust/plugin_bundle_info.h"
#include "platform/file_io.h"

namespace halvex {

namespace {

// The single bundle of a format, or none; any other count is `mismatch`.
std::optional<std::filesystem::path> onlyBundle(const std::filesystem::path& staging,
                                                const std::string& extension, bool expected,
                                                const char* mismatch) {
    const auto bundles = PluginInstaller::pluginBundles(staging, extension);
    if (bundles.size() != (expected ? 1u : 0u)) throw HalvexError::invalidPackage(mismatch);
    if (bundles.empty()) return std::nullopt;
    return bundles.front();
}

}  // namespace

// Holds the update lock for the whole call and runs recoverUnlocked under it, then downloads and
// stages the release and installs it. The only thing this path adds to installStaged is the
// swapping callback, which reports the installing step.
PluginInstaller::InstallResult PluginInstaller::downloadAndInstall(
    const Release& release, const APIClient& client, const SignedMetadataVerifier& verifier,
    bool allowDirectoryAuthorization, bool prepareWhileDAWRunning, std::stop_token stop,
    const ProgressHandler& progress) {
    const UpdateLock lock(folders_.applicationSupport);
    recoverUnlocked();
    auto staged = downloadAndStage(release, client, verifier, prepareWhileDAWRunning, stop, progress);
    const InstallOptions options{
        allowDirectoryAuthorization, prepareWhileDAWRunning, [&] {
            if (progress) progress({Progress::Step::installing, release.sizeBytes, release.sizeBytes});
        }};
    return installStaged(release, staged, options);
}

// The signed metadata is verified before any byte is fetched. A staged delta is returned as
// stageDelta built it, after the host check. Otherwise the full archive is downloaded and
// expanded, with the host check and the verifying report passed to downloadExpanding as its
// callback.
PluginInstaller::StagedRelease PluginInstaller::downloadAndStage(
    const Release& release, const APIClient& client, const SignedMetadataVerifier& verifier,
    bool prepareWhileDAWRunning, std::stop_token stop, const ProgressHandler& progress) {
    verify(release, verifier);
    const auto report = [&](Progress::Step step, std::int64_t done, std::int64_t total) {
        if (progress) progress({step, done, total});
    };
    // What was downloaded stays for the next attempt when hosts refuse this one.
    auto delta = stageDelta(release, verifier, client, stop, progress);
    if (delta.staged) {
        refuseWhileHostsRun(prepareWhileDAWRunning);
        return std::move(*delta.staged);
    }

    // The total that downloadExpanding passes is ignored. Progress is always measured against
    // release.sizeBytes.
    const auto downloading = [&](std::int64_t done, std::int64_t) {
        report(Progress::Step::downloading, done, release.sizeBytes);
    };
    auto staged = downloadExpanding(release, partialDownloadURL(release), client, stop, downloading, [&] {
        refuseWhileHostsRun(prepareWhileDAWRunning);
        report(Progress::Step::verifying, release.sizeBytes, release.sizeBytes);
    });
    // A delta that was tried and failed counts among the bytes this installation downloaded.
    staged.delivery = {false, delta.downloadedBytes + release.sizeBytes, release.sizeBytes};
    return staged;
}

// Installs an archive that is already on disk. It uses the same lock-then-recover order as
// downloadAndInstall. The options carry no swapping callback, so no installing progress is
// reported.
PluginInstaller::InstallResult PluginInstaller::install(const Release& release,
                                                        const std::filesystem::path& archive,
                                                        const SignedMetadataVerifier& verifier,
                                                        bool allowDirectoryAuthorization,
                                                        bool prepareWhileDAWRunning) {
    const UpdateLock lock(folders_.applicationSupport);
    recoverUnlocked();
    return installUnlocked(release, archive, verifier,
                           {allowDirectoryAuthorization, prepareWhileDAWRunning, {}});
}

// Throws dawIsRunning with the host list only when hosts are running and preparing alongside them
// was not allowed. Otherwise it returns, which leaves installStaged free to save a pending update.
void PluginInstaller::refuseWhileHostsRun(bool prepareWhileDAWRunning) {
    if (auto hosts = runningAudioApplications(); !hosts.empty() && !prepareWhileDAWRunning) {
        throw HalvexError::dawIsRunning(std::move(hosts));
    }
}

// The caller must already hold the UpdateLock. The host check comes first so a refused attempt
// does no verifying or expanding. The optional digest is passed through to verifyArchive.
PluginInstaller::InstallResult PluginInstaller::installUnlocked(const Release& release,
                                                                const std::filesystem::path& archive,
                                                                const SignedMetadataVerifier& verifier,
                                                                const InstallOptions& options,
                                                                const std::optional<std::string>& digest) {
    refuseWhileHostsRun(options.prepareWhileDAWRunning);
    verify(release, verifier);
    auto staged = stageArchive(release, archive, digest);
    return installStaged(release, staged, options);
}

// Each attempt gets a random UUID folder under Staging, so an earlier attempt's leftovers never
// mix with this one. The bundle and download fields start empty.
PluginInstaller::StagedRelease PluginInstaller::newStaging() const {
    // Removed on every way out of the pipeline.
    return {platform::ScopedFolder(folders_.applicationSupport / "Staging" / platform::randomUUID()),
            {},
            {},
            {},
            {},
            {},
            {}};
}

// The archive is checked against the release (and the digest, when one is given) before anything
// is expanded. It is recorded in downloads so the journal discards it once a swap succeeds.
PluginInstaller::StagedRelease PluginInstaller::stageArchive(const Release& release,
                                                             const std::filesystem::path& archive,
                                                             const std::optional<std::string>& digest) const {
    verifyArchive(archive, release, digest);
    auto staged = newStaging();
    expandArchive(archive, staged.staging.path());
    staged.archive = archive;
    staged.downloads = {archive};
    checkStaged(staged, release);
    return staged;
}

void PluginInstaller::checkStaged(StagedRelease& staged, const Release& release) const {
    const auto& root = staged.staging.path();
    // The disk takes in the expanded bundles while they are checked, so the sync before the first swap
    // finds little left to write; leaving this function waits for it.
    auto writtenBack = std::async(std::launch::async, [&root] { platform::awaitWriteBack(root); });
    staged.vst3 = onlyBundle(root, "vst3", release.includesVST3(),
                             "The VST3 format does not match the signed release.");
    // The VST3 identity and version are checked as soon as its bundle is found, before the Audio
    // Unit and CLAP counts are looked at.
    if (staged.vst3 && !vst3IdentityMatches(*staged.vst3, release)) {
        throw HalvexError::invalidPackage("The plugin identity or version does not match this release.");
    }
    staged.audioUnit = onlyBundle(root, "component", release.audioUnit.has_value(),
                                  "The Audio Unit format does not match the signed release.");
    staged.clap = onlyBundle(root, "clap", release.clap.has_value(),
                             "The CLAP format does not match the signed release.");
    verifyStagedBundles(staged.vst3, staged.audioUnit, staged.clap, release);
}

// Decides between a pending update and a swap. It archives every bundle about to be replaced,
// checks hosts a second time, and then runs one BundleReplacement transaction that carries the
// receipt, the delivery record, the discards and the rollback archive.
PluginInstaller::InstallResult PluginInstaller::installStaged(const Release& release, StagedRelease& staged,
                                                              const InstallOptions& options) {
    const auto& vst3 = staged.vst3;
    const auto& audioUnit = staged.audioUnit;
    const auto& clap = staged.clap;
    const bool allowDirectoryAuthorization = options.allowDirectoryAuthorization;
    const bool prepareWhileDAWRunning = options.prepareWhileDAWRunning;

    // Before deciding on a pending update: one is only kept when it can be finished without a prompt.
    if (release.includesVST3() && folders_.usesManagedSystemDirectory) {
        ensureManagedDirectory(allowDirectoryAuthorization);
    }
    // With hosts already running, the update is saved as pending and the installed bundles and
    // rollback archive are never touched.
    if (prepareWhileDAWRunning) {
        if (auto hosts = runningAudioApplications(); !hosts.empty()) {
            savePending(release, staged);
            return InstallResult::pendingRestart(std::move(hosts));
        }
    }

    const auto legacy = release.includesVST3() ? legacyInstalledBundle(release.bundleID) : std::nullopt;
    std::vector<BundleReplacement::Item> items;
    // The replaced bundles become the rollback archive, in the same transaction as the swap.
    RollbackArchiveUpdate rollbackArchive(folders_.applicationSupport / "Rollback",
                                          rollbackRecordURL(release.bundleID),
                                          currentReceiptRecord(release.bundleID));
    // The rollback archive gets the VST3 found at its current location, or the legacy bundle when
    // there is none. The new bundle replaces the installed one in place; when nothing is installed
    // it goes to pluginDirectory under its own file name.
    if (vst3) {
        const auto installed = installedBundle(release.bundleID);
        if (const auto previous = installed ? installed : legacy)
            rollbackArchive.archive(*previous, release.bundleID);
        if (folders_.usesManagedSystemDirectory) {
            ensureManagedDirectory(allowDirectoryAuthorization);
        } else {
            platform::createDirectories(folders_.pluginDirectory, 0755);
        }
        items.push_back({*vst3, installed.value_or(folders_.pluginDirectory / vst3->filename())});
    }
    // Audio Unit and CLAP use this path. Whatever already sits at the destination is archived,
    // even when the installed lookup found nothing. Example: no installed CLAP is found, but
    // clapDirectory holds a file with the candidate's name; it is archived and then replaced.
    const auto wrapperItem = [&](const std::filesystem::path& candidate, const std::filesystem::path& folder,
                                 const std::optional<std::filesystem::path>& installed,
                                 const std::string& bundleID) {
        platform::createDirectories(folder, 0755);
        const auto destination = installed.value_or(folder / candidate.filename());
        if (platform::itemExists(destination)) rollbackArchive.archive(destination, bundleID);
        items.push_back({candidate, destination});
    };
    if (audioUnit) {
        wrapperItem(*audioUnit, folders_.audioUnitDirectory, installedAudioUnit(release.audioUnit->bundleID),
                    release.audioUnit->bundleID);
    }
    if (clap)
        wrapperItem(*clap, folders_.clapDirectory, installedClap(release.clap->bundleID),
                    release.clap->bundleID);

    // Hosts may have started while the archives were being written. If this throws,
    // RollbackArchiveUpdate's destructor removes the zips written so far.
    if (auto hosts = runningAudioApplications(); !hosts.empty()) {
        if (!prepareWhileDAWRunning) throw HalvexError::dawIsRunning(std::move(hosts));
        savePending(release, staged);
        return InstallResult::pendingRestart(std::move(hosts));
    }

    if (options.swapping) options.swapping();
    platform::createDirectories(folders_.applicationSupport / "InstalledReleases", 0700);
    const auto receipt = release.encode().dump();
    const auto receiptFile = receiptURL(release.bundleID);
    // The VST3 item is pushed first whenever it exists, so items.front() is its destination.
    const auto installedVST3 = vst3 ? std::optional(items.front().destination) : std::nullopt;
    // What a successful installation leaves behind it goes with the transaction, so that a crash after
    // the swap still removes it.
    const auto deliveryFile = deliveryURL(release.bundleID);
    // A delivery record is written only for a nonzero archive size. When the size is zero,
    // writeReceipt removes any earlier delivery file instead.
    const std::optional<std::string> delivery =
        staged.delivery.archiveBytes > 0 ? std::optional(staged.delivery.encode().dump()) : std::nullopt;
    BundleReplacement::Journal journal{folders_.applicationSupport,
                                       {{receiptFile, receipt}, {deliveryFile, delivery}},
                                       {},
                                       &rollbackArchive};
    // The legacy bundle is discarded unless it is the very path the new VST3 is swapped into. In
    // that case it is the destination and must stay.
    if (legacy && (!installedVST3 || *legacy != *installedVST3)) journal.discards.push_back(*legacy);
    for (const auto& download : staged.downloads) journal.discards.push_back(download);
    // This installation supersedes any update saved as pending for the release, so that pending
    // update is discarded.
    journal.discards.push_back(pendingDirectory(release));
    // Every installed item is verified in its own format. The Audio Unit and CLAP checks also see
    // the new VST3 path.
    const auto check = [&](std::size_t, const std::filesystem::path& installed) {
        verifyInstalledBundle(installed, release, installedVST3);
    };
    // Written as part of the last validation, after every check held, so a receipt never names bundles
    // that were rolled back.
    const auto writeReceipt = [&](std::size_t index, const std::filesystem::path&) {
        // Only the last validation writes the files. With three items, that is index 2.
        if (index + 1 != items.size()) return;
        platform::writeFileAtomically(receiptFile, receipt, 0600);
        if (delivery) {
            platform::writeFileAtomically(deliveryFile, *delivery, 0600);
        } else {
            platform::removeTreeQuietly(deliveryFile);
        }
    };
    BundleReplacement::install(items, writeReceipt, journal, check);
    return InstallResult::installed();
}

}  // namespace halvex
