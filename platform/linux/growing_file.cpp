/*
 * Lets a writer append to a file while readers follow behind it. The writer calls publish with the
 * number of bytes on disk, then finish or abandon, and each call wakes every waiter on one
 * condition variable. GrowingFileReader blocks in waitPast until bytes beyond its position exist,
 * then reads them with pread; sha256HexOfGrowingFile drains such a reader into a digest.
 */
#include "platform/growing_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/sha256.h"

namespace halvex::platform {

void GrowingFile::publish(std::int64_t size) {
    {
        const std::lock_guard lock(mutex_);
        // max keeps the published size from moving backward when calls arrive out of order.
        published_ = std::max(published_, size);
    }
    changed_.notify_all();
}

void GrowingFile::finish() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void GrowingFile::abandon() {
    {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_all();
}

bool GrowingFile::abandoned() const {
    const std::lock_guard lock(mutex_);
    return abandoned_;
}

std::int64_t GrowingFile::waitPast(std::int64_t offset) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || finished_ || published_ > offset; });
    if (abandoned_) throw GrowingFileAbandoned();
    // Once finished with nothing past offset, returns offset itself: with 100 bytes published and
    // a reader at 100, the reader sees 0 bytes available, which is its end.
    return std::max(published_, offset);
}

std::size_t GrowingFileReader::read(char* buffer, std::size_t capacity) {
    const auto available = file_.waitPast(position_) - position_;
    if (available == 0) return 0;
    // The file exists once anything is published; a file started over under this reader is abandoned.
    if (!fd_) fd_ = UniqueFd(::open(file_.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) throw GrowingFileAbandoned();
    const auto wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(capacity)));
    ssize_t count = 0;
    do {
        count = ::pread(fd_.get(), buffer, wanted, position_);
    } while (count < 0 && errno == EINTR);
    // Published bytes that cannot be read were truncated away: the writer started over.
    if (count <= 0) throw GrowingFileAbandoned();
    position_ += count;
    return static_cast<std::size_t>(count);
}

std::string sha256HexOfGrowingFile(const GrowingFile& file) {
    constexpr std::size_t pieceBytes = 1024 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(pieceBytes);
    GrowingFileReader reader(file);
    Sha256 digest;
    while (const auto count = reader.read(buffer.get(), pieceBytes)) {
        digest.update(std::string_view(buffer.get(), count));
    }
    // Catches an abandonment that came after the last read returned.
    if (file.abandoned()) throw GrowingFileAbandoned();
    return hexString(digest.finish());
}

}  // namespace halvex::platform
