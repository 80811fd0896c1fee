#pragma once

// How one request reaches its address: directly, or through the proxy the user's desktop names for it
// (platform/system_proxy.h). The one rule every request of every process follows, whether libcurl or the
// window's Qt loader carries it. Immutable; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/url.h"

namespace halvex {

struct ProxyRoute {
    enum class Kind { direct, http, https, socks4, socks4a, socks5, socks5h };

    Kind kind = Kind::direct;
    std::string host;  // as in a URL: an IPv6 address keeps its brackets
    int port = 0;
    // Percent-decoded. Secret: kept apart from every text a route makes, so no message or log shows them.
    std::string user;
    std::string password;

    bool direct() const { return kind == Kind::direct; }
    // "scheme://host:port" without the credentials, for libcurl; empty for a direct route.
    std::string address() const;
    // "host:port", for messages.
    std::string displayName() const;

    // The route for `url`: the first of the desktop's proxies this hub can speak (http, https and the
    // socks variants; "socks" is SOCKS5), or a direct connection when the first usable entry says so or
    // none is usable.
    static ProxyRoute forURL(const Url& url);
    // One entry as libproxy names it; absent for one of a kind the hub cannot speak or that does not parse.
    static std::optional<ProxyRoute> parse(std::string_view entry);

    bool operator==(const ProxyRoute&) const = default;
};

}  // namespace halvex
