/*
 * Expands zip archives into a destination folder through libarchive. It refuses absolute or
 * escaping paths, hard links, special files, links that leave their top-level folder, and archives
 * beyond the entry and byte limits. expandZip reads a finished archive; expandGrowingZip reads one
 * still growing through GrowingSource and returns each entry's header offset, path, kind and size.
 * A streamed read does not see the central directory, so completeStreamedZip later parses it from
 * the finished file, checks it entry by entry against that list, and applies the permissions and
 * links it records. createZip writes items and their folder trees into a new archive.
 */
#include "platform/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace halvex::platform {

namespace {

// These deleters let unique_ptr free libarchive handles and entries on every exit, including
// exceptions.
struct ReaderFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriterFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// libarchive may hold no message, and the fallback is used then.
std::string reasonOf(archive* handle, const std::string& fallback) {
    const char* text = archive_error_string(handle);
    return text != nullptr ? std::string(text) : fallback;
}

// The path as given, refused when absolute or when any component is "..".
void checkEntryPath(const std::string& path) {
    // An empty path is refused as well. Iterating a std::filesystem::path yields its components,
    // so "a/../b" fails at its second one.
    if (path.empty() || path.front() == '/') throw ArchiveError("The archive holds an absolute path.");
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") throw ArchiveError("The archive holds a path that leaves the destination.");
    }
}

// Link targets are resolved lexically from the link's folder and must stay within the entry's top-level
// folder.
void checkLinkTarget(const std::string& path, const char* target) {
    // A target that is missing, empty or absolute is refused outright.
    if (target == nullptr || target[0] == '\0' || target[0] == '/') {
        throw ArchiveError("The archive holds a link that leaves its bundle.");
    }
    // The walk starts from the components of the link's own folder.
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(path).parent_path()) parts.push_back(part.string());
    for (const auto& part : std::filesystem::path(target)) {
        if (part == "..") {
            // A ".." that would remove the top-level folder throws. For the link "app/bin/tool",
            // "../lib/x" walks [app, bin] to [app] and then on, while "../../x" reaches [app] and
            // throws on its second "..". A link at the top level has no folder to climb, so any
            // ".." throws.
            if (parts.size() <= 1) throw ArchiveError("The archive holds a link that leaves its bundle.");
            parts.pop_back();
        } else if (part != "." && !part.empty()) {
            parts.push_back(part.string());
        }
    }
}

// Writes one regular file's data; sparse blocks land at their offsets.
void copyData(archive* reader, int fd, std::uint64_t& totalBytes, const ExpansionLimits& limits) {
    // A large file's data goes to disk while the rest still arrives, so the disk keeps pace with the
    // expansion and the sync before the installation's first swap has little left to wait for.
    constexpr la_int64_t writeBackStep = 8 * 1024 * 1024;
    // The start of the range not yet passed to startWriteBack.
    la_int64_t writtenBack = 0;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        // ARCHIVE_EOF ends this entry's data only.
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK) throw ArchiveError(reasonOf(reader, "The archive is damaged."));
        // totalBytes runs across all entries, so the limit bounds the whole expansion; it counts
        // data blocks only, so sparse holes add nothing.
        totalBytes += size;
        if (totalBytes > limits.maximumTotalBytes)
            throw ArchiveError("The archive expands beyond its size limit.");
        const auto* bytes = static_cast<const char*>(block);
        while (size > 0) {
            // Writing at the block's own offset leaves any gap as a hole; a short write advances
            // bytes, size and offset and retries the rest.
            const ssize_t written = ::pwrite(fd, bytes, size, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw ArchiveError("The archive could not be written.");
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
            offset += written;
        }
        // Once at least 8 MiB has built up since the last hint, write-back of that range starts:
        // data ending at 9 MiB starts [0, 9 MiB) and moves writtenBack to 9 MiB.
        if (offset - writtenBack >= writeBackStep) {
            startWriteBack(fd, writtenBack, offset - writtenBack);
            writtenBack = offset;
        }
    }
}

