#pragma once

// Qt's network requests take the route every other request of the hub takes (ProxyRoute): the proxy the
// desktop names for each address, looked up at each request. Installed on the window's network access
// managers, which own it. Qt asks on the thread of the manager (the main thread): a PAC file's first
// download may hold it briefly, as Qt's own system lookup would.

#include <QNetworkProxyFactory>

#include "core/service/proxy_route.h"

namespace halvex::ui {

class DesktopProxyFactory : public QNetworkProxyFactory {
  public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

    // The Qt form of a route. Kinds Qt cannot speak (an https proxy, SOCKS4) give a proxy that fails, so
    // that the request fails rather than going around the proxy.
    static QNetworkProxy proxyFor(const ProxyRoute& route);
};

}  // namespace halvex::ui
