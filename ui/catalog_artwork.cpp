/*
 * Loads catalogue icons over https into a shared pixel cache and decodes them off the main thread.
 * `load` answers at once from the cache; otherwise it queues the completion under its URL in
 * `inFlight_`, and only the first request for that URL starts a network get. Every outcome,
 * whether an error, a non-200 status, an oversized body or a failed decode, goes through `finish`
 * with an image. `finish` caches it via `preload` and calls each queued completion. A null image
 * is never cached, so a later `load` tries the network again.
 */
#include "ui/catalog_artwork.h"

#include <QFutureWatcher>
#include <QGuiApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/image_validation.h"
#include "ui/desktop_proxy_factory.h"

namespace halvex::ui {

// The box is clamped to at least 1×1. Rows are then copied at 4 bytes per pixel, e.g. 320 bytes
// per row for an 80-pixel-wide result.
QImage decodeImageToFit(const QByteArray& bytes, QSize box) {
    auto decoded = platform::decodeImageToFit(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
        static_cast<unsigned>(std::max(box.width(), 1)), static_cast<unsigned>(std::max(box.height(), 1)));
    if (!decoded) return {};
    QImage image(static_cast<int>(decoded->width), static_cast<int>(decoded->height),
                 QImage::Format_RGBA8888_Premultiplied);
    const auto rowBytes = std::size_t{decoded->width} * 4;
    for (unsigned y = 0; y < decoded->height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), decoded->pixels.data() + y * rowBytes, rowBytes);
    return image;
}

// Rounded up, so a ratio of 1.5 gives 120 pixels and a ratio of 2 gives 160.
int CatalogArtwork::iconPixelSide() {
    // The highest ratio of all screens: the window may move to the densest one.
    return static_cast<int>(std::ceil(largestIconPoints * qGuiApp->devicePixelRatio()));
}

CatalogArtwork::CatalogArtwork(QObject* parent) : QObject(parent) {
    cache_.setMaxCost(cacheCostLimit);
    // A redirect is an answer other than 200: refused, never followed.
    network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network_.setProxyFactory(new DesktopProxyFactory());
}

CatalogArtwork& CatalogArtwork::shared() {
    static auto* instance = new CatalogArtwork();
    return *instance;
}

QImage CatalogArtwork::cached(const QUrl& url) const {
    const auto* image = cache_.object(url);
    return image ? *image : QImage();
}

void CatalogArtwork::preload(const QUrl& url, const QImage& image) {
    // The cost is computed in 64 bits before the limit check, e.g. 160×160 costs 102,400. An image
    // over the limit is simply not cached.
    const auto cost = static_cast<qint64>(image.width()) * image.height() * 4;
    if (!image.isNull() && cost <= cacheCostLimit)
        cache_.insert(url, new QImage(image), static_cast<int>(cost));
}

void CatalogArtwork::load(const QUrl& url, Completion done) {
    if (url.scheme() != QLatin1String("https") || !url.isValid()) {
        done({});
        return;
    }
    if (const auto* image = cache_.object(url)) {
        done(*image);
        return;
    }
    auto waiting = inFlight_.find(url);
    if (waiting != inFlight_.end()) {
        waiting->push_back(std::move(done));
        return;
    }
    // The first request registers the waiting list; later ones for the same URL append to it in
    // `load` and start nothing.
    inFlight_.insert(url, {std::move(done)});

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(30'000);
    auto* reply = network_.get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Aborting ends the reply with an error, which `finished` turns into a null image.
        if (received > maximumBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Because redirects are not followed, a 3xx reply fails here as a status other than 200.
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            finish(url, {});
            return;
        }
        const auto bytes = reply->readAll();
        if (bytes.size() > maximumBytes) {
            finish(url, {});
            return;
        }
        auto* watcher = new QFutureWatcher<QImage>(this);
        // The watcher is parented to this object, so its `finished` slot runs on the main thread
        // before `finish`.
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, url] {
            watcher->deleteLater();
            finish(url, watcher->result());
        });
        const QSize box(iconPixelSide(), iconPixelSide());
        watcher->setFuture(QtConcurrent::run(decodeImageToFit, bytes, box));
    });
}

void CatalogArtwork::finish(const QUrl& url, const QImage& image) {
    preload(url, image);
    // The entry is taken out before the callbacks run, so a callback that loads the same URL again
    // hits the cache or starts a fresh load.
    const auto waiting = inFlight_.take(url);
    for (const auto& done : waiting) done(image);
}

}  // namespace halvex::ui
