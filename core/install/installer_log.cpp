#include "core/install/installer_log.h"

#include <ctime>
#include <string>

#include "platform/file_io.h"

namespace halvex {

namespace {

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Control characters (line breaks and terminal escapes among them) become spaces, so one event stays one
// line and nothing in it can move a terminal's cursor.
std::string oneLine(std::string_view text) {
    std::string line(text.substr(0, InstallerLog::maximumLineBytes));
    for (auto& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return line;
}

}  // namespace

InstallerLog::InstallerLog(const std::filesystem::path& applicationSupport)
    : file_(applicationSupport / "Logs" / "installer.log") {}

void InstallerLog::append(std::string_view line) const noexcept {
    try {
        platform::createDirectories(file_.parent_path(), 0700);
        const auto size = platform::fileSize(file_);
        if (size && *size >= maximumBytes) platform::renamePath(file_, file_.string() + ".1");
        const auto fd = platform::openForAppend(file_, 0600);
        platform::writeAll(fd.get(), timeStamp() + " " + oneLine(line) + "\n", file_.string());
    } catch (const std::exception&) {
    }
}

}  // namespace halvex
