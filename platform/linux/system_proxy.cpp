#include "platform/system_proxy.h"

#include <proxy.h>

#include <memory>

namespace halvex::platform {

namespace {

struct ProxyListFree {
    void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

// One factory for the life of the process: it loads the desktop's configuration modules once and
// serialises lookups itself, so every thread may share it. Never freed, as threads may ask until exit.
pxProxyFactory* sharedFactory() {
    static pxProxyFactory* const factory = px_proxy_factory_new();
    return factory;
}

}  // namespace

std::vector<std::string> systemProxiesFor(const std::string& url) {
    constexpr std::size_t maximumEntries = 16;
    std::vector<std::string> proxies;
    if (auto* factory = sharedFactory(); factory != nullptr) {
        const std::unique_ptr<char*, ProxyListFree> answer(
            px_proxy_factory_get_proxies(factory, url.c_str()));
        for (char** entry = answer.get(); entry != nullptr && *entry != nullptr; ++entry) {
            if (proxies.size() == maximumEntries) break;
            proxies.emplace_back(*entry);
        }
    }
    if (proxies.empty()) proxies.emplace_back("direct://");
    return proxies;
}

}  // namespace halvex::platform