// Opens (creating when missing) each folder of `parts` below `root` without following any link, so no
// entry can be written through a link that an earlier entry planted.
UniqueFd openParentFolder(int root, const std::vector<std::string>& parts) {
    // A duplicate, so that replacing current never closes the caller's root.
    UniqueFd current(::dup(root));
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        // Folders the archive never listed are created 0755. An existing one is accepted, and the
        // openat below then rejects a link or a file in its place.
        if (::mkdirat(current.get(), parts[index].c_str(), 0755) != 0 && errno != EEXIST) {
            throw ArchiveError("The archive could not be written.");
        }
        UniqueFd next(
            ::openat(current.get(), parts[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw ArchiveError("The archive writes through a link or over a file.");
        current = std::move(next);
    }
    return current;
}

// Drops empty components, which a trailing slash yields, and ".": "./a/b/" gives [a, b].
std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(path)) {
        const auto text = part.string();
        if (!text.empty() && text != ".") parts.push_back(text);
    }
    return parts;
}

void writeEntry(archive* reader, archive_entry* entry, int root, const std::string& path,
                std::uint64_t& totalBytes, const ExpansionLimits& limits) {
    const auto parts = pathParts(path);
    // A path made only of "." or slashes writes nothing.
    if (parts.empty()) return;
    const auto parent = openParentFolder(root, parts);
    const auto& name = parts.back();
    // The 0755 mask removes write access for group and others, and the setuid, setgid and sticky
    // bits.
    const mode_t permissions = archive_entry_perm(entry) & 0755;
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            // Owner bits are forced on so later entries can be written inside. An existing folder
            // is accepted, but the openat must then find a real folder, not a link or a file.
            if (::mkdirat(parent.get(), name.c_str(), permissions | 0700) != 0 && errno != EEXIST) {
                throw ArchiveError("The archive could not be written.");
            }
            UniqueFd folder(
                ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder) throw ArchiveError("The archive writes through a link or over a file.");
            return;
        }
        case AE_IFLNK:
            // An existing name makes symlinkat fail, reported as a repeated name.
            if (::symlinkat(archive_entry_symlink(entry), parent.get(), name.c_str()) != 0) {
                throw ArchiveError("The archive holds the same name twice.");
            }
            return;
        default: {
            // Only regular files reach this case, since expandEntries rejects other types first;
            // O_EXCL refuses a name already written.
            UniqueFd file(::openat(parent.get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
            if (!file) throw ArchiveError("The archive holds the same name twice.");
            copyData(reader, file.get(), totalBytes, limits);
            // The umask may have narrowed the permissions given to openat().
            if (::fchmod(file.get(), permissions) != 0)
                throw ArchiveError("The archive could not be written.");
            // What is expanded is usually installed next: writing it back now leaves little for the sync
            // that must precede the installation's first swap.
            startWriteBack(file.get());
        }
    }
}

// Checks and writes every entry `reader` yields below `root`, telling `expanded` about each.
template <typename Expanded>
void expandEntries(archive* reader, int root, const ExpansionLimits& limits, Expanded&& expanded) {
    // Counted before any other check, so a rejected entry still counts: with maximumEntries 2,
    // reading a third header throws.
    std::uint64_t entries = 0;
    std::uint64_t totalBytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) throw ArchiveError(reasonOf(reader, "The archive is damaged."));
        if (++entries > limits.maximumEntries) throw ArchiveError("The archive holds too many entries.");

        const char* rawPath = archive_entry_pathname(entry);
        // A missing name becomes empty, which checkEntryPath refuses.
        const std::string path = rawPath != nullptr ? rawPath : "";
        checkEntryPath(path);
        if (archive_entry_hardlink(entry) != nullptr) throw ArchiveError("The archive holds a hard link.");
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            checkLinkTarget(path, archive_entry_symlink(entry));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw ArchiveError("The archive holds an item that is no file, folder or link.");
        }
        // The callback gets only this entry's bytes, the growth of the running total.
        const auto before = totalBytes;
        writeEntry(reader, entry, root, path, totalBytes, limits);
        expanded(entry, path, totalBytes - before);
    }
}

