// PluginInstaller: a release archive expanded into staging while it downloads.

#include <future>

#include "core/foundation/halvex_error.h"
#include "core/install/plugin_installer.h"
#include "core/service/api_client.h"
#include "platform/growing_file.h"
#include "platform/zip_archive.h"

namespace halvex {

namespace {

// The entries a streamed expansion wrote, or nothing when it could not be done from the stream.
using Streamed = std::optional<std::vector<platform::StreamedZipEntry>>;

}  // namespace

PluginInstaller::StagedRelease PluginInstaller::downloadExpanding(
    const Release& release, const std::filesystem::path& archive, const APIClient& client,
    std::stop_token stop, const APIClient::DownloadProgress& progress,
    const std::function<void()>& downloaded) const {
    auto staged = newStaging();
    platform::GrowingFile growing(archive);
    // The future waits for the expansion when destroyed; every way out of the download abandons the file
    // first, which ends the expansion.
    auto expansion = std::async(std::launch::async, [&]() -> Streamed {
        try {
            return platform::expandGrowingZip(growing, staged.staging.path());
        } catch (const platform::GrowingFileAbandoned&) {
            appendLog(release.releaseID + ": expanding from the complete archive: its download started over");
        } catch (const platform::ArchiveError& error) {
            appendLog(release.releaseID + ": expanding from the complete archive: " + error.what());
        }
        return std::nullopt;
    });
    const auto digest = client.downloadHashing(release, archive, stop, progress, &growing);
    try {
        downloaded();
        verifyArchive(archive, release, digest);
    } catch (...) {
        growing.abandon();
        throw;
    }

    auto streamed = expansion.get();
    if (streamed) {
        try {
            platform::completeStreamedZip(archive, staged.staging.path(), *streamed);
        } catch (const platform::UnreadableCentralDirectory& error) {
            appendLog(release.releaseID + ": expanding from the complete archive: " + error.what());
            streamed.reset();
        } catch (const platform::ArchiveError& error) {
            throw HalvexError::invalidPackage("Update tool failed: " + std::string(error.what()));
        }
    }
    // Expanding again from the complete archive gives the result (and the error) of an installation from
    // a file; the streamed staging folder goes.
    if (!streamed) return stageArchive(release, archive, digest);
    staged.archive = archive;
    staged.downloads = {archive};
    checkStaged(staged, release);
    return staged;
}

}  // namespace halvex
