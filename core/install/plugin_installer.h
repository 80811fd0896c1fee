#pragma once

// The one component that changes plugin folders: it downloads a release, proves it against the signed
// manifest, inspects its bundles, keeps it as a pending update while audio hosts run or swaps it in as one
// transaction, and records what it installed. It also answers questions about the installed state.
//
// Thread-safe: installations exclude each other (in this and other processes) through the update lock;
// read-only queries take no lock; the two replaceable helpers (host query, administrator prompt) are set
// and read under their own mutex, and a call already running keeps the helper it started with. Checks never
// modify anything but deleting an archive with a wrong digest.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/foundation/halvex_configuration.h"
#include "core/install/audio_application_monitor.h"
#include "core/install/installed_bundle_index.h"
#include "core/install/plugin_location.h"
#include "core/install/product_holds.h"
#include "core/service/catalog.h"
#include "core/trust/signed_metadata_verifier.h"
#include "platform/file_io.h"

namespace halvex {

class APIClient;

// The maker's four-character Audio Unit manufacturer code.
inline constexpr const char* audioUnitManufacturerCode = "Hlvx";

class PluginInstaller {
  public:
    struct Folders {
        std::filesystem::path applicationSupport;
        std::filesystem::path pluginDirectory;     // VST3
        std::filesystem::path audioUnitDirectory;  // components
        std::filesystem::path clapDirectory;
        std::filesystem::path legacyVST3Directory;  // searched only with the managed VST3 folder
        bool usesManagedSystemDirectory = false;

        // The standard places; a given plugin directory puts Audio Units and CLAP bundles beside it.
        static Folders standard(const std::optional<std::filesystem::path>& applicationSupport = std::nullopt,
                                const std::optional<std::filesystem::path>& pluginDirectory = std::nullopt);
    };

    struct InstallResult {
        enum class Kind { installed, pendingRestart };
        Kind kind = Kind::installed;
        std::vector<std::string> runningHosts;  // for pendingRestart

        static InstallResult installed() { return {}; }
        static InstallResult pendingRestart(std::vector<std::string> hosts) {
            return {Kind::pendingRestart, std::move(hosts)};
        }
        bool operator==(const InstallResult&) const = default;
    };

    // How the last installation of a product got its bundles: from a delta against the installed version
    // or from the full archive, and what it downloaded for them (a delta that failed and the archive that
    // replaced it both count).
    struct Delivery {
        bool usedDelta = false;
        std::int64_t downloadedBytes = 0;
        std::int64_t archiveBytes = 0;  // the full archive's size
        std::int64_t bytesSaved() const {
            return usedDelta ? std::max<std::int64_t>(0, archiveBytes - downloadedBytes) : 0;
        }
        bool operator==(const Delivery&) const = default;
        nlohmann::json encode() const;
        static Delivery decode(const json::JSONObject& object);
    };

    struct PendingUpdate {
        std::filesystem::path folder;
        Release release;
        std::optional<std::string> previousVersion;
        std::optional<Delivery> delivery;  // when the download that made it was recorded
    };

    // What a running installation is doing. Downloading reports the archive's bytes (resumed ones
    // included) as they arrive; the later steps report once each.
    struct Progress {
        enum class Step { downloading, verifying, installing };
        Step step = Step::downloading;
        std::int64_t bytesDone = 0;
        std::int64_t bytesTotal = 0;
        bool operator==(const Progress&) const = default;
    };
    // Called on the installing thread; must not throw.
    using ProgressHandler = std::function<void(const Progress&)>;

    PluginInstaller(HalvexConfiguration configuration, Folders folders);
    PluginInstaller(HalvexConfiguration configuration,
                    const std::optional<std::filesystem::path>& applicationSupport = std::nullopt,
                    const std::optional<std::filesystem::path>& pluginDirectory = std::nullopt);
    PluginInstaller(const PluginInstaller&) = delete;
    PluginInstaller& operator=(const PluginInstaller&) = delete;

    const HalvexConfiguration& configuration() const { return configuration_; }
    const Folders& folders() const { return folders_; }

    // Replaces the process scan for running hosts (tests, and callers that know better).
    void setAudioApplications(std::function<std::vector<std::string>()> query);
    // Replaces the administrator prompt that creates the shared VST3 folder.
    void setElevationRunner(HalvexPluginLocation::ElevationRunner runner);

