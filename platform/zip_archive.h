#pragma once

// ZIP expansion and creation through libarchive, in process. Expansion treats the archive as hostile:
// only regular files, folders and relative links that stay inside their top-level folder; no absolute
// paths, no "..", no writes through links, no hard links or special files; entry count and total size
// are capped; setuid/setgid bits and group/other write permission are dropped.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/growing_file.h"

namespace halvex::platform {

class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ExpansionLimits {
    std::uint64_t maximumEntries = 200'000;
    std::uint64_t maximumTotalBytes = 16ULL * 1024 * 1024 * 1024;
};

// Expands into `destination`, which must exist. Throws ArchiveError with a short reason.
void expandZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
               ExpansionLimits limits = {});

// An entry as a streamed expansion wrote it: where its local header starts, its path, and what it became.
struct StreamedZipEntry {
    std::uint64_t headerOffset = 0;
    std::string path;
    bool folder = false;
    std::uint64_t size = 0;
};

// Expands an archive while it is still being written, from its local headers in order, with every bound
// and check of expandZip. Local headers do not say which entries are links or what permissions entries
// have: links land as small files holding their targets and modes are defaults until
// completeStreamedZip. Throws ArchiveError, or GrowingFileAbandoned when the file was abandoned.
std::vector<StreamedZipEntry> expandGrowingZip(const GrowingFile& archive,
                                               const std::filesystem::path& destination,
                                               ExpansionLimits limits = {});

// The central directory of a complete archive could not be read (damaged, truncated, beyond its bounds).
class UnreadableCentralDirectory : public ArchiveError {
  public:
    using ArchiveError::ArchiveError;
};

// Completes a streamed expansion from the complete archive's central directory: it must list exactly the
// entries expanded (their local headers, names byte for byte, sizes, folders), and it gives the links and
// permissions. Throws UnreadableCentralDirectory, or ArchiveError when the archive is refused.
void completeStreamedZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const std::vector<StreamedZipEntry>& expanded, ExpansionLimits limits = {});

// How createZip stores its files: compressed (`standard`) for what is downloaded, or `stored` as they are
// for archives kept on this computer, which are written in the middle of an update that someone waits for
// (compressing a 300 MiB release took four times as long as the rest of its update).
enum class ZipCompression { standard, stored };

// Writes a ZIP holding each item with its own folder name at the top (links stored as links).
void createZip(const std::vector<std::filesystem::path>& items, const std::filesystem::path& archive,
               ZipCompression compression = ZipCompression::standard);

}  // namespace halvex::platform
