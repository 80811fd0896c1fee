#pragma once

// A real forward proxy (tinyproxy) on a free loopback port for the life of the object, logging every
// request it forwards. `started()` is false where tinyproxy is not installed or would not listen.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace halvex::test {

class ForwardProxy {
  public:
    // With `tunnelPorts`, the proxy opens https tunnels (CONNECT) to those ports only and refuses others.
    explicit ForwardProxy(std::vector<int> tunnelPorts = {});
    ~ForwardProxy();

    bool started() const { return proxy_ != nullptr; }
    // "http://127.0.0.1:<port>"
    std::string address() const;
    int port() const { return port_; }
    // The request lines the proxy logged ("GET http://127.0.0.1:.../v1/catalog HTTP/1.1", "CONNECT ..."),
    // one a line.
    std::string requestLog() const;

    // A loopback port on which nothing listens (for a proxy setting that leads nowhere).
    static int unusedPort();

  private:
    TemporaryDirectory folder_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> proxy_;
};

}  // namespace halvex::test
