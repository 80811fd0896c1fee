/*
 * Decodes and publishes the screenshot a product overview shows, taken from two sources: the hub's
 * test artwork and the storefront store's cached and fresh copies. Each is published to
 * ArtworkImageProvider under a key for its kind. Every request captures `generation_`, and answers
 * that arrive after a refresh or reload has raised it are dropped. `show` keeps `published_` and
 * `shownData_` in step and skips republishing bytes already shown. Decoding runs on worker
 * threads, and watchers parented to this object deliver the results on the main thread.
 */
#include "ui/product_screenshot_source.h"

#include <QGuiApplication>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include "ui/artwork_image_provider.h"
#include "ui/catalog_artwork.h"
#include "ui/window_services.h"

namespace halvex::ui {

namespace {

// The result of a storefront lookup paired with its image, decoded on the worker so the main
// thread only publishes it.
struct DecodedArtwork {
    std::optional<StorefrontArtworkStore::Artwork> artwork;
    QImage image;
};

// With no artwork the image stays null, which `answered` reads as "no screenshot" rather than
// "undecodable".
DecodedArtwork decoded(std::optional<StorefrontArtworkStore::Artwork> artwork, QSize box) {
    DecodedArtwork result{std::move(artwork), {}};
    if (result.artwork) result.image = decodeImageToFit(QByteArray::fromStdString(result.artwork->data), box);
    return result;
}

// Published image keys change with every new image so that QML never shows a stale cached pixmap.
int nextSerial() {
    // Called only from `show`, on the main thread.
    static int serial = 0;
    return ++serial;
}

}  // namespace

QSize ProductScreenshotSource::largestPixelSize() {
    // At a ratio of 1.1 the 712 × 356 points become 783.2 × 391.6, which the rounding up turns
    // into 784 × 392, so the decoded image is never smaller than the area it fills.
    const auto ratio = qGuiApp->devicePixelRatio();
    return {static_cast<int>(std::ceil(largestPointSize.width() * ratio)),
            static_cast<int>(std::ceil(largestPointSize.height() * ratio))};
}

ProductScreenshotSource::ProductScreenshotSource(QObject* parent) : QObject(parent) {
    // Only a GUI application reports activation; under a plain QCoreApplication nothing refreshes
    // on becoming active.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) refresh();
                });
    }
    if (const auto& hub = WindowServices::current().hub) {
        connect(hub, &app::HubModel::testArtworkLoaded, this,
                [this](const QString& releaseID, const QByteArray& data) {
                    // The hub answers every source's requests, so answers for another release are
                    // ignored.
                    if (releaseID != testReleaseID_) return;
                    // The model's answer that the test build has no artwork (any more).
                    if (data.isEmpty()) {
                        show(QStringLiteral("test"), {}, {});
                        return;
                    }
                    // The same bytes as the image already shown need no decoding.
                    if (data == shownData_.value(QStringLiteral("test"))) return;
                    auto* watcher = new QFutureWatcher<QImage>(this);
                    const int generation = generation_;
                    connect(watcher, &QFutureWatcher<QImage>::finished, this,
                            [this, watcher, generation, data] {
                                watcher->deleteLater();
                                const auto image = watcher->result();
                                // The check is repeated because a newer refresh, or another decode
                                // of the same bytes, may have finished first. Undecodable data
                                // leaves what shows.
                                if (generation != generation_ || image.isNull() ||
                                    data == shownData_.value(QStringLiteral("test"))) {
                                    return;
                                }
                                show(QStringLiteral("test"), image, data);
                            });
                    // The decode runs on QtConcurrent's global pool, and only the watcher touches
                    // this object.
                    watcher->setFuture(QtConcurrent::run(decodeImageToFit, data, largestPixelSize()));
                });
    }
}

ProductScreenshotSource::~ProductScreenshotSource() {
    // Unpublishes every key this source holds, so the provider keeps no images of a closed
    // overview.
    for (const auto& published : published_) ArtworkImageProvider::publish(published, {});
}

void ProductScreenshotSource::show(const QString& kind, const QImage& image, const QByteArray& data) {
    // Removing a kind that isn't shown changes nothing and emits no signal.
    if (image.isNull() && !published_.contains(kind)) return;
    ArtworkImageProvider::publish(published_.take(kind), {});
    shownData_.remove(kind);
    if (!image.isNull()) {
        // A fresh key each time, such as "storefront/7" followed by "storefront/8", forces QML to
        // load the new pixmap.
        const auto key = kind + QLatin1Char('/') + QString::number(nextSerial());
        ArtworkImageProvider::publish(key, image);
        published_.insert(kind, key);
        shownData_.insert(kind, data);
    }
    emit sourceChanged();
}

void ProductScreenshotSource::setSlug(const QString& value) {
    if (value == slug_) return;
    slug_ = value;
    emit inputsChanged();
    // Before `componentComplete` the setters only store values; the first load happens there.
    if (complete_) reload();
}