    // Finishes or undoes installations, hub installations and pending-update saves that a crash cut short
    // (TransactionJournal), then removes the work files no transaction owns any more. Every operation that
    // takes the update lock does this first; callers run it at start. False when another update holds the
    // lock (that update recovers instead).
    bool recoverInterruptedWork();

    // Installation. Both take the update lock for their whole run.
    InstallResult downloadAndInstall(const Release& release, const APIClient& client,
                                     const SignedMetadataVerifier& verifier, bool allowDirectoryAuthorization,
                                     bool prepareWhileDAWRunning, std::stop_token stop = {},
                                     const ProgressHandler& progress = {});
    InstallResult install(const Release& release, const std::filesystem::path& archive,
                          const SignedMetadataVerifier& verifier, bool allowDirectoryAuthorization,
                          bool prepareWhileDAWRunning);

    // Update All: several releases (at most one per product) under one hold of the update lock, with the
    // recovery every locked operation starts with done once. Up to `width` of them are downloaded,
    // verified and staged side by side, each exactly as downloadAndInstall does it; each is then swapped
    // in (or kept as a pending update, as there) one at a time, in the order given, as soon as it and
    // every release before it are settled, through the same journalled swap. A release that fails does
    // not stop the others. At most `width` releases are staged or being staged at once, so the disk holds
    // no more than that many expanded releases.
    //
    // Cancellation (`stop`, or `settled` answering false): downloads in flight end, nothing further is
    // swapped in, and every release not swapped yet settles as OperationCancelled with its staging folder
    // removed. A swap that has begun runs to its end or its rollback first. What stays behind is what a
    // cancelled downloadAndInstall keeps: each cut-off download's file in Downloads/, from which the next
    // attempt resumes (a complete one is only hashed again). An installation swapped in before the stop
    // stays installed.
    struct BatchOutcome {
        std::optional<InstallResult> result;  // swapped in or kept pending
        std::exception_ptr error;             // else why not: the failure, or OperationCancelled
    };
    struct BatchObserver {
        // A release's progress, on the thread staging it, or the calling thread for the swap; the reports
        // of one release never overlap. Must not throw.
        std::function<void(std::size_t index, const Progress&)> progress;
        // Each release's outcome, once, on the calling thread, in the order given, as soon as it is
        // known, until it answers false: that cancels what is not swapped yet, whose outcomes are then
        // only returned. Must not throw.
        std::function<bool(std::size_t index, const BatchOutcome&)> settled;
    };
    static constexpr std::size_t batchWidth = 3;
    // One outcome per release, in their order. Failing to take the update lock (or to recover) is every
    // release's outcome.
    std::vector<BatchOutcome> downloadAndInstallAll(
        const std::vector<Release>& releases, const APIClient& client, const SignedMetadataVerifier& verifier,
        bool allowDirectoryAuthorization, bool prepareWhileDAWRunning, std::stop_token stop = {},
        const BatchObserver& observer = {}, std::size_t width = batchWidth);

    // Running hosts and pending updates.
    std::vector<std::string> runningAudioApplications();
    static bool isSupportedAudioApplication(const std::string& bundleID);
    void savePending(const Release& release, const std::filesystem::path& archive) const;
    std::filesystem::path pendingDirectory(const Release& release) const;
    // Told about each pending folder whose record cannot be read or verified; that folder is skipped, so
    // one bad record never holds back the others.
    using UnreadablePending =
        std::function<void(const std::filesystem::path& folder, const std::exception& error)>;
    std::vector<PendingUpdate> pendingUpdates(const SignedMetadataVerifier& verifier,
                                              const UnreadablePending& onUnreadable = {}) const;
    std::map<std::string, std::string> pendingVersions(const SignedMetadataVerifier& verifier) const;
    // Installs the pending updates once no host runs; returns the names of the installed releases.
    std::vector<std::string> finishPendingUpdates(const SignedMetadataVerifier& verifier,
                                                  const std::string& hubVersion,
                                                  const UnreadablePending& onUnreadable = {});

    // Installed state (no lock).
    std::optional<std::string> installedVersion(const std::string& bundleID) const;
    std::optional<std::string> installedChannel(const std::string& bundleID,
                                                const SignedMetadataVerifier& verifier) const;
    bool isComplete(const Release& release) const;
    std::filesystem::path partialDownloadURL(const Release& release) const;
    std::filesystem::path partialDeltaURL(const Release& release, const ManifestDelta& delta) const;
    std::filesystem::path receiptURL(const std::string& bundleID) const;
    // Absent for a product installed before deliveries were recorded, from a local archive, or without a
    // readable record.
    std::optional<Delivery> lastDelivery(const std::string& bundleID) const;
    std::filesystem::path deliveryURL(const std::string& bundleID) const;
    // One line per event an installation decides on its own (a delta it did not use, and why), appended
    // to "Logs/installer.log" in the installer's folder.
    std::filesystem::path logURL() const;

