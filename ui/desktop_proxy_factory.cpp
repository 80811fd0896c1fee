#include "ui/desktop_proxy_factory.h"

namespace halvex::ui {

QNetworkProxy DesktopProxyFactory::proxyFor(const ProxyRoute& route) {
    if (route.direct()) return QNetworkProxy(QNetworkProxy::NoProxy);
    auto host = QString::fromStdString(route.host);
    // Qt wants an IPv6 address without the brackets a URL puts around it.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const auto port = static_cast<quint16>(route.port);
    const auto user = QString::fromStdString(route.user);
    const auto password = QString::fromStdString(route.password);
    switch (route.kind) {
        case ProxyRoute::Kind::http:
            return QNetworkProxy(QNetworkProxy::HttpProxy, host, port, user, password);
        case ProxyRoute::Kind::socks5:
        case ProxyRoute::Kind::socks5h:
            return QNetworkProxy(QNetworkProxy::Socks5Proxy, host, port, user, password);
        default:
            // Port 0 never answers: the request fails instead of leaving the desktop's proxy out.
            return QNetworkProxy(QNetworkProxy::HttpProxy, host, 0);
    }
}

QList<QNetworkProxy> DesktopProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    const auto url = Url::parse(query.url().toString(QUrl::FullyEncoded).toStdString());
    if (!url) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {proxyFor(ProxyRoute::forURL(*url))};
}

}  // namespace halvex::ui