UniqueFd openRoot(const std::filesystem::path& destination) {
    // Every later open works relative to this descriptor.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw ArchiveError("The destination folder cannot be opened.");
    return root;
}

// libarchive's source for a growing file; remembers when the file was abandoned under it.
struct GrowingSource {
    // The buffer is reused for every piece, and abandoned records whether the reader threw
    // GrowingFileAbandoned.
    explicit GrowingSource(const GrowingFile& file) : reader(file) {}
    static constexpr std::size_t pieceBytes = 1024 * 1024;
    GrowingFileReader reader;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(pieceBytes);
    bool abandoned = false;

    // libarchive's read callback: hands back up to one piece in the shared buffer, with 0 at the
    // end. GrowingFileAbandoned is not let through libarchive's C code; it becomes an error return
    // with the flag set, and expandGrowingZip turns that back into GrowingFileAbandoned.
    static la_ssize_t read(archive* handle, void* client, const void** block) {
        auto& source = *static_cast<GrowingSource*>(client);
        try {
            *block = source.buffer.get();
            return static_cast<la_ssize_t>(source.reader.read(source.buffer.get(), pieceBytes));
        } catch (const GrowingFileAbandoned&) {
            source.abandoned = true;
            archive_set_error(handle, EIO, "The archive was abandoned while it was read.");
            return -1;
        }
    }
};

// The central directory, read with bounds from the complete archive.

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
// Bounds the single buffer readAt allocates for the directory.
constexpr std::uint64_t maximumCentralDirectoryBytes = 128ULL * 1024 * 1024;
// The longest link target accepted from the content of a streamed link entry.
constexpr std::size_t maximumLinkTargetBytes = 4095;

// Parse failures raise UnreadableCentralDirectory; mismatches with what was expanded raise the
// plain ArchiveError from disagreement.
UnreadableCentralDirectory damagedDirectory() {
    return UnreadableCentralDirectory("The archive's central directory is damaged.");
}

ArchiveError disagreement() {
    return ArchiveError("The archive's central directory does not match its entries.");
}

