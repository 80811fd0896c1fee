#pragma once

// A file that one thread appends to while other threads read it, so that the work on a download (its
// digest, its expansion) keeps pace with the bytes as they arrive. The writer publishes how far the file
// is written; readers wait for the bytes they need until the writer publishes them, finishes, or gives up.
// A reader that gets to the end of a finished file has read exactly the file's bytes; anything else (the
// writer gave up or started the file over, a read came up short) ends the reader with GrowingFileAbandoned.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/file_io.h"

namespace halvex::platform {

class GrowingFileAbandoned : public std::runtime_error {
  public:
    GrowingFileAbandoned() : std::runtime_error("The file was abandoned while it was read.") {}
};

class GrowingFile {
  public:
    explicit GrowingFile(std::filesystem::path path) : path_(std::move(path)) {}
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writer: the first `size` bytes are in the file.
    void publish(std::int64_t size);
    // Writer: the file is complete at its last published size.
    void finish();
    // Writer: the file will not be completed as published (an error, a cancel, a restart from zero).
    void abandon();
    bool abandoned() const;

    // Reader: waits until bytes past `offset` are published and returns how many bytes are published, or
    // returns `offset` at the end of a finished file. Throws GrowingFileAbandoned.
    std::int64_t waitPast(std::int64_t offset) const;

  private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::int64_t published_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
};

// Reads a growing file from its start, in order.
class GrowingFileReader {
  public:
    explicit GrowingFileReader(const GrowingFile& file) : file_(file) {}

    // Up to `capacity` bytes into `buffer`, waiting for them as needed; 0 at the end of a finished file.
    // Throws GrowingFileAbandoned.
    std::size_t read(char* buffer, std::size_t capacity);

  private:
    const GrowingFile& file_;
    UniqueFd fd_;
    std::int64_t position_ = 0;
};

// The SHA-256 (lower-case hex) of a growing file, read as it grows. Throws GrowingFileAbandoned.
std::string sha256HexOfGrowingFile(const GrowingFile& file);

}  // namespace halvex::platform
