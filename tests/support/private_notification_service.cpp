/*
 * Sets up a private session bus in a temporary folder and points this process's bus variable at
 * it. It can also start an Xvfb display carrying dunst, whose rule runs a shell script that
 * appends each notification's DUNST_ variables to received.txt. Each step runs only if the one
 * before succeeded, and started_ is set only at the end. received() parses that file, while
 * onScreen() and pressTopNotification() reach dunst through dunstctl using environment().
 */
#include "tests/support/private_notification_service.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace halvex::test {

namespace {

using namespace std::chrono_literals;

// The DUNST_ variables received() keeps, mapped to the keys it stores them under; all others are
// dropped.
const std::map<std::string, std::string> recordedFields = {
    {"DUNST_SUMMARY", "summary"},   {"DUNST_BODY", "body"}, {"DUNST_ICON_PATH", "icon"},
    {"DUNST_APP_NAME", "app_name"}, {"DUNST_ID", "id"},     {"DUNST_DESKTOP_ENTRY", "desktop_entry"},
};

}  // namespace

PrivateNotificationService::PrivateNotificationService(Server server) {
    bus_ = std::make_unique<PrivateSessionBus>(folder_.path());
    if (!bus_->started()) return;
    busAddress_ = bus_->address();
    environment_ = std::make_unique<ScopedEnvironment>(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress_}});
    if (server == Server::none) {
        started_ = true;
        return;
    }

    // A display of its own: the first free number from one that depends on this process.
    for (int attempt = 0; attempt < 20 && !screen_; ++attempt) {
        // The start depends on the process id, so parallel test processes tend to differ: pid
        // 12345 gives 300 + 345 = 645, then 646 and so on.
        const int number = 300 + static_cast<int>(::getpid() % 500) + attempt;
        // An existing lock file means that display number is taken.
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        auto screen = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24"},
            std::map<std::string, std::string>{});
        const auto listening = "/tmp/.X11-unix/X" + std::to_string(number);
        if (waitUntil([&] { return std::filesystem::exists(listening) || !screen->running(); }, 20s) &&
            screen->running()) {
            screen_ = std::move(screen);
            display_ = ":" + std::to_string(number);
        }
    }
    if (!screen_) return;

    const auto record = folder_ / "received.txt";
    // Each run of the script appends the DUNST_ lines, then a "--" line that received() uses to
    // close one notification.
    std::ofstream(folder_ / "record.sh")
        << "#!/bin/sh\n{ env | grep '^DUNST_'; echo '--'; } >>'" << record.string() << "'\n";
    std::filesystem::permissions(folder_ / "record.sh", std::filesystem::perms(0755));
    std::ofstream(folder_ / "dunstrc") << "[global]\n    markup = full\n[record]\n    appname = \"*\"\n"
                                       << "    script = " << (folder_ / "record.sh").string() << "\n";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dunst", "-config", (folder_ / "dunstrc").string()}, environment(),
        std::nullopt, (folder_ / "dunst.log").string());
    // dunstctl answering is-paused shows dunst is reachable on the bus. A dunst that exits ends
    // the wait early and leaves started_ false.
    started_ = waitUntil(
                   [&] {
                       const auto answer = runProcess({"dunstctl", "is-paused"}, environment(), 5s);
                       return answer.exitStatus == 0 || !server_->running();
                   },
                   20s) &&
               server_->running();
}

PrivateNotificationService::~PrivateNotificationService() {
    // Restores the variable first, then stops dunst before its display, and the bus last, since
    // the others use it.
    environment_.reset();
    if (server_) server_->stop();
    if (screen_) screen_->stop();
    bus_.reset();
}

std::map<std::string, std::string> PrivateNotificationService::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"DISPLAY", display_},
            {"HOME", folder_.path().string()},
            {"XDG_CONFIG_HOME", (folder_ / "config").string()}};
}

std::vector<std::map<std::string, std::string>> PrivateNotificationService::received() const {
    std::vector<std::map<std::string, std::string>> notifications;
    std::ifstream record(folder_ / "received.txt");
    std::map<std::string, std::string> current;
    std::string line;
    while (std::getline(record, line)) {
        if (line == "--") {
            // A group ends only at "--", so lines after the last one are not returned. Later lines
            // of a multi-line value are never joined to it.
            notifications.push_back(std::move(current));
            current.clear();
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (const auto field = recordedFields.find(line.substr(0, equals)); field != recordedFields.end())
            current[field->second] = line.substr(equals + 1);
    }
    return notifications;
}

int PrivateNotificationService::onScreen() const {
    const auto displayed = runProcess({"dunstctl", "count", "displayed"}, environment(), 5s);
    const auto waiting = runProcess({"dunstctl", "count", "waiting"}, environment(), 5s);
    // std::stoi throws when dunstctl printed no number, for instance when it could not reach
    // dunst.
    return std::stoi(displayed.standardOutput) + std::stoi(waiting.standardOutput);
}

void PrivateNotificationService::pressTopNotification() const {
    runProcess({"dunstctl", "action", "0"}, environment(), 5s);
}

}  // namespace halvex::test