// Reads width bytes at at, least significant first: the bytes 0x34 0x12 with width 2 give 0x1234.
// A read past the end counts as damage, and the check is written so that at + width cannot
// overflow.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    if (at > bytes.size() || bytes.size() - at < width) throw damagedDirectory();
    std::uint64_t value = 0;
    for (std::size_t index = width; index-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

// Exactly `size` bytes at `offset`, or nothing when the file ends before them or cannot be read.
std::optional<std::string> readExactly(int fd, std::uint64_t offset, std::size_t size) {
    // A read of zero means the file ended before size bytes.
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count =
            ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

// Bytes of the archive that its central directory locates.
std::string readAt(int fd, std::uint64_t offset, std::size_t size) {
    auto bytes = readExactly(fd, offset, size);
    if (!bytes) throw damagedDirectory();
    return std::move(*bytes);
}

// One central-directory record: the entry's name, its local header's offset, its uncompressed size
// and the mode built by entryMode.
struct CentralEntry {
    std::string name;
    std::uint64_t headerOffset = 0;
    std::uint64_t size = 0;
    mode_t mode = 0;
};

struct DirectoryExtent {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t end = 0;  // where the records after it begin
};

// The end record is 22 bytes and may be followed by a comment of up to 0xffff bytes, so only the
// last 22 + 0xffff bytes are read. A candidate counts only when its signature matches and its
// comment length makes it end exactly at the file's end. A file shorter than 22 bytes has no
// candidate and throws.
DirectoryExtent findCentralDirectory(int fd, std::uint64_t fileSize) {
    constexpr std::size_t endBytes = 22;
    const std::size_t tailBytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, endBytes + 0xffff));
    const auto tail = readAt(fd, fileSize - tailBytes, tailBytes);
    // at runs from tailBytes - 22, the last place a record fits, down to 0, so the match nearest
    // the end wins.
    for (std::size_t at = tailBytes >= endBytes ? tailBytes - endBytes + 1 : 0; at-- > 0;) {
        if (littleEndian(tail, at, 4) != endSignature ||
            at + endBytes + littleEndian(tail, at + 20, 2) != tailBytes) {
            continue;
        }
        const std::uint64_t endOffset = fileSize - tailBytes + at;
        DirectoryExtent extent{littleEndian(tail, at + 10, 2), littleEndian(tail, at + 16, 4),
                               littleEndian(tail, at + 12, 4), endOffset};
        // Any field at its all-ones maximum means the real values live in the zip64 end record,
        // found through the 20-byte locator just before the end record.
        if (extent.entries == 0xffff || extent.offset == 0xffffffff || extent.size == 0xffffffff) {
            if (endOffset < 20) throw damagedDirectory();
            const auto locator = readAt(fd, endOffset - 20, 20);
            if (littleEndian(locator, 0, 4) != zip64LocatorSignature) throw damagedDirectory();
            const auto zip64EndOffset = littleEndian(locator, 8, 8);
            // The zip64 end record's 56 bytes must lie wholly before the locator.
            if (zip64EndOffset > endOffset - 20 || endOffset - 20 - zip64EndOffset < 56)
                throw damagedDirectory();
            const auto zip64End = readAt(fd, zip64EndOffset, 56);
            if (littleEndian(zip64End, 0, 4) != zip64EndSignature) throw damagedDirectory();
            // The directory must now end before the zip64 end record, so end moves there.
            extent = {littleEndian(zip64End, 32, 8), littleEndian(zip64End, 48, 8),
                      littleEndian(zip64End, 40, 8), zip64EndOffset};
        }
        // The directory must fit between its offset and end and be at most 128 MiB; the
        // subtraction form cannot overflow.
        if (extent.size > maximumCentralDirectoryBytes || extent.offset > extent.end ||
            extent.end - extent.offset < extent.size) {
            throw damagedDirectory();
        }
        return extent;
    }
    throw UnreadableCentralDirectory("The archive's central directory cannot be found.");
}

// The zip64 extra field holds, in this order, each of these values whose 32-bit field is all ones.
void applyZip64Extra(std::string_view extra, std::uint64_t& size, std::uint64_t& headerOffset,
                     std::uint64_t compressedSize) {
    // Walks the extra field's records, each a 2-byte id, a 2-byte length and data; a length beyond
    // the field is clipped, and a read past the clipped data throws. Only values at all ones are
    // present, in order. With size and header offset at all ones but not the compressed size, size
    // is at data bytes 0 to 7 and the offset at 8 to 15; with all three, the offset moves to 16 to
    // 23.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto id = littleEndian(extra, at, 2);
        const auto length = static_cast<std::size_t>(littleEndian(extra, at + 2, 2));
        const auto data = extra.substr(at + 4, std::min(length, extra.size() - at - 4));
        if (id == 0x0001) {
            std::size_t field = 0;
            if (size == 0xffffffff) size = littleEndian(data, 8 * field++, 8);
            if (compressedSize == 0xffffffff) ++field;
            if (headerOffset == 0xffffffff) headerOffset = littleEndian(data, 8 * field, 8);
            return;
        }
        at += 4 + length;
    }
}

