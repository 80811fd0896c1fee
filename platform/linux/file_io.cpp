/*
 * Wraps Linux file calls for the rest of the platform layer: each descriptor is owned by a
 * UniqueFd, and failures become std::system_error values that carry errno and the operation's
 * name. writeFileAtomically writes a hidden temporary named with randomUUID, locks it, syncs it,
 * renames it over the target and syncs the folder. removeAbandonedTemporaryFiles and
 * createLockedTemporary rely on the same flock on those temporaries, so a sweep removes only files
 * whose writer has gone. Tree helpers copy, move, remove and sync whole folders, and the work
 * namespace names scratch items and sweeps them by prefix.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/fault_injection.h"
#include "platform/path_exchange.h"
#include "platform/work_names.h"

namespace halvex::platform {

// A self-move does nothing; otherwise this object takes over the other's descriptor, and reset
// closes the one it held before.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Gives up ownership without closing, so the caller must close the returned descriptor; this
// object then holds -1.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Any value below zero means no descriptor is held, so nothing is closed before adopting fd.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// The generic category lets the code compare equal to std::errc values, and what becomes the start
// of the exception's message.
void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Reads errno when called, so it must come directly after the failing call, before anything else
// can change errno.
void throwErrno(const std::string& what) {
    throwErrno(errno, what);
}

// The regular-file check runs on the opened descriptor rather than on the path, so the file
// checked is the file read; O_NOCTTY stops an opened terminal from becoming the controlling one.
std::string readFile(const std::filesystem::path& path, std::size_t maximumBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throwErrno("open " + path.string());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throwErrno("stat " + path.string());
    if (!S_ISREG(status.st_mode)) throwErrno(EINVAL, "not a regular file: " + path.string());
    return readDescriptor(fd.get(), maximumBytes, path.string());
}

// Reads to end of file in 64 KiB pieces and retries interrupted reads. The limit is checked before
// each append: with maximumBytes 100, a first read of 64 bytes is kept and a second read of 64
// bytes (128 > 100) throws EFBIG. A file of exactly maximumBytes is accepted.
std::string readDescriptor(int fd, std::size_t maximumBytes, const std::string& name) {
    std::string result;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno("read " + name);
        }
        if (count == 0) break;
        if (result.size() + static_cast<std::size_t>(count) > maximumBytes) throwErrno(EFBIG, "read " + name);
        result.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return result;
}

// write may accept fewer bytes than asked, so each pass drops what was written from the front and
// retries with the rest; empty bytes writes nothing.
void writeAll(int fd, std::string_view bytes, const std::string& name) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + name);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// O_APPEND places every write at the current end, O_NOFOLLOW fails when the final component is a
// symbolic link, and mode only matters when the file is created.
UniqueFd openForAppend(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throwErrno("open " + path.string());
    return fd;
}

namespace {

// Removes the temporary file unless the rename consumed it.
struct TemporaryFileGuard {
    // Set by createLockedTemporary; armed says whether destruction unlinks it.
    std::filesystem::path path;
    bool armed = true;
    ~TemporaryFileGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

}  // namespace

namespace {

// 36 is the length of randomUUID's text, which isAtomicWriteTemporary and
// removeAbandonedTemporaryFiles both rely on to recognise temporaries.
constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::size_t uuidLength = 36;

// ".<name>.<UUID>.tmp", as writeFileAtomically names its temporary files.
// A folder's entries; none for one that cannot be read, which keeps its leftovers until it can be.
std::vector<std::string> entriesIfReadable(const std::filesystem::path& folder) {
    // directoryEntries already returns nothing for a missing folder; this also swallows any other
    // error it throws.
    try {
        return directoryEntries(folder);
    } catch (const std::system_error&) {
        return {};
    }
}

// Only an uppercase-hex UUID matches, as randomUUID writes it. Once ".tmp" is removed, at least 38
// characters must remain (the leading dot, the separating dot and the UUID), so the name between
// may be empty. For "a.json", ".a.json." plus the UUID is 44 characters, index 7 holds the
// separating dot, and the UUID needs dashes at 8, 13, 18 and 23.
bool isAtomicWriteTemporary(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(temporarySuffix)) return false;
    name.remove_suffix(temporarySuffix.size());
    if (name.size() < uuidLength + 2 || name[name.size() - uuidLength - 1] != '.') return false;
    const auto uuid = name.substr(name.size() - uuidLength);
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        const char c = uuid[index];
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Whether `path` still names the file open as `fd` (nobody removed or replaced it).
bool namesDescriptor(const std::filesystem::path& path, int fd) {
    struct stat open {
    }, named{};
    // lstat does not follow a link, so a link put in the file's place does not match. Any failure
    // of either call counts as no match.
    if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Creates and locks a new temporary file for `path`. The lock lasts until the descriptor closes, after the
// rename; a sweeper that took the file in the moment before the lock makes this try another name.
UniqueFd createLockedTemporary(const std::filesystem::path& folder, const std::filesystem::path& path,
                               mode_t mode, TemporaryFileGuard& temporary) {
    while (true) {
        // Each attempt gets a fresh UUID; O_EXCL makes creation fail rather than reuse an existing
        // file, and that failure throws instead of retrying.
        temporary.path = folder / ("." + path.filename().string() + "." + randomUUID() + ".tmp");
        UniqueFd fd(
            ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) throwErrno("create " + temporary.path.string());
        // Armed as soon as the file exists, so an exception while locking still removes it.
        temporary.armed = true;
        // Blocks until a sweeper holding the lock lets go; only interruption retries.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throwErrno("lock " + temporary.path.string());
        }
        if (namesDescriptor(temporary.path, fd.get())) return fd;
        // The name no longer refers to this file, so the guard must not unlink it; the next pass
        // sets a new name before arming again.
        temporary.armed = false;
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A bare file name writes into the current folder.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Only leftovers for this same file name are swept, and those still locked by a live writer
    // stay.
    removeAbandonedTemporaryFiles(folder, path.filename().string());
    // Starts disarmed; createLockedTemporary arms it once a file exists.
    TemporaryFileGuard temporary{{}, false};
    UniqueFd fd = createLockedTemporary(folder, path, mode, temporary);
    faultPoint(FileOperation::write, temporary.path);
    // Any step before the rename that throws lets the guard remove the temporary, and an existing
    // file at path stays untouched.
    writeAll(fd.get(), bytes, temporary.path.string());
    // The umask may have narrowed the mode given to open().
    if (::fchmod(fd.get(), mode) != 0) throwErrno("chmod " + temporary.path.string());
    faultPoint(FileOperation::fsync, temporary.path);
    // The data must reach disk before the rename makes it visible under path, so after a crash
    // path holds either the old content or the complete new content.
    if (::fsync(fd.get()) != 0) throwErrno("fsync " + temporary.path.string());
    faultPoint(FileOperation::rename, path);
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) throwErrno("rename " + path.string());
    // After the rename the temporary name no longer exists, so the guard must unlink nothing.
    temporary.armed = false;
    // Closing here releases the flock, and close's error is checked instead of being dropped in
    // UniqueFd's destructor.
    if (::close(fd.release()) != 0) throwErrno("close " + path.string());
    // The rename becomes durable only once the folder holding both names is synced.
    fsyncDirectory(folder);
}

// An empty forName sweeps temporaries of every name. Otherwise the entry's length must be the name
// plus 42 (two dots, the UUID and ".tmp"), and the name must sit right after the leading dot; for
// "a.json" that is 48 characters.
void removeAbandonedTemporaryFiles(const std::filesystem::path& folder, std::string_view forName) {
    const auto names = entriesIfReadable(folder);
    for (const auto& name : names) {
        if (!isAtomicWriteTemporary(name)) continue;
        if (!forName.empty() && (name.size() != forName.size() + uuidLength + 2 + temporarySuffix.size() ||
                                 name.compare(1, forName.size(), forName) != 0))
            continue;
        const auto path = folder / name;
        // Read-only and non-blocking; when it fails (the entry is gone, or is a link) the entry is
        // skipped.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        // A live writer holds the lock; a dead one's lock went with its process.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The name may have been replaced between open and lock, so only the file actually locked
        // is removed. The lock lasts until fd closes after the unlink, which is why a writer that
        // locks after that finds its name gone and retries.
        if (!namesDescriptor(path, fd.get())) continue;
        faultPoint(FileOperation::remove, path);
        ::unlink(path.c_str());
    }
}

std::vector<std::string> directoryEntries(const std::filesystem::path& folder) {
    // closedir runs on every return and throw.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) {
        // A missing folder lists as empty rather than failing.
        if (errno == ENOENT) return {};
        throwErrno("open folder " + folder.string());
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) throwErrno("read folder " + folder.string());
            return names;
        }
        const std::string_view name = entry->d_name;
        // Names come in readdir's order, which is unspecified.
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// Makes the path absolute against the current folder, then resolves links, "." and ".." in the
// part that exists and keeps any missing tail as written.
std::filesystem::path canonicalPath(const std::filesystem::path& folder) {
    return std::filesystem::weakly_canonical(folder.is_absolute() ? folder
                                                                  : std::filesystem::absolute(folder));
}

// Resolves only the parent, so a link as the final component stays a link instead of being
// followed: "/a/b/../item" gives weakly_canonical("/a/b/..") / "item", which is "/a/item" when no
// links intervene. Roots and paths ending in ".", ".." or a separator have no plain final name and
// are resolved whole.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    const auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
    const auto name = absolute.filename();
    if (!absolute.has_relative_path() || name.empty() || name == "." || name == "..") {
        return std::filesystem::weakly_canonical(absolute);
    }
    return std::filesystem::weakly_canonical(absolute.parent_path()) / name;
}

// Creates parents first by recursion, stopping at the root where parent_path equals the path. An
// existing folder is accepted at any level, and an existing non-folder fails with ENOTDIR. EEXIST
// from mkdir is tolerated for a folder that appeared between stat and mkdir. Each folder created
// gets mode, narrowed by the umask.
void createDirectories(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return;
        throwErrno(ENOTDIR, "create folder " + path.string());
    }
    if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
    faultPoint(FileOperation::createFolder, path);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throwErrno("create folder " + path.string());
}

// Unlike createDirectories, an item already at path is an error.
void createDirectory(const std::filesystem::path& path, mode_t mode) {
    faultPoint(FileOperation::createFolder, path);
    if (::mkdir(path.c_str(), mode) != 0) throwErrno("create folder " + path.string());
}

// Uses lstat, so a link to a folder does not count as a folder.
bool isFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// access checks against the real user and group IDs, not the effective ones.
bool isWritable(const std::filesystem::path& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

// SYNC_FILE_RANGE_WRITE only starts write-back of the range and does not wait; the result is
// ignored, so this is a hint.
void startWriteBack(int fd, std::int64_t offset, std::int64_t length) {
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// Syncing a folder makes the names created, renamed or removed in it durable; EINVAL, returned
// where a folder cannot be synced, is not treated as an error.
void fsyncDirectory(const std::filesystem::path& path) {
    faultPoint(FileOperation::fsync, path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwErrno("open folder " + path.string());
    if (::fsync(fd.get()) != 0 && errno != EINVAL) throwErrno("fsync folder " + path.string());
}

namespace {

// The target must not exist yet (O_EXCL), and a link as source fails (O_NOFOLLOW). The target
// starts at 0600 and gets the source's permission bits only after all data is written.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
              Durability durability) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!source) throwErrno("open " + from.string());
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!target) throwErrno("create " + to.string());
    bool inKernel = true;
    while (inKernel) {
        // Copies up to 1 GiB per call inside the kernel and advances both files' offsets; zero
        // means the source is exhausted.
        const ssize_t copied = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, 1 << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) break;
        if (errno == EINTR) continue;
        // Across file systems (and on some of them) the kernel refuses; copy through a buffer instead.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throwErrno("copy " + from.string());
        inKernel = false;
    }
    // The buffered copy continues from where the kernel copy stopped, since both offsets moved
    // with it; the inner loop finishes short writes.
    if (!inKernel) {
        constexpr std::size_t chunkBytes = 64 * 1024;
        const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBytes);
        while (true) {
            const ssize_t count = ::read(source.get(), buffer.get(), chunkBytes);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throwErrno("read " + from.string());
            if (count == 0) break;
            for (ssize_t done = 0; done < count;) {
                const ssize_t written =
                    ::write(target.get(), buffer.get() + done, static_cast<std::size_t>(count - done));
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) throwErrno("write " + to.string());
                done += written;
            }
        }
    }
    // mode & 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    if (::fchmod(target.get(), mode & 07777) != 0) throwErrno("chmod " + to.string());
    if (durability == Durability::fsyncEach) {
        if (::fsync(target.get()) != 0) throwErrno("fsync " + to.string());
    } else {
        // Start writing the data back now, so the later syncTree mostly waits for I/O in flight.
        startWriteBack(target.get());
    }
}

}  // namespace

// Copies one item by its type and recurses into folders; links are recreated with the same target
// text and are not followed, and any other type throws EINVAL. Items already copied stay at to
// when a later one fails.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to, Durability durability) {
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) throwErrno("stat " + from.string());
    faultPoint(FileOperation::copy, to);
    if (S_ISLNK(status.st_mode)) {
        if (::symlink(std::filesystem::read_symlink(from).c_str(), to.c_str()) != 0) {
            throwErrno("link " + to.string());
        }
    } else if (S_ISDIR(status.st_mode)) {
        // Created 0700 so the copy can fill it even when the source folder's mode forbids writing;
        // its real mode is set after its children.
        if (::mkdir(to.c_str(), 0700) != 0) throwErrno("create folder " + to.string());
        for (const auto& entry : std::filesystem::directory_iterator(from)) {
            copyTree(entry.path(), to / entry.path().filename(), durability);
        }
        if (::chmod(to.c_str(), status.st_mode & 07777) != 0) throwErrno("chmod " + to.string());
        // Synced after its entries exist, so their names are durable.
        if (durability == Durability::fsyncEach) fsyncDirectory(to);
    } else if (S_ISREG(status.st_mode)) {
        copyFile(from, to, status.st_mode, durability);
    } else {
        throwErrno(EINVAL, "not a file, folder or link: " + from.string());
    }
}

// rename is tried first; EXDEV means the two paths lie on different file systems, and the tree is
// then copied with deferred durability. Any other error throws.
void moveOrCopyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    faultPoint(FileOperation::rename, to);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throwErrno("rename " + from.string());
    copyTree(from, to, Durability::deferred);
}

void replaceItem(const std::filesystem::path& destination, const std::filesystem::path& replacement) {
    exchangePaths(replacement, destination);
}

void renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
    faultPoint(FileOperation::rename, to);
    if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("rename " + from.string());
}

// remove_all removes path and everything below it without following links; a missing path is not
// an error.
void removeTree(const std::filesystem::path& path) {
    faultPoint(FileOperation::remove, path);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw std::system_error(error, "remove " + path.string());
}

void removeTreeQuietly(const std::filesystem::path& path) noexcept {
    try {
        removeTree(path);
    } catch (...) {
        // Left for the next sweep: this runs where no failure can be reported.
    }
}

bool itemExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// True unless lstat proved the path absent with ENOENT or ENOTDIR, so an error such as EACCES
// counts as possibly present.
bool mayExist(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// stat follows links; anything that is not a regular file, including a missing path, yields
// nullopt.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// Removes each recorded path; removeTreeQuietly swallows any failure.
WorkItems::~WorkItems() {
    for (const auto& path : paths_) removeTreeQuietly(path);
}

// Parent folders get 0700 and may already exist, but the folder itself must be new, so two scopes
// cannot share one folder.
ScopedFolder::ScopedFolder(std::filesystem::path path, mode_t mode) : path_(std::move(path)) {
    if (path_.has_parent_path()) createDirectories(path_.parent_path(), 0700);
    createDirectory(path_, mode);
}

namespace {

void syncItem(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throwErrno("stat " + path.string());
    if (S_ISLNK(status.st_mode)) return;  // a link is written with its folder
    const bool folder = S_ISDIR(status.st_mode);
    if (folder) {
        // Children are synced before their folder, so every name the folder lists points at
        // durable content.
        for (const auto& entry : std::filesystem::directory_iterator(path)) syncItem(entry.path());
    }
    UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throwErrno("open " + path.string());
    // Files use fdatasync, which skips metadata not needed to read the data back; folders need a
    // full fsync.
    const int result = folder ? ::fsync(fd.get()) : ::fdatasync(fd.get());
    // EINVAL: the file system or the item keeps no data of its own to write back, so nothing can be lost.
    if (result != 0 && errno != EINVAL) throwErrno("sync " + path.string());
}

}  // namespace

void syncTree(const std::filesystem::path& path) {
    faultPoint(FileOperation::fsync, path);
    syncItem(path);
}

// For each regular file below path, waits for write-back already started (for example by
// startWriteBack), then writes and waits for the rest. Links are not followed, and any error ends
// the walk or skips the file without throwing.
void awaitWriteBack(const std::filesystem::path& path) noexcept {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->symlink_status(error).type() != std::filesystem::file_type::regular) continue;
        UniqueFd fd(::open(entry->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        ::sync_file_range(fd.get(), 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    // Written data may still sit in the disk's own cache; syncing the folder flushes that cache too.
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

// Uses lstat, so a link yields its own device and inode, not those of its target.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Follows links, unlike identityOf. Times become nanoseconds since the epoch: tv_sec 2 and tv_nsec
// 5 give 2000000005.
std::optional<FileStamp> stampOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileStamp{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim)};
}

// Fills 16 bytes from getrandom, looping over short reads and interruptions.
std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno("getrandom");
        }
        filled += static_cast<std::size_t>(count);
    }
    // Sets the version-4 and variant bits of the RFC 4122 layout.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 37 bytes hold the 36 characters plus snprintf's terminating NUL; the hex is uppercase, which
    // is what isAtomicWriteTemporary accepts.
    std::array<char, 37> text{};
    std::snprintf(text.data(), text.size(),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text.data(), 36);
}

}  // namespace halvex::platform

namespace halvex::platform::work {

// Only forms the name prefix + UUID + suffix inside folder; nothing is created.
std::filesystem::path hiddenName(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
    return folder / (std::string(prefix) + randomUUID() + std::string(suffix));
}

// Removes every entry whose name starts with any of the prefixes, each at most once. An unreadable
// folder is skipped, and entries that cannot be removed stay for a later sweep.
void sweep(const std::filesystem::path& folder, std::span<const std::string_view> prefixes) {
    const auto names = entriesIfReadable(folder);
    for (const auto& name : names) {
        for (const auto prefix : prefixes) {
            if (!name.starts_with(prefix)) continue;
            removeTreeQuietly(folder / name);
            break;
        }
    }
}

void sweepHidden(const std::filesystem::path& folder) {
    // Matches every name starting with a dot.
    constexpr std::array<std::string_view, 1> hidden = {"."};
    sweep(folder, hidden);
}

void sweepAll(const std::filesystem::path& folder) {
    // The empty prefix matches every name, so all of the folder's contents go while the folder
    // itself stays.
    constexpr std::array<std::string_view, 1> everything = {""};
    sweep(folder, everything);
}

}  // namespace halvex::platform::work
