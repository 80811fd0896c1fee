/*
 * Runs gnome-keyring-daemon on a private session bus, with its runtime, data and home folders
 * inside a temporary folder. It then points this process's bus variable at that bus and blocks
 * until the Secret Service answers. Failures throw std::runtime_error rather than leaving a flag.
 */
#include "tests/support/private_secret_service.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/credential_store.h"

namespace halvex::test {

namespace {

template <typename Predicate>
void waitFor(Predicate ready, const char* what) {
    // Polls every 20 ms for up to 20 seconds, then throws, naming what it waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string("timed out: ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
    const auto runtime = folder_ / "run";
    std::filesystem::create_directories(runtime);
    // The runtime folder is made owner-only.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder_ / "data");
    bus_ = std::make_unique<PrivateSessionBus>(folder_.path());
    if (!bus_->started()) throw std::runtime_error("timed out: the private session bus");

    const std::string address = bus_->address();
    const std::map<std::string, std::string> environment = {{"DBUS_SESSION_BUS_ADDRESS", address},
                                                            {"XDG_RUNTIME_DIR", runtime.string()},
                                                            {"XDG_DATA_HOME", (folder_ / "data").string()},
                                                            {"HOME", folder_.path().string()}};
    // --unlock reads the login keyring's password from standard input and creates the keyring.
    keyring_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        environment, std::string("test-password"), (folder_ / "keyring.log").string());

    // Set before the wait, so the check made from this process goes to the private bus.
    environment_ = std::make_unique<ScopedEnvironment>(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}});
    waitFor([] { return platform::secretServiceAvailable(); }, "the Secret Service");
}

PrivateSecretService::~PrivateSecretService() {
    // Restores the variable before stopping the daemon. bus_ and then folder_ are destroyed
    // afterwards, in reverse order of declaration.
    environment_.reset();
    keyring_->stop();
}

}  // namespace halvex::test