// Entries made on a Unix host carry st_mode in the upper 16 bits of the external attributes, and a
// missing type becomes regular. Others get a folder or file from the DOS folder bit, with
// permissive modes that the 0755 mask later narrows. A name ending in "/" marks a folder: "docs/"
// with S_IFREG | 0666 becomes S_IFDIR | 0666.
mode_t entryMode(std::uint64_t madeBy, std::uint64_t externalAttributes, const std::string& name) {
    constexpr std::uint64_t unixHost = 3;
    constexpr std::uint64_t dosFolder = 0x10;
    mode_t mode = 0;
    if ((madeBy >> 8) == unixHost && (externalAttributes >> 16) != 0) {
        mode = static_cast<mode_t>(externalAttributes >> 16);
        if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    } else {
        mode = (externalAttributes & dosFolder) != 0 ? (S_IFDIR | 0777) : (S_IFREG | 0666);
    }
    if (!name.empty() && name.back() == '/' && S_ISREG(mode)) mode = (mode & ~S_IFMT) | S_IFDIR;
    return mode;
}

std::vector<CentralEntry> centralDirectory(int fd, std::uint64_t fileSize, const ExpansionLimits& limits) {
    const auto extent = findCentralDirectory(fd, fileSize);
    // Checked before the directory is read, so an oversized count fails without reading it.
    if (extent.entries > limits.maximumEntries) throw ArchiveError("The archive holds too many entries.");
    const auto directory = readAt(fd, extent.offset, static_cast<std::size_t>(extent.size));
    std::vector<CentralEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < extent.entries; ++index) {
        // Each record is a fixed 46-byte header followed by its name, extra field and comment.
        if (littleEndian(directory, at, 4) != centralHeaderSignature) throw damagedDirectory();
        const auto nameBytes = static_cast<std::size_t>(littleEndian(directory, at + 28, 2));
        const auto extraBytes = static_cast<std::size_t>(littleEndian(directory, at + 30, 2));
        const auto commentBytes = static_cast<std::size_t>(littleEndian(directory, at + 32, 2));
        // The record's variable part must fit in what is left of the directory.
        if (directory.size() - at < 46 + nameBytes + extraBytes + commentBytes) throw damagedDirectory();
        CentralEntry entry;
        entry.name = directory.substr(at + 46, nameBytes);
        entry.size = littleEndian(directory, at + 24, 4);
        entry.headerOffset = littleEndian(directory, at + 42, 4);
        applyZip64Extra(std::string_view(directory).substr(at + 46 + nameBytes, extraBytes), entry.size,
                        entry.headerOffset, littleEndian(directory, at + 20, 4));
        entry.mode =
            entryMode(littleEndian(directory, at + 4, 2), littleEndian(directory, at + 38, 4), entry.name);
        entries.push_back(std::move(entry));
        at += 46 + nameBytes + extraBytes + commentBytes;
    }
    // Sorted by local header offset, the order in which a streaming read meets the entries, so
    // completeStreamedZip can compare the two lists by index.
    std::sort(entries.begin(), entries.end(),
              [](const CentralEntry& a, const CentralEntry& b) { return a.headerOffset < b.headerOffset; });
    return entries;
}

std::string localName(int fd, std::uint64_t headerOffset) {
    // The local header is 30 bytes, with the name's length at byte 26 and the name right after the
    // header.
    const auto header = readAt(fd, headerOffset, 30);
    if (littleEndian(header, 0, 4) != localHeaderSignature) throw disagreement();
    return readAt(fd, headerOffset + 30, static_cast<std::size_t>(littleEndian(header, 26, 2)));
}

