/*
 * Writes a bus configuration into the given folder, starts dbus-daemon on it without forking, and
 * records the bus address once the socket file appears.
 */
#include "tests/support/private_session_bus.h"

#include <fstream>
#include <map>
#include <vector>

#include "tests/support/wait.h"

namespace halvex::test {

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                                 "--nopidfile"},
        std::map<std::string, std::string>{});
    // The socket file's existence is taken as listening. After 20 seconds without it, address_
    // stays empty and started() is false, but the daemon is still stopped at destruction.
    if (waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20)))
        address_ = "unix:path=" + socket.string();
}

PrivateSessionBus::~PrivateSessionBus() {
    daemon_->stop();
}

}  // namespace halvex::test
