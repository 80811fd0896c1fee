// PluginInstaller: building a release from a signed delta against the installed version, and what an
// installation records of how it got its bundles.
//
// A delta is only a shortcut: it is taken when the installed receipt is exactly the version it was made
// from (the same signed manifest) and every installed bundle still passes its seal check; any failure
// while downloading or applying it, or in the checks of what it built, is logged and the full archive is
// taken in the same operation. What it builds goes through the same checks and the same swap as an
// expanded archive.

#include <future>

#include "core/foundation/halvex_error.h"
#include "core/foundation/operation_cancelled.h"
#include "core/install/installer_log.h"
#include "core/install/plugin_installer.h"
#include "core/service/api_client.h"
#include "platform/delta_archive.h"
#include "platform/sha256.h"

namespace halvex {

namespace {

constexpr std::size_t maximumDeliveryBytes = 4096;

// Why no delta applies, for the log; nothing when `delta` applies to `installed`.
std::optional<std::string> mismatch(const ManifestDelta& delta, const Release& installed,
                                    const SignedMetadataVerifier& verifier) {
    if (delta.fromVersion != installed.version) return "the installed version is " + installed.version;
    const auto payload = verifier.verifyReleaseManifest(installed.manifest);
    if (Manifest::payloadDigest(payload) != delta.fromManifestSHA256)
        return "the installed release was signed as another release of this version";
    return std::nullopt;
}

}  // namespace

nlohmann::json PluginInstaller::Delivery::encode() const {
    return {{"delta", usedDelta}, {"downloaded_bytes", downloadedBytes}, {"archive_bytes", archiveBytes}};
}

PluginInstaller::Delivery PluginInstaller::Delivery::decode(const json::JSONObject& object) {
    return {object.required<bool>("delta"), object.required<std::int64_t>("downloaded_bytes"),
            object.required<std::int64_t>("archive_bytes")};
}

std::filesystem::path PluginInstaller::deliveryURL(const std::string& bundleID) const {
    return folders_.applicationSupport / "InstalledReleases" /
           (platform::sha256Hex(bundleID) + ".delivery.json");
}

std::optional<PluginInstaller::Delivery> PluginInstaller::lastDelivery(const std::string& bundleID) const {
    try {
        return json::decodeRecord<Delivery>(platform::readFile(deliveryURL(bundleID), maximumDeliveryBytes));
    } catch (const std::exception&) {
        // Absent or unreadable: how the product was delivered is simply unknown.
        return std::nullopt;
    }
}

std::filesystem::path PluginInstaller::partialDeltaURL(const Release& release,
                                                       const ManifestDelta& delta) const {
    // Named by its digest too: a delta from another version never resumes this one's bytes.
    return partialDownloadURL(release).parent_path() /
           (release.releaseID + "-" + delta.sha256.substr(0, 16) + ".hvxdelta.partial");
}

std::filesystem::path PluginInstaller::logURL() const {
    return InstallerLog(folders_.applicationSupport).file();
}

void PluginInstaller::appendLog(const std::string& line) const {
    InstallerLog(folders_.applicationSupport).append(line);
}

PluginInstaller::DeltaAttempt PluginInstaller::stageDelta(const Release& release,
                                                          const SignedMetadataVerifier& verifier,
                                                          const APIClient& client, std::stop_token stop,
                                                          const ProgressHandler& progress) const {
    const auto manifest = json::decodeRecord<Manifest>(verifier.verifyReleaseManifest(release.manifest));
    if (manifest.deltas.empty()) return {};
    const auto subject = release.name + " " + release.version;

    // The installed release: its receipt, signed, for the installed version of this very product.
    std::optional<Release> installed;
    try {
        const auto record = currentReceiptRecord(release.bundleID);
        if (!record) return {};
        installed = json::decodeRecord<Release>(*record);
        if (installed->productID != release.productID) return {};
        verify(*installed, verifier);
    } catch (const std::exception& error) {
        appendLog(subject + ": no delta: the installed release cannot be proven: " + error.what());
        return {};
    }
    const ManifestDelta* chosen = nullptr;
    std::string why;
    for (const auto& delta : manifest.deltas) {
        const auto reason = mismatch(delta, *installed, verifier);
        if (!reason) {
            chosen = &delta;
            break;
        }
        why = *reason;
    }
    if (!chosen) {
        appendLog(subject + ": no delta applies: " + why);
        return {};
    }
    const auto source = chosen->location(release.downloadURL);
    if (!source) return {};

    const auto deltaFile = partialDeltaURL(release, *chosen);
    DeltaAttempt attempt;
    try {
        if (!isComplete(*installed))
            throw HalvexError::invalidPackage("A format of the installed release is missing.");
        // The installed bundles are the delta's base: each must still be what the maker sealed.
        std::map<std::string, std::filesystem::path> bases;
        std::vector<std::future<void>> sealChecks;
        const auto base = [&](const std::optional<std::filesystem::path>& bundle,
                              const std::string& bundleID) {
            if (!bundle) return;
            bases[bundle->filename().string()] = *bundle;
            sealChecks.push_back(std::async(std::launch::async, [this, path = *bundle, bundleID] {
                verifyCodeSignature(path, bundleID);
            }));
        };
        if (installed->includesVST3()) base(installedBundle(installed->bundleID), installed->bundleID);
        if (installed->audioUnit)
            base(installedAudioUnit(installed->audioUnit->bundleID), installed->audioUnit->bundleID);
        if (installed->clap) base(installedClap(installed->clap->bundleID), installed->clap->bundleID);

        const auto digest = client.downloadHashing(
            *source, chosen->sizeBytes, deltaFile, true, stop, [&](std::int64_t done, std::int64_t total) {
                if (progress) progress({Progress::Step::downloading, done, total});
            });
        attempt.downloadedBytes = chosen->sizeBytes;
        for (auto& check : sealChecks) check.get();
        if (digest != chosen->sha256) throw HalvexError::hashMismatch();
        if (progress) progress({Progress::Step::verifying, chosen->sizeBytes, chosen->sizeBytes});

        auto staged = newStaging();
        const auto resolve = [&](const std::string& name) -> std::optional<std::filesystem::path> {
            const auto found = bases.find(name);
            if (found == bases.end()) return std::nullopt;
            return found->second;
        };
        platform::applyDelta(deltaFile, resolve, staged.staging.path(), {}, stop);
        checkStaged(staged, release);
        staged.delivery = {true, chosen->sizeBytes, release.sizeBytes};
        staged.downloads = {deltaFile};
        attempt.staged.emplace(std::move(staged));
        return attempt;
    } catch (const platform::DeltaCancelled&) {
        throw OperationCancelled();
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        if (stop.stop_requested()) throw OperationCancelled();
        platform::removeTreeQuietly(deltaFile);
        appendLog(subject + ": the delta from " + installed->version +
                  " could not be used; downloading the full archive instead: " + error.what());
        return attempt;
    }
}

}  // namespace halvex
