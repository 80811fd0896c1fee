/*
 * Turns the proxy entries the desktop reports for an address into a ProxyRoute, and renders a
 * route back as text. forURL asks platform::systemProxiesFor for the URL's entries and takes the
 * first one that parse accepts. parse checks the scheme against a fixed table, then lets libcurl's
 * URL parser split out the host, the port and the percent-decoded credentials. When an entry gives
 * no port, the scheme's default port from the table is used.
 */
#include "core/service/proxy_route.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "platform/system_proxy.h"

namespace halvex {

namespace {

struct SchemeName {
    std::string_view name;
    ProxyRoute::Kind kind;
    int defaultPort;
};

constexpr std::array<SchemeName, 8> schemes = {{
    {"direct", ProxyRoute::Kind::direct, 0},
    {"http", ProxyRoute::Kind::http, 80},
    {"https", ProxyRoute::Kind::https, 443},
    {"socks", ProxyRoute::Kind::socks5, 1080},
    {"socks4", ProxyRoute::Kind::socks4, 1080},
    {"socks4a", ProxyRoute::Kind::socks4a, 1080},
    {"socks5", ProxyRoute::Kind::socks5, 1080},
    {"socks5h", ProxyRoute::Kind::socks5h, 1080},
}};

std::string_view nameOf(ProxyRoute::Kind kind) {
    switch (kind) {
        case ProxyRoute::Kind::direct:
            return "direct";
        case ProxyRoute::Kind::http:
            return "http";
        case ProxyRoute::Kind::https:
            return "https";
        case ProxyRoute::Kind::socks4:
            return "socks4";
        case ProxyRoute::Kind::socks4a:
            return "socks4a";
        case ProxyRoute::Kind::socks5:
            return "socks5";
        case ProxyRoute::Kind::socks5h:
            return "socks5h";
    }
    // Reached only if kind holds a value that no case names; such a value prints like a direct
    // route.
    return "direct";
}

struct UrlHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Copies one component of a parsed libcurl URL into a std::string and frees libcurl's copy. Any
// libcurl error, including a component that is not present such as a missing port or user, yields
// nullopt.
std::optional<std::string> partOf(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

}  // namespace

std::string ProxyRoute::address() const {
    if (direct()) return {};
    return std::string(nameOf(kind)) + "://" + displayName();
}

std::string ProxyRoute::displayName() const {
    return host + ":" + std::to_string(port);
}

std::optional<ProxyRoute> ProxyRoute::parse(std::string_view entry) {
    constexpr std::size_t maximumLength = 4096;
    // Bounds the work spent on a long entry. An embedded NUL is refused because the text is handed
    // to libcurl as a C string, which would stop at the NUL.
    if (entry.size() > maximumLength || entry.find('\0') != std::string_view::npos) return std::nullopt;
    const auto separator = entry.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto scheme = entry.substr(0, separator);
    const SchemeName* known = nullptr;
    for (const auto& candidate : schemes) {
        if (candidate.name == scheme) known = &candidate;
    }
    if (known == nullptr) return std::nullopt;
    // A direct entry carries no host or port, so it becomes the default route without being
    // parsed.
    if (known->kind == Kind::direct) return ProxyRoute{};

    const std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
    const std::string text(entry);
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ProxyRoute route;
    route.kind = known->kind;
    auto host = partOf(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    route.host = std::move(*host);
    const auto port = partOf(handle.get(), CURLUPART_PORT);
    route.port = port ? std::stoi(*port) : known->defaultPort;
    route.user = partOf(handle.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    route.password = partOf(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    return route;
}

ProxyRoute ProxyRoute::forURL(const Url& url) {
    for (const auto& entry : platform::systemProxiesFor(url.string())) {
        // Entries that do not parse or use an unknown scheme are skipped. A leading direct entry
        // wins over any later proxy.
        if (auto route = parse(entry)) return *route;
    }
    return {};
}

}  // namespace halvex