// Gives an expanded entry what only the central directory records: a link, or its permissions.
void applyCentralEntry(int root, const StreamedZipEntry& expanded, const CentralEntry& central) {
    // Reopens the expanded item's parent without following links, as writeEntry did.
    const auto parts = pathParts(expanded.path);
    if (parts.empty()) return;
    const auto parent = openParentFolder(root, parts);
    const auto& name = parts.back();
    const mode_t permissions = central.mode & 0755;
    switch (central.mode & S_IFMT) {
        case S_IFDIR: {
            // Each kind must match what the streamed read produced.
            if (!expanded.folder) throw disagreement();
            UniqueFd folder(
                ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder || ::fchmod(folder.get(), permissions | 0700) != 0)
                throw ArchiveError("The archive could not be written.");
            return;
        }
        case S_IFREG: {
            if (expanded.folder) throw disagreement();
            UniqueFd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file || ::fchmod(file.get(), permissions) != 0)
                throw ArchiveError("The archive could not be written.");
            return;
        }
        case S_IFLNK: {
            struct stat status {};
            // Already a link, because the streamed read knew its type, so nothing is left to do.
            if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                return;
            // Otherwise the streamed read wrote the link as a regular file whose content is the
            // target, which must be 1 to 4095 bytes long.
            if (expanded.folder || expanded.size == 0 || expanded.size > maximumLinkTargetBytes)
                throw ArchiveError("The archive holds a link that leaves its bundle.");
            UniqueFd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file) throw ArchiveError("The archive could not be written.");
            const auto target = readExactly(file.get(), 0, static_cast<std::size_t>(expanded.size));
            if (!target) throw ArchiveError("The archive could not be written.");
            // c_str() would cut the target at a NUL, so a NUL is refused.
            if (target->find('\0') != std::string::npos)
                throw ArchiveError("The archive holds a link that leaves its bundle.");
            // The target gets the same containment check as links seen while streaming, before the
            // file is replaced by a real link.
            checkLinkTarget(expanded.path, target->c_str());
            if (::unlinkat(parent.get(), name.c_str(), 0) != 0 ||
                ::symlinkat(target->c_str(), parent.get(), name.c_str()) != 0) {
                throw ArchiveError("The archive could not be written.");
            }
            return;
        }
        default:
            throw ArchiveError("The archive holds an item that is no file, folder or link.");
    }
}

}  // namespace

void expandZip(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
               ExpansionLimits limits) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    if (!reader) throw ArchiveError("The archive reader could not start.");
    archive_read_support_format_zip(reader.get());
    // Reads the file in 1 MiB blocks.
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1024 * 1024) != ARCHIVE_OK) {
        throw ArchiveError(reasonOf(reader.get(), "The archive cannot be opened."));
    }
    const auto root = openRoot(destination);
    expandEntries(reader.get(), root.get(), limits, [](archive_entry*, const std::string&, std::uint64_t) {});
}

std::vector<StreamedZipEntry> expandGrowingZip(const GrowingFile& archivePath,
                                               const std::filesystem::path& destination,
                                               ExpansionLimits limits) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    if (!reader) throw ArchiveError("The archive reader could not start.");
    // The streamable zip reader works entry by entry from the local headers and never seeks.
    archive_read_support_format_zip_streamable(reader.get());
    GrowingSource source(archivePath);
    std::vector<StreamedZipEntry> expanded;
    try {
        if (archive_read_open(reader.get(), &source, nullptr, &GrowingSource::read, nullptr) != ARCHIVE_OK) {
            throw ArchiveError(reasonOf(reader.get(), "The archive cannot be opened."));
        }
        const auto root = openRoot(destination);
        expandEntries(
            reader.get(), root.get(), limits,
            [&](archive_entry* entry, const std::string& path, std::uint64_t bytes) {
                const auto type = archive_entry_filetype(entry);
                // A link records its target's length; other entries record the bytes written.
                const auto size = type == AE_IFLNK ? std::strlen(archive_entry_symlink(entry)) : bytes;
                // The header position is later matched against the central directory's local
                // header offset.
                expanded.push_back({static_cast<std::uint64_t>(archive_read_header_position(reader.get())),
                                    path, type == AE_IFDIR, size});
            });
    } catch (const ArchiveError&) {
        // An abandonment reaches here as a libarchive ArchiveError, and the flag turns it back
        // into GrowingFileAbandoned; other errors pass through unchanged.
        if (source.abandoned) throw GrowingFileAbandoned();
        throw;
    }
    return expanded;
}

