#pragma once

// A private D-Bus session for tests, with or without a real notification server (dunst on its own Xvfb
// display) that records every notification it receives through a script rule. The constructor points
// this process's DBUS_SESSION_BUS_ADDRESS at the session; everything it started is stopped, and the
// variable restored, at destruction. `started()` is false where a part could not start.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_directory.h"

namespace halvex::test {

class PrivateNotificationService {
  public:
    enum class Server { dunst, none };

    explicit PrivateNotificationService(Server server = Server::dunst);
    ~PrivateNotificationService();

    bool started() const { return started_; }
    // What the server was handed, one map per notification in order of arrival: the summary, body, icon,
    // application name, desktop entry and the id it gave ("summary", "body", "icon", "app_name",
    // "desktop_entry", "id").
    std::vector<std::map<std::string, std::string>> received() const;
    // How many notifications the server shows or holds back for showing.
    int onScreen() const;
    // Presses the notification at the top, as a click would: its default action.
    void pressTopNotification() const;
    std::map<std::string, std::string> environment() const;

  private:
    TemporaryDirectory folder_;
    std::string busAddress_;
    std::string display_;
    bool started_ = false;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::unique_ptr<ChildProcess> screen_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace halvex::test