void ProductScreenshotSource::setStorePage(bool value) {
    if (value == storePage_) return;
    storePage_ = value;
    emit inputsChanged();
    if (complete_) reload();
}

void ProductScreenshotSource::setTestReleaseId(const QString& value) {
    if (value == testReleaseID_) return;
    testReleaseID_ = value;
    emit inputsChanged();
    if (complete_) reload();
}

void ProductScreenshotSource::setTestVersion(const QString& value) {
    if (value == testVersion_) return;
    testVersion_ = value;
    emit inputsChanged();
    // The version only feeds the caption, so no images are requested again.
    emit sourceChanged();
}

void ProductScreenshotSource::componentComplete() {
    complete_ = true;
    refresh();
}

QString ProductScreenshotSource::kind() const {
    // The order matches `source()`: test artwork wins over the storefront's.
    if (published_.contains(QStringLiteral("test"))) return QStringLiteral("test");
    if (published_.contains(QStringLiteral("storefront"))) return QStringLiteral("storefront");
    return QStringLiteral("fallback");
}

QString ProductScreenshotSource::source() const {
    for (const auto* kind : {"test", "storefront"}) {
        if (const auto key = published_.value(QLatin1String(kind)); !key.isEmpty())
            return QStringLiteral("image://artwork/shot/") + key;
    }
    const auto& folder = WindowServices::current().interfaceImages;
    // For example, "<folder>/mixer-interface.png" for the slug "mixer". With no folder or slug the
    // source is empty.
    if (folder.isEmpty() || slug_.isEmpty()) return {};
    return QUrl::fromLocalFile(folder + QLatin1Char('/') + slug_ + QStringLiteral("-interface.png"))
        .toString();
}

QString ProductScreenshotSource::caption() const {
    return published_.contains(QStringLiteral("test"))
               ? QStringLiteral("TEST INTERFACE \u00b7 v") + testVersion_
               : QString();
}

void ProductScreenshotSource::refresh() {
    // What shows stays until an answer replaces or removes it: a refresh that brings the same images
    // changes nothing on screen.
    ++generation_;
    loadStorefront();
    loadTestArtwork();
}

void ProductScreenshotSource::reload() {
    // New inputs: the images shown belong to another product or build.
    show(QStringLiteral("test"), {}, {});
    show(QStringLiteral("storefront"), {}, {});
    refresh();
}

void ProductScreenshotSource::loadStorefront() {
    const auto store = WindowServices::current().storefront;
    // Only a store page with a slug and an available store asks the storefront.
    if (!storePage_ || !store || slug_.isEmpty()) return;
    const auto slug = slug_.toStdString();
    const int generation = generation_;
    // One handler serves both answers. `fresh` tells the cached lookup apart from the network
    // refresh.
    const auto answered = [this, generation](QFutureWatcher<DecodedArtwork>* watcher, bool fresh) {
        watcher->deleteLater();
        // The answer belongs to an earlier refresh or reload.
        if (generation != generation_) return;
        const auto result = watcher->result();
        if (!result.artwork || result.image.isNull()) {
            // Only a fresh answer that the product has no screenshot removes the one shown.
            if (fresh && !result.artwork) show(QStringLiteral("storefront"), {}, {});
            return;
        }
        const auto data = QByteArray::fromStdString(result.artwork->data);
        // When the cached and fresh copies are the same bytes, only the first one emits
        // `sourceChanged`.
        if (data != shownData_.value(QStringLiteral("storefront")))
            show(QStringLiteral("storefront"), result.image, data);
    };
    auto* cachedWatcher = new QFutureWatcher<DecodedArtwork>(this);
    connect(cachedWatcher, &QFutureWatcher<DecodedArtwork>::finished, this,
            [answered, cachedWatcher] { answered(cachedWatcher, false); });
    const auto box = largestPixelSize();
    // The store pointer and slug are copied into the task, so the worker never reads this object's
    // members.
    cachedWatcher->setFuture(QtConcurrent::run(&WindowServices::storefrontWorker(), [store, slug, box] {
        return decoded(store->cached(slug), box);
    }));
    auto* freshWatcher = new QFutureWatcher<DecodedArtwork>(this);
    connect(freshWatcher, &QFutureWatcher<DecodedArtwork>::finished, this,
            [answered, freshWatcher] { answered(freshWatcher, true); });
    freshWatcher->setFuture(QtConcurrent::run(&WindowServices::storefrontWorker(), [store, slug, box] {
        return decoded(store->refresh(slug), box);
    }));
}

void ProductScreenshotSource::loadTestArtwork() {
    const auto& hub = WindowServices::current().hub;
    if (testReleaseID_.isEmpty() || !hub) return;
    // The answer comes back through `testArtworkLoaded`, which the constructor connects.
    hub->testArtwork(testReleaseID_);
}

}  // namespace halvex::ui
