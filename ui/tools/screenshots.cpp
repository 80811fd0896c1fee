// Renders every screen state of the window from fixtures, offscreen, to PNG files in the folder given as
// the only argument (created when missing). Prints each file it writes.

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>
#include <iostream>

#include "core/foundation/halvex_error.h"
#include "ui/fixtures/window_fixtures.h"
#include "ui/library_presenter.h"
#include "ui/window_services.h"
#include "ui/window_setup.h"

namespace {

using halvex::HubRelease;
using halvex::Url;
using halvex::app::BackgroundServiceController;
using halvex::app::HubModel;
using halvex::app::Phase;
namespace fixtures = halvex::ui::fixtures;

// One screenshot: the snapshot is restored into the model, scope and query go to the presenter,
// selected becomes the window's selectedProductId, and popover names an object opened before the
// grab and closed after it. An empty string means none, tested by its first character; testArtwork
// emits beta artwork for the selected product.
struct Screen {
    const char* name;
    HubModel::Snapshot snapshot;
    const char* scope = "all";
    const char* query = "";
    const char* selected = "";
    const char* popover = "";
    bool testArtwork = false;
    // An item that takes the keyboard focus, as if Tab had reached it.
    const char* focus = "";
};

// Runs a nested event loop for the given time so queued signals, bindings and painting are
// processed before the caller goes on.
void settle(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Order sets the file number: welcome-loading is 01 and library-all is 06, so inserting an entry
// renumbers every file after it, while appending keeps existing names.
std::vector<Screen> screens() {
    const auto library = fixtures::library();
    // Copies the library fixture and applies one change, so each variant starts from the
    // unmodified fixture and changes never accumulate.
    const auto with = [&](const std::function<void(HubModel::Snapshot&)>& change) {
        auto snapshot = library;
        change(snapshot);
        return snapshot;
    };
    auto signingIn = fixtures::welcome(Phase::signedOut());
    signingIn.signingIn = true;
    auto signInFailed = fixtures::welcome(Phase::signedOut());
    // Takes the message from the error type itself, so the screen shows the same text the app
    // would.
    signInFailed.errorMessage = halvex::HalvexError::unsafeSignInAddress().errorDescription();
    // Fields after the snapshot are positional: scope, query, selected, popover, testArtwork,
    // focus; omitted ones keep their defaults, so library-update-status passes "all", "", "" to
    // reach the popover name.
    std::vector<Screen> result = {
        {"welcome-loading", fixtures::welcome(Phase::loading())},
        {"welcome-sign-in", fixtures::welcome(Phase::signedOut())},
        {"welcome-opening-sign-in", signingIn},
        {"welcome-authorizing", fixtures::welcome(Phase::authorizing("HVX-7Q4K"))},
        {"welcome-blocked", fixtures::welcome(Phase::blocked(
                                "Your plugin library could not load. Use Try Again to reconnect."))},
        {"library-all", library},
        {"library-my-access", library, "access"},
        {"library-purchased", library, "purchased"},
        {"library-installed", library, "installed"},
        {"library-discover", library, "discover"},
        {"library-search", library, "all", "reverb"},
        {"library-search-no-match", library, "all", "theremin"},
        {"library-installed-empty", with([](auto& s) { s.products.clear(); }), "installed"},
        {"library-catalog-unavailable", with([](auto& s) { s.catalog->products.clear(); })},
        {"library-checking-plugins", with([](auto& s) {
             // A loading phase while installations are checked, with no products yet.
             s.phase = Phase::loading();
             s.checkingInstallations = true;
             s.products.clear();
         })},
        {"library-notices", with([](auto& s) {
             s.errorMessage =
                 "Glacier EQ: The download was interrupted. Check your connection and try again.";
             s.noticeMessage =
                 "Fjord Reverb 2.0.1 is downloaded and verified. Restart Ardour and Bitwig Studio to "
                 "finish the update and use the latest version.";
         })},
        {"library-background-approval", with([](auto& s) {
             s.backgroundServiceState = BackgroundServiceController::State::requiresApproval();
         })},
        {"library-background-unavailable", with([](auto& s) {
             s.backgroundServiceState = BackgroundServiceController::State::unavailable(
                 BackgroundServiceController::notRegisteredMessage);
         })},
        {"library-hub-update", with([](auto& s) {
             s.hubRelease =
                 HubRelease{.releaseID = "hub_1.2.0",
                            .version = "1.2.0",
                            .downloadURL = *Url::parse("https://cdn.halvexaudio.com/hub/1.2.0.zip")};
             s.hubUpdateMessage = "Downloading and verifying HUB 1.2.0\u2026";
             s.installingHubUpdate = true;
         })},
        {"library-hub-check-failed", with([](auto& s) {
             s.hubUpdateMessage = "Couldn\u2019t check HUB updates. Use Refresh to retry.";
         })},
        {"library-installing", with([](auto& s) {
             // The updating phase and the install progress use the same product id, so the row for
             // prod_glacier-eq shows 21.4 MB of 48 MB, about 45 %, at 6.2 MB/s.
             s.phase = Phase::updating("prod_glacier-eq");
             HubModel::InstallActivity activity;
             activity.progress.bytesDone = 21'400'000;
             activity.progress.bytesTotal = 48'000'000;
             activity.bytesPerSecond = 6'200'000;
             s.installProgress = {{"prod_glacier-eq", activity}};
         })},
        {"library-updating-all", with([](auto& s) { s.updatingAll = true; })},
        {"library-refreshing", with([](auto& s) { s.refreshingCatalog = true; })},
        {"library-update-status", with([](auto& s) {
             // Sets an error on the background status, shown through the update status popover
             // this entry opens.
             s.backgroundStatus->error =
                 "The HALVEX service could not be reached. The next try is in 10 minutes.";
         }),
         "all", "", "", "updateStatusPopover"},
        {"library-access-details", with([](auto& s) { s.catalog->subscription->status = "payment_grace"; }),
         "all", "", "", "accessDetails"},
        {"library-subscription-offer", with([](auto& s) { s.catalog->subscription.reset(); })},
        {"overview-public", library, "all", "", "prod_cinder-drive"},
        {"overview-private-beta", library, "all", "", "prod_iris-filter"},
        {"overview-test-build", library, "all", "", "prod_drift-chorus", "", true},
        {"overview-no-longer-in-catalog", library, "all", "", "prod_retired"},
        {"welcome-sign-in-failed", signInFailed},
        {"library-keyboard-focus", library, "all", "", "", "", false, "row-prod_aurora-delay"},
        {"library-keyboard-focus-action", library, "all", "", "", "", false, "libraryAction"},
    };
    return result;
}

// The item named `name` in the visual tree under `item`: the list's rows are items of the list, not QObject
// children of the window, so QObject::findChild does not see them.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    // Depth-first, parent before children: the first match wins when names repeat.
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems()) {
        if (auto* found = findItem(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: halvex-screenshots OUTPUT_FOLDER\n";
        return 2;
    }
    // The platform is chosen when QGuiApplication is constructed, so the variable must be set
    // before it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    halvex::ui::prepareApplication();
    const QDir output(QString::fromLocal8Bit(argv[1]));
    // A folder that cannot be created shows up as the first failed save below.
    QDir().mkpath(output.path());

    // The model starts from the library fixture; each screen then restores its own snapshot into
    // it.
    HubModel model(fixtures::library());
    auto& services = halvex::ui::WindowServices::current();
    services.hub = &model;
    // The tool runs beside the bundle, not inside it: read the images the build rendered into it.
    services.interfaceImages = QStringLiteral(HALVEX_INTERFACE_IMAGES);
    fixtures::preloadIcons(fixtures::catalog());
    halvex::ui::LibraryPresenter library(&model);
    library.setHostRecommendation(
        QStringLiteral("Bitwig Studio is installed: it loads the CLAP version of this plugin."));

    QQmlApplicationEngine engine;
    halvex::ui::prepareEngine(engine, &model, &library);
    engine.load(QUrl(QStringLiteral("qrc:/HalvexHub/Main.qml")));
    // No root object means Main.qml failed to load.
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    // Every screenshot has the same 1120 × 760 window size.
    window->resize(1120, 760);
    // Only an active window shows where the keyboard focus is.
    window->requestActivate();

    int number = 1;
    for (const auto& screen : screens()) {
        // The selection is cleared first and set only after the new snapshot, scope and query have
        // settled, so it is applied to the new state.
        window->setProperty("selectedProductId", QString());
        model.restore(screen.snapshot);
        library.setScope(QString::fromUtf8(screen.scope));
        library.setQuery(QString::fromUtf8(screen.query));
        settle(50);
        window->setProperty("selectedProductId", QString::fromUtf8(screen.selected));
        if (*screen.popover != '\0') {
            // A popover that is not found is skipped silently; open is invoked through the
            // meta-object system by name.
            if (auto* popover = window->findChild<QObject*>(QString::fromUtf8(screen.popover))) {
                QMetaObject::invokeMethod(popover, "open");
            }
        }
        if (*screen.focus != '\0') {
            if (auto* item = findItem(window->contentItem(), QString::fromUtf8(screen.focus))) {
                // The list hands its current row the focus by itself; only a focus that arrives by Tab
                // shows the ring, so the focus leaves first.
                if (auto* focused = window->activeFocusItem()) focused->setFocus(false);
                // TabFocusReason makes the item show its focus ring.
                item->forceActiveFocus(Qt::TabFocusReason);
            }
        }
        settle(250);
        // Runs after the selection has settled, sending the fixture PNG for each beta release of
        // the selected product as loaded artwork.
        if (screen.testArtwork) {
            for (const auto& release : screen.snapshot.catalog->releases) {
                if (release.productID == screen.selected && release.channel == "beta") {
                    emit model.testArtworkLoaded(QString::fromStdString(release.releaseID),
                                                 fixtures::testArtworkPNG());
                }
            }
        }
        settle(400);
        // The counter is padded to two digits: number 6 with library-all gives
        // "06-library-all.png".
        const auto file = output.filePath(QStringLiteral("%1-%2.png")
                                              .arg(number++, 2, 10, QLatin1Char('0'))
                                              .arg(QString::fromUtf8(screen.name)));
        // The first failed save ends the run with 1 and skips the remaining screens.
        if (!window->grabWindow().save(file)) {
            std::cerr << "cannot write " << file.toStdString() << "\n";
            return 1;
        }
        // Closed after the grab so the next screen starts without it.
        if (*screen.popover != '\0') {
            if (auto* popover = window->findChild<QObject*>(QString::fromUtf8(screen.popover))) {
                QMetaObject::invokeMethod(popover, "close");
            }
        }
        // Moving focus back to the content item clears the ring before the next screen.
        if (*screen.focus != '\0') window->contentItem()->forceActiveFocus();
        std::cout << file.toStdString() << "\n";
    }
    return 0;
}
