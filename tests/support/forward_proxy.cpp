/*
 * Starts tinyproxy as a child process on a loopback port picked at run time, writing its
 * configuration and log into the object's temporary folder. When tinyproxy exits before accepting
 * connections, the constructor retries with a fresh port. requestLog() reads the request lines
 * back out of the log tinyproxy writes.
 */
#include "tests/support/forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace halvex::test {

namespace {

// True when a TCP connect to the loopback port succeeds, that is, when something accepts there.
// The probe socket is closed at once.
bool listening(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

}  // namespace

int ForwardProxy::unusedPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel pick a free port, which getsockname reads back.
    // Once the socket is closed, nothing listens there.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
}

ForwardProxy::ForwardProxy(std::vector<int> tunnelPorts) {
    // Without an executable tinyproxy, proxy_ stays null and started() reports false.
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) return;
    // Another process may take the free port before tinyproxy does: a few tries.
    for (int attempt = 0; attempt < 5 && !proxy_; ++attempt) {
        port_ = unusedPort();
        std::ofstream configuration(folder_ / "tinyproxy.conf");
        configuration << "Port " << port_
                      << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                      << "LogLevel Info\nLogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n";
        // One ConnectPort line for each allowed tunnel port.
        for (const int tunnelPort : tunnelPorts) configuration << "ConnectPort " << tunnelPort << "\n";
        configuration.close();
        auto proxy = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()},
            std::map<std::string, std::string>{}, std::nullopt, (folder_ / "output.txt").string());
        // Waiting ends once the port accepts or the child exits. Only a child that is still
        // running is kept; otherwise the loop writes a new configuration with another port.
        if (waitUntil([&] { return listening(port_) || !proxy->running(); }) && proxy->running())
            proxy_ = std::move(proxy);
    }
}

ForwardProxy::~ForwardProxy() {
    if (proxy_) proxy_->stop();
}

std::string ForwardProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::requestLog() const {
    std::ifstream log(folder_ / "tinyproxy.log");
    std::string line;
    std::string requests;
    const std::string marker = "]: Request (file descriptor ";
    while (std::getline(log, line)) {
        const auto found = line.find(marker);
        if (found == std::string::npos) continue;
        const auto text = line.find("): ", found);
        if (text != std::string::npos) requests += line.substr(text + 3) + "\n";
    }
    return requests;
}

}  // namespace halvex::test
