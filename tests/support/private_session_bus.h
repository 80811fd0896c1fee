#pragma once

// A D-Bus session bus of a test's own: a dbus-daemon listening on a socket in a given folder, letting every
// peer talk to every other. Stopped at destruction.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace halvex::test {

class PrivateSessionBus {
  public:
    explicit PrivateSessionBus(const std::filesystem::path& folder);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // False when the daemon did not start listening within 20 seconds.
    bool started() const { return !address_.empty(); }
    // "unix:path=…", what DBUS_SESSION_BUS_ADDRESS takes; empty unless started.
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace halvex::test