// Needs the finished archive and the list expandGrowingZip returned for it. Entries match by
// position: the same header offset, the same size (folders excepted) and the same name in the
// local header as in the central directory.
void completeStreamedZip(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
                         const std::vector<StreamedZipEntry>& expanded, ExpansionLimits limits) {
    UniqueFd file(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0)
        throw UnreadableCentralDirectory("The archive cannot be opened.");
    // The size comes from fstat on the open descriptor, so it belongs to the same file that is
    // parsed.
    const auto central = centralDirectory(file.get(), static_cast<std::uint64_t>(status.st_size), limits);
    if (central.size() != expanded.size()) throw disagreement();
    const auto root = openRoot(destination);
    for (std::size_t index = 0; index < central.size(); ++index) {
        const auto& entry = expanded[index];
        const bool folder = S_ISDIR(central[index].mode);
        if (central[index].headerOffset != entry.headerOffset ||
            (!folder && central[index].size != entry.size) ||
            localName(file.get(), entry.headerOffset) != central[index].name) {
            throw disagreement();
        }
        applyCentralEntry(root.get(), entry, central[index]);
    }
}

void createZip(const std::vector<std::filesystem::path>& items, const std::filesystem::path& archivePath,
               ZipCompression compression) {
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    if (!writer) throw ArchiveError("The archive writer could not start.");
    archive_write_set_format_zip(writer.get());
    // "store" turns compression off; otherwise libarchive's default zip compression applies.
    if (compression == ZipCompression::stored &&
        archive_write_set_options(writer.get(), "zip:compression=store") != ARCHIVE_OK) {
        throw ArchiveError(reasonOf(writer.get(), "The archive cannot be created."));
    }
    if (archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
        throw ArchiveError(reasonOf(writer.get(), "The archive cannot be created."));
    }
    // Records each item as lstat sees it, so a link is stored as a link with its target text, and
    // links and folders carry no data.
    const auto add = [&](const std::filesystem::path& path, const std::string& name) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) throwErrno("stat " + path.string());
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_copy_stat(entry.get(), &status);
        archive_entry_set_pathname(entry.get(), name.c_str());
        if (S_ISLNK(status.st_mode)) {
            archive_entry_set_symlink(entry.get(), std::filesystem::read_symlink(path).c_str());
            archive_entry_set_size(entry.get(), 0);
        } else if (S_ISDIR(status.st_mode)) {
            archive_entry_set_size(entry.get(), 0);
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw ArchiveError(reasonOf(writer.get(), "The archive could not be written."));
        }
        if (S_ISREG(status.st_mode)) {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) throwErrno("open " + path.string());
            constexpr std::size_t chunkBytes = 64 * 1024;
            const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBytes);
            ssize_t count = 0;
            // A read of zero ends the file's data.
            while ((count = ::read(fd.get(), buffer.get(), chunkBytes)) > 0) {
                if (archive_write_data(writer.get(), buffer.get(), static_cast<std::size_t>(count)) < 0) {
                    throw ArchiveError(reasonOf(writer.get(), "The archive could not be written."));
                }
            }
            if (count < 0) throwErrno("read " + path.string());
        }
    };
    for (const auto& item : items) {
        const auto top = item.filename();
        add(item, top.string());
        // Only real folders are walked; a link to a folder stays a single entry.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(item))) continue;
        for (auto walker = std::filesystem::recursive_directory_iterator(item);
             walker != std::filesystem::recursive_directory_iterator(); ++walker) {
            // Names use "/" and start with the item's own name: item "/x/app" with file
            // "/x/app/bin/t" gives "app/bin/t", and folders get a trailing "/".
            const auto name = (top / walker->path().lexically_relative(item)).generic_string();
            add(walker->path(), walker->is_directory() && !walker->is_symlink() ? name + "/" : name);
        }
    }
    // Closing finishes the archive, including its central directory, so its failure is reported.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw ArchiveError(reasonOf(writer.get(), "The archive could not be written."));
    }
}

}  // namespace halvex::platform
