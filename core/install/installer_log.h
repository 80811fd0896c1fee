#pragma once

// The installer's own log: one line per decision an update takes without asking anyone (a delta it did
// not use, and why), for whoever looks into an update later. Lines are appended with a UTC time stamp;
// text from outside (service and archive text inside error messages) is kept to one printable line. The
// file is bounded: past its size the previous file becomes "<name>.1" and a new one starts.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halvex {

class InstallerLog {
  public:
    static constexpr std::uint64_t maximumBytes = 1024 * 1024;
    static constexpr std::size_t maximumLineBytes = 2048;

    // The log of the installer whose folder is `applicationSupport`: "Logs/installer.log" inside it.
    explicit InstallerLog(const std::filesystem::path& applicationSupport);

    const std::filesystem::path& file() const { return file_; }
    // Never throws: a log that cannot be written must not fail the update it describes.
    void append(std::string_view line) const noexcept;

  private:
    std::filesystem::path file_;
};

}  // namespace halvex