    // The rollback archive: what an installation replaced (or an uninstallation removed), and the record
    // of the release it came from.
    std::filesystem::path rollbackRecordURL(const std::string& bundleID) const;
    // The release recorded for the rollback archive, unverified; absent without a readable record.
    std::optional<Release> rollbackRelease(const std::string& bundleID) const;
    // Puts the archived version back as one transaction, after proving it again against its signed record
    // (seal, identity, architectures); the receipt then describes it, the product is held at its version,
    // and the bundles it replaced become the rollback archive. Takes the update lock; refuses while an
    // audio host runs (dawIsRunning) and without an archive (backgroundService).
    Release revert(const Product& product, const SignedMetadataVerifier& verifier,
                   bool allowDirectoryAuthorization);
    // Removes every format's bundle and the receipt as one transaction, keeping them as the rollback
    // archive; drops a pending update and the hold. Takes the update lock; refuses while an audio host
    // runs (dawIsRunning) and when nothing is installed (backgroundService).
    void uninstall(const Product& product);
    // The version revert would put back (as its record names it, not yet proven); absent without an
    // archive of this product.
    std::optional<std::string> revertibleVersion(const Product& product) const;
    // Holds an installed product at its installed version and returns that version; backgroundService
    // when nothing of it is installed. Takes the update lock, so the version held is the one on disk.
    std::string hold(const Product& product);
    // Ends the hold; automatic updates include the product again. Not an error when it is not held.
    void releaseHold(const Product& product);
    ProductHolds holds() const;

