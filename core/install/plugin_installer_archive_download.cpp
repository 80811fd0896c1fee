// PluginInstaller: a release archive expanded into staging while it downloads.

#include <future>

#include "core/foundation/halvex_error.h"
#include "core/install/plugin_installer.h"
#include "core/service/api_client.h"
#include "platform/growing_file.h"
#include "platform/zip_archive.h"

namespace halvex {

namespace {

// The entries a streamed expansion wrote, or why it could not be done from the stream.
struct StreamedExpansion {
    std::optional<std::vector<platform::StreamedZipEntry>> entries;
    std::string failure;
};

}  // namespace

PluginInstaller::StagedRelease PluginInstaller::downloadExpanding(
    const Release& release, const std::filesystem::path& archive, const APIClient& client,
    std::stop_token stop, const APIClient::DownloadProgress& progress,
    const std::function<void()>& downloaded) const {
    auto staged = newStaging();
    platform::GrowingFile growing(archive);
    // The future waits for the expansion when destroyed; every way out below abandons the file first,
    // which ends the expansion.
    auto expansion = std::async(std::launch::async, [&]() -> StreamedExpansion {
        try {
            return {platform::expandGrowingZip(growing, staged.staging.path()), {}};
        } catch (const platform::GrowingFileAbandoned&) {
            return {std::nullopt, "its download started over"};
        } catch (const platform::ArchiveError& error) {
            return {std::nullopt, error.what()};
        }
    });
    std::string digest;
    try {
        // Not every failure reaches the download (a missing sign-in does not): each abandons the file here.
        digest = client.downloadHashing(release, archive, stop, progress, &growing);
        downloaded();
        verifyArchive(archive, release, digest);
    } catch (...) {
        growing.abandon();
        throw;
    }

    auto [streamed, failure] = expansion.get();
    if (streamed) {
        try {
            platform::completeStreamedZip(archive, staged.staging.path(), *streamed);
        } catch (const platform::UnreadableCentralDirectory& error) {
            failure = error.what();
            streamed.reset();
        } catch (const platform::ArchiveError& error) {
            throw HalvexError::invalidPackage("Update tool failed: " + std::string(error.what()));
        }
    }
    // Expanding again from the complete archive gives the result (and the error) of an installation from
    // a file; the streamed staging folder goes.
    if (!streamed) {
        appendLog(release.releaseID + ": expanded again from the complete archive: " + failure);
        return stageArchive(release, archive, digest);
    }
    staged.archive = archive;
    staged.downloads = {archive};
    checkStaged(staged, release);
    return staged;
}

}  // namespace halvex