    // Release verification.
    static void verify(const Release& release, const SignedMetadataVerifier& verifier);
    // Lower-case hex SHA-256 of a file, read in 1 MiB pieces.
    static std::string sha256(const std::filesystem::path& file);
    // Size, then digest (`digest` when the caller hashed the archive while writing it); a wrong digest
    // deletes the archive. HalvexError::hashMismatch on either.
    static void verifyArchive(const std::filesystem::path& archive, const Release& release,
                              const std::optional<std::string>& digest = std::nullopt);
    // Expands a release ZIP into `destination`; failures are "Update tool failed: " + reason.
    static void expandArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);
    // Runs a tool and waits; a non-zero exit is "Update tool failed: " + its trimmed standard error.
    static void run(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

    // Bundle inspection.
    static std::vector<std::filesystem::path> pluginBundles(const std::filesystem::path& below,
                                                            const std::string& extension);
    static bool vst3IdentityMatches(const std::filesystem::path& bundle, const Release& release);
    void verifyCodeSignature(const std::filesystem::path& bundle, const std::string& bundleID) const;
    void verifyAudioUnit(const std::filesystem::path& bundle, const AudioUnitIdentity& identity,
                         const Release& release, const std::optional<std::filesystem::path>& vst3) const;
    void verifyClap(const std::filesystem::path& bundle, const ClapIdentity& identity, const Release& release,
                    const std::optional<std::filesystem::path>& vst3) const;
    void verifyEmbeddedEngine(const std::filesystem::path& wrapper, const Release& release,
                              const std::optional<std::filesystem::path>& vst3) const;
    // The staged formats' full checks (seal, architectures, identities), each format on its own thread as
    // each hashes its whole bundle; the first failure in the order VST3, Audio Unit, CLAP is thrown.
    void verifyStagedBundles(const std::optional<std::filesystem::path>& vst3,
                             const std::optional<std::filesystem::path>& audioUnit,
                             const std::optional<std::filesystem::path>& clap, const Release& release) const;

    // Installed bundles by identifier; absent when nothing matches or a folder cannot be read.
    std::optional<std::filesystem::path> installedBundle(const std::string& bundleID) const;
    std::optional<std::filesystem::path> installedAudioUnit(const std::string& bundleID) const;
    std::optional<std::filesystem::path> installedClap(const std::string& bundleID) const;
    std::optional<std::filesystem::path> legacyInstalledBundle(const std::string& bundleID) const;

  private:
    // A release's bundles in a staging folder, each format's found and fully checked (seal, identity,
    // architectures); the folder goes with it.
    struct StagedRelease {
        platform::ScopedFolder staging;
        std::optional<std::filesystem::path> vst3;
        std::optional<std::filesystem::path> audioUnit;
        std::optional<std::filesystem::path> clap;
        // What an update kept while hosts run holds: a copy of the downloaded archive, or of the built
        // bundles when they came from a delta.
        std::filesystem::path archive;  // empty for bundles built from a delta
        Delivery delivery;
        std::vector<std::filesystem::path> downloads;  // removed once the release is installed
    };
    struct InstallOptions {
        bool allowDirectoryAuthorization = false;
        bool prepareWhileDAWRunning = false;
        std::function<void()> swapping;  // told when the bundles are about to be swapped in
    };

    void recoverUnlocked() const;
    // `digest` is the archive's SHA-256 when the download already computed it.
    InstallResult installUnlocked(const Release& release, const std::filesystem::path& archive,
                                  const SignedMetadataVerifier& verifier, const InstallOptions& options,
                                  const std::optional<std::string>& digest = std::nullopt);
    void refuseWhileHostsRun(bool prepareWhileDAWRunning);
    // Downloads (a delta when one applies, else the archive) and stages `release` for installStaged;
    // the caller holds the update lock. What was downloaded stays for the next attempt when hosts refuse
    // this one.
    StagedRelease downloadAndStage(const Release& release, const APIClient& client,
                                   const SignedMetadataVerifier& verifier, bool prepareWhileDAWRunning,
                                   std::stop_token stop, const ProgressHandler& progress);
    StagedRelease newStaging() const;
    // Downloads the release archive while expanding it into staging from its local headers; nothing of
    // it counts until the whole archive's size and digest match the signed release and its central
    // directory agrees with what was expanded. What cannot be expanded from the stream is expanded again
    // from the complete archive, with the result of stageArchive. `downloaded` runs between the download
    // and the archive's checks and may throw.
    StagedRelease downloadExpanding(const Release& release, const std::filesystem::path& archive,
                                    const APIClient& client, std::stop_token stop,
                                    const std::function<void(std::int64_t, std::int64_t)>& progress,
                                    const std::function<void()>& downloaded) const;
    // Expands a verified archive into staging and checks what it holds.
    StagedRelease stageArchive(const Release& release, const std::filesystem::path& archive,
                               const std::optional<std::string>& digest) const;
    // Builds the release from a delta against the installed version when the manifest offers one for
    // it; nothing staged when none applies or using it fails (the log says why), and the full archive is
    // taken.
    struct DeltaAttempt {
        std::optional<StagedRelease> staged;
        std::int64_t downloadedBytes = 0;  // of a delta that was tried
    };
    DeltaAttempt stageDelta(const Release& release, const SignedMetadataVerifier& verifier,
                            const APIClient& client, std::stop_token stop,
                            const ProgressHandler& progress) const;
    void installPending(const PendingUpdate& update, const SignedMetadataVerifier& verifier);
    void checkStaged(StagedRelease& staged, const Release& release) const;
    InstallResult installStaged(const Release& release, StagedRelease& staged, const InstallOptions& options);
    void keepPending(const Release& release, const std::function<void(const std::filesystem::path&)>& fill,
                     const std::optional<Delivery>& delivery) const;
    void savePending(const Release& release, const StagedRelease& staged) const;
    void appendLog(const std::string& line) const;
    void ensureManagedDirectory(bool allowAuthorization) const;
    // The receipt's text when it describes the installed bundles.
    std::optional<std::string> currentReceiptRecord(const std::string& bundleID) const;
    // The checks run on each bundle right after it was swapped in.
    void verifyInstalledBundle(const std::filesystem::path& installed, const Release& release,
                               const std::optional<std::filesystem::path>& vst3) const;

    HalvexConfiguration configuration_;
    Folders folders_;
    InstalledBundleIndex bundleIndex_;
    struct VerifiedReceipt {
        platform::FileStamp stamp;
        std::string verifierKey;
        std::string version;
        std::string channel;
    };
    mutable std::mutex receiptsMutex_;
    mutable std::map<std::string, VerifiedReceipt> verifiedReceipts_;
    mutable std::mutex hostsMutex_;  // the monitor and both replaceable helpers
    AudioApplicationMonitor monitor_;
    std::function<std::vector<std::string>()> audioApplications_;
    HalvexPluginLocation::ElevationRunner elevate_ = HalvexPluginLocation::pkexecRunner();
};

}  // namespace halvex
