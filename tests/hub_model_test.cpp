#include "app/model/hub_model.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/foundation/halvex_error.h"
#include "core/foundation/operation_cancelled.h"
#include "core/install/transaction_journal.h"
#include "core/service/network_error.h"
#include "platform/file_io.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"

namespace halvex {
namespace {

using app::HubModel;
using app::Phase;
using JSON = nlohmann::json;
using State = app::BackgroundServiceController::State;

using Versions = std::map<std::string, std::string>;

// One field of every product's published record, for the products that have it.
Versions versionsOf(const HubModel& model, std::optional<std::string> app::ProductState::*field) {
    // Each product whose optional field is empty is left out, so an empty map means that no
    // product has the field, not that the model knows of no products.
    Versions versions;
    // Reads the model's published product states and not the disk, so these helpers see only what
    // the model has announced.
    for (const auto& [productID, state] : model.productStates()) {
        // The pointer to member lets one loop serve installed, channel, pending, held and revert
        // versions, which all have the type std::optional<std::string>.
        if (const auto& value = state.*field) versions[productID] = *value;
    }
    return versions;
}
Versions installedVersions(const HubModel& model) {
    return versionsOf(model, &app::ProductState::installedVersion);
}
Versions installedChannels(const HubModel& model) {
    return versionsOf(model, &app::ProductState::installedChannel);
}
Versions pendingVersions(const HubModel& model) {
    return versionsOf(model, &app::ProductState::pendingVersion);
}
Versions heldVersions(const HubModel& model) {
    return versionsOf(model, &app::ProductState::heldVersion);
}
Versions revertVersions(const HubModel& model) {
    return versionsOf(model, &app::ProductState::revertVersion);
}
// Collects the products the last scan marked incomplete. An empty set after a scan means that
// every installed product had all its formats in place.
std::set<std::string> incompleteProducts(const HubModel& model) {
    std::set<std::string> products;
    for (const auto& [productID, state] : model.productStates()) {
        if (state.incomplete) products.insert(productID);
    }
    return products;
}

// Creates one QCoreApplication for the whole test binary on first use. The fixture calls this
// before it builds any model, so QObjects, timers and the event loop have an application.
QCoreApplication& application() {
    // Static because QCoreApplication keeps a reference to argc, which must live as long as the
    // application does.
    static int argc = 1;
    static char name[] = "hub_model_test";
    static char* argv[] = {name, nullptr};
    // A function-local static, so it is built once and reused by every later test in the same
    // process.
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Carries the exception out of the wrapping coroutine. A null pointer means the task ended
// normally.
struct Outcome {
    std::exception_ptr error;
};

// Runs the event loop until the task ends; yields what it threw.
std::exception_ptr finish(QCoro::Task<> task) {
    // QCoro::waitFor runs a nested event loop until the wrapper task completes. The wrapper
    // catches every exception from the awaited task so that a failure comes back as a value
    // instead of escaping waitFor.
    return QCoro::waitFor([](QCoro::Task<> running) -> QCoro::Task<Outcome> {
               try {
                   co_await running;
               } catch (...) {
                   co_return Outcome{std::current_exception()};
               }
               co_return Outcome{};
           }(std::move(task)))
        .error;
}

// Awaits an install task through the void overload. When `result` is non-null, the InstallResult
// is written there, so a test can check both the outcome and any exception.
std::exception_ptr finish(QCoro::Task<PluginInstaller::InstallResult> task,
                          std::optional<PluginInstaller::InstallResult>* result = nullptr) {
    return finish([](QCoro::Task<PluginInstaller::InstallResult> running,
                     std::optional<PluginInstaller::InstallResult>* into) -> QCoro::Task<> {
        auto value = co_await running;
        // Left unset when the install throws, because the co_await above never returns a value
        // then.
        if (into != nullptr) *into = value;
    }(std::move(task), result));
}

// Runs the event loop until `condition` holds or the time is up.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Polls instead of blocking. Each round lets Qt handle events for up to 20 ms, so a condition
    // set by a queued signal or a worker's post can become true between checks.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // Gives up with false only after the limit, which is 20 seconds unless the caller passes a
        // shorter one. Callers wrap this in ASSERT_TRUE so a hang becomes a failure, not a stuck
        // test.
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Turns a failure into the text a user would see. Domain errors give their errorDescription, and
// other standard exceptions give what(). Callers pass a non-null pointer from finish.
std::string message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HalvexError& failure) {
        return failure.errorDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// Knobs for publish. The defaults describe a stable 1.0.0 release of the aurora product that the
// fixture's hub version 1.0.5 can install.
struct PluginOptions {
    std::string product = "aurora";
    std::string version = "1.0.0";
    std::string channel = "stable";
    std::string minimumHubVersion = "1.0.0";
    // Bytes of incompressible payload in the VST3 executable.
    std::size_t payloadBytes = 0;
    // When false, the release carries no CLAP format. The paced and progress tests turn it off so
    // that only the VST3 payload dominates the download.
    bool clap = true;
};

// Sign-in polling every second, so the device-authorization tests finish quickly after approve.
tools::StandInService::Options quickSignIn() {
    tools::StandInService::Options options;
    options.pollIntervalSeconds = 1;
    return options;
}

class HubModelTest : public test::ServiceFixture {
  protected:
    static constexpr const char* hubVersion = "1.0.5";

    explicit HubModelTest(tools::StandInService::Options options = quickSignIn())
        : ServiceFixture(std::move(options)) {
        // Must come first: the folders, the bundle and every later model need a QCoreApplication
        // in place.
        application();
        // The support and VST3 folders sit under the fixture's temporary folder, so each test
        // starts with empty ones.
        folders = PluginInstaller::Folders::standard(folder / "Support", folder / "Plugins" / "VST3");
        // Writes the currently running hub as a sealed bundle at version 1.0.5. The hub updater
        // options point at it as the application that a hub update would replace.
        hubBundle = test::writeSealedBundle(folder / "Applications", "HALVEX HUB.app",
                                            {.identifier = "com.halvex.hub",
                                             .version = hubVersion,
                                             .executable = "HalvexHub",
                                             .payload = "hub"});
        service.setHubRelease(std::nullopt);
    }

    std::unique_ptr<HubModel> makeModel() {
        HubModel::Services services;
        app::LibraryService::Environment environment;
        environment.configuration = [this] { return test::trustingConfiguration(service.baseURL()); };
        environment.keychain = [this] { return keychain; };
        environment.timeouts = shortTimeouts();
        environment.pluginFolders = [this] { return folders; };
        // Reads `hosts` under the mutex because the model may ask for running audio applications
        // from a worker thread while the test thread swaps the query with setHosts. An empty query
        // means that no host is running.
        environment.audioApplications = [this] {
            std::lock_guard lock(mutex);
            return hosts ? hosts() : std::vector<std::string>{};
        };
        // Answers every elevation request with status 126 and no output, without running anything.
        environment.elevationRunner = [](const std::filesystem::path&) -> ElevationResult {
            return {126, ""};
        };
        // Describes the running hub to the hub updater: the bundle written in the constructor,
        // version 1.0.5, the Applications folder, and a UI that is never reported as running.
        environment.hubOptions = [this] {
            HubUpdater::Options hubOptions;
            hubOptions.applicationSupport = folders.applicationSupport;
            hubOptions.applicationURL = hubBundle;
            hubOptions.currentVersion = hubVersion;
            hubOptions.applicationsFolder = folder / "Applications";
            hubOptions.isHubUIRunning = [] { return false; };
            return hubOptions;
        };
        environment.hubVersion = hubVersion;
        services.library = std::make_shared<app::LibraryService>(environment);
        services.statusStore = app::BackgroundAgentStatusStore(folders.applicationSupport);
        // Counts each registration attempt and always reports that approval is needed. The start
        // test checks both the count and that the model shows that the background service needs
        // attention.
        services.ensureBackgroundServiceRegistered = [this] {
            ++registrations;
            return State::requiresApproval();
        };
        services.backgroundServiceState = [] { return State::active(); };
        // Records each address that the model asks to open instead of launching a browser. It
        // takes the mutex because the sign-in comment below notes that addresses reach the opener
        // through the model's worker.
        services.openURL = [this](const Url& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url.string());
        };
        services.deviceName = [] { return std::string("Studio Mac"); };
        // Records the ticket and then throws, so a hub update always gets as far as the hand-off
        // and then fails. The hub update test relies on this to check that the prepared files are
        // discarded.
        services.handOffHubUpdate = [this](const std::string& ticket, std::stop_token) {
            std::lock_guard lock(mutex);
            handedOff.push_back(ticket);
            throw HalvexError::backgroundService("The HUB updater could not start. Please try again.");
        };
        // Release artwork is stored under the test folder so that nothing outside it is touched.
        services.releaseArtwork = std::make_shared<ReleaseArtworkStore>(folder / "Artwork");
        return std::make_unique<HubModel>(std::move(services));
    }

    // A sealed three-format release of `options.product`, served by the stand-in.
    JSON publish(const PluginOptions& options) {
        // Fills the payload from a Mersenne Twister so it does not compress, giving archives of a
        // predictable size. Each publish with a payload seeds with the next counter value, so two
        // releases never share the same bytes.
        std::string payload;
        if (options.payloadBytes > 0) {
            std::mt19937_64 random(++randomReleases);
            // Rounds the size down to whole 8-byte words: 13 bytes gives 8, while 2 << 20
            // (2,097,152) stays as it is. The loop below then copies one 64-bit random value per
            // word.
            payload.resize(options.payloadBytes / 8 * 8);
            for (std::size_t index = 0; index < payload.size(); index += 8) {
                const auto value = random();
                std::memcpy(payload.data() + index, &value, 8);
            }
        }
        // ReleaseBuilder seals the plugin and serves its archive through the callback given in the
        // `builder` field. It returns the catalogue record, with fields such as download_url,
        // release_id and size_bytes, which the tests read later.
        return builder
            .plugin({.product = options.product,
                     .version = options.version,
                     .channel = options.channel,
                     .minimumHubVersion = options.minimumHubVersion,
                     .audioUnit = false,
                     .clap = options.clap,
                     .enginePayload = payload})
            .release;
    }

    // Capitalises the first letter of the slug, so "boreal" becomes "Boreal". The model's messages
    // use this name, as in "Boreal: " in the Update All errors. The slug must not be empty.
    static std::string productName(const std::string& product) {
        auto name = product;
        name.front() = static_cast<char>(std::toupper(name.front()));
        return name;
    }

    // A catalogue product record. The id is "prod_" plus the slug and the bundle identifier ends
    // in the slug, matching the keys used by installedVersions and the installer lookups. `owned`
    // is false only for products that the purchase and install tests must refuse.
    static JSON productJSON(const std::string& product, bool owned = true) {
        return {{"product_id", "prod_" + product},
                {"slug", product},
                {"name", productName(product)},
                {"bundle_id", "com.halvex." + product},
                {"vst3_processor_fuid", "P"},
                {"vst3_controller_fuid", "C"},
                {"icon_url", "https://cdn.example/icon.png"},
                {"owned", owned}};
    }

    void serveCatalog(const std::vector<JSON>& products, const std::vector<JSON>& releaseRecords) {
        service.setCatalog({{"products", products}, {"releases", releaseRecords}});
    }

    // Decodes the record as the model would from the wire, so that decoded releases compare equal
    // to what the model returns from release() and availableUpdates().
    static Release decode(const JSON& record) { return json::decodeRecord<Release>(record.dump()); }

    // Installs releases the way another process (the agent) would, before the model looks.
    void preinstall(const std::vector<JSON>& records) {
        // Uses its own installer with no running hosts, so these installs always complete, apart
        // from the model and its published state.
        PluginInstaller installer(test::trustingConfiguration(service.baseURL()), folders);
        installer.setAudioApplications([] { return std::vector<std::string>{}; });
        for (const auto& record : records) {
            installer.downloadAndInstall(decode(record), client(), test::trustingVerifier(), false, false);
        }
    }

    // Reads the installed version from disk with a fresh installer, independently of the model, to
    // check what the model actually changed. The bundle identifier is built the same way
    // productJSON builds it.
    std::optional<std::string> installedVersion(const std::string& product) const {
        return PluginInstaller(test::trustingConfiguration(service.baseURL()), folders)
            .installedVersion("com.halvex." + product);
    }

    std::filesystem::path filePath(const JSON& record) const {
        return Url::parse(record["download_url"].get<std::string>())->path();
    }

    // Where an interrupted download of this release is kept, so that it can resume:
    // Downloads/<release_id>.zip.partial under application support.
    std::filesystem::path partial(const JSON& record) const {
        return folders.applicationSupport / "Downloads" /
               (record["release_id"].get<std::string>() + ".zip.partial");
    }

    // Replaces the running-host query under the same mutex that the model's lambda takes. Passing
    // {} leaves an empty function, which that lambda treats as no hosts running.
    void setHosts(std::function<std::vector<std::string>()> query) {
        std::lock_guard lock(mutex);
        hosts = std::move(query);
    }

    // Support and plugin folders shared by the model, preinstall and the direct installer lookups.
    PluginInstaller::Folders folders;
    std::filesystem::path hubBundle;
    int randomReleases = 0;
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
    // Atomic so that it can be read on the test thread whichever thread the model registers from.
    std::atomic<int> registrations = 0;
    std::mutex mutex;
    // The running-host query. It is read only under `mutex`; see setHosts and the
    // audioApplications lambda.
    std::function<std::vector<std::string>()> hosts;
    std::vector<std::string> opened;
    std::vector<std::string> handedOff;
};

// Start.

TEST_F(HubModelTest, StartEndsSignedOutReadyOrBlockedByWhatTheServiceSays) {
    // Each row starts from the signed-out keychain, optionally signs in, and optionally breaks the
    // catalogue request. A 401 ends signed out and a 500 ends blocked, both with the service's own
    // message. Every row expects one background registration and one hub check per start.
    struct Row {
        const char* name;
        bool signedIn;
        std::optional<int> catalogStatus;
        Phase::Kind phase;
        std::optional<std::string> error;
    };
    const std::vector<Row> table = {
        {"signed out", false, std::nullopt, Phase::Kind::signedOut, std::nullopt},
        {"signed in", true, std::nullopt, Phase::Kind::ready, std::nullopt},
        {"credential rejected", true, 401, Phase::Kind::signedOut, "The catalogue is resting."},
        {"service failing", true, 500, Phase::Kind::blocked, "The catalogue is resting."},
    };
    // The catalogue and the agent status are written once, before the loop, so every row's model
    // reads the same status message from the store.
    serveCatalog({productJSON("aurora")}, {});
    app::BackgroundAgentStatusStore(folders.applicationSupport)
        .write({12.5, "Automatic updates are active.", {}});
    // Each row builds a new model, so the second-start check below is per model and the
    // registration count is compared with the value taken just before this model's start.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Clears any credential a previous row stored, so a row with signedIn false really starts
        // signed out.
        keychain.remove(APIClient::credentialAccount);
        if (row.signedIn) signIn();
        if (row.catalogStatus) {
            service.injectFault("/v1/catalog",
                                {.status = row.catalogStatus,
                                 .body = R"({"error":{"message":"The catalogue is resting."}})"});
        }
        const auto hubChecks = service.requestsTo("/v1/hub/latest").size();
        const auto model = makeModel();
        const int registered = registrations;

        // A start that ends signed out or blocked still completes without throwing. The failure is
        // shown through the phase and errorMessage instead.
        EXPECT_EQ(finish(model->startAsync()), nullptr);
        EXPECT_EQ(model->phase().kind(), row.phase);
        if (row.phase == Phase::Kind::blocked) {
            EXPECT_EQ(model->phase().payload(),
                      "Your plugin library could not load. Use Try Again to reconnect.");
        }
        EXPECT_EQ(model->errorMessage(), row.error);
        EXPECT_EQ(model->hasCatalog(), row.phase == Phase::Kind::ready);
        EXPECT_EQ(registrations, registered + 1);
        EXPECT_EQ(model->backgroundServiceState(), State::requiresApproval());
        EXPECT_TRUE(model->backgroundNeedsAttention());
        ASSERT_TRUE(model->backgroundStatus());
        EXPECT_EQ(model->backgroundStatus()->message, "Automatic updates are active.");
        EXPECT_EQ(service.requestsTo("/v1/hub/latest").size(), hubChecks + 1);
        EXPECT_FALSE(model->checkingHubUpdate()) << "the hub check was awaited";

        // Counts every request. A repeated start must not send any request or register the
        // background service again.
        const auto requests = service.requests().size();
        EXPECT_EQ(finish(model->startAsync()), nullptr);
        EXPECT_EQ(service.requests().size(), requests) << "a second start does nothing";
        EXPECT_EQ(registrations, registered + 1);
    }
}

// The preinstalled 1.0.0 is replaced by the catalogue's 1.1.0 during start with no notice, while
// the broken hub check is reported only in hubUpdateMessage and leaves no hub release.
TEST_F(HubModelTest, StartInstallsAvailableUpdatesAndHubCheckFailureIsShown) {
    signIn();
    const auto installed = publish({.version = "1.0.0"});
    const auto update = publish({.version = "1.1.0"});
    preinstall({installed});
    serveCatalog({productJSON("aurora")}, {update});
    // A 503 on the hub check must not affect the plugin update or the phase, which the assertions
    // below show.
    service.injectFault("/v1/hub/latest", {.status = 503});
    const auto model = makeModel();

    EXPECT_EQ(finish(model->startAsync()), nullptr);
    EXPECT_EQ(model->phase(), Phase::ready());
    EXPECT_EQ(installedVersions(*model), (std::map<std::string, std::string>{{"prod_aurora", "1.1.0"}}));
    EXPECT_EQ(installedChannels(*model), (std::map<std::string, std::string>{{"prod_aurora", "stable"}}));
    EXPECT_TRUE(model->availableUpdates().empty());
    EXPECT_FALSE(model->noticeMessage()) << "automatic updates are quiet";
    EXPECT_EQ(model->hubUpdateMessage(), "Couldn\u2019t check HUB updates. Use Refresh to retry.");
    EXPECT_FALSE(model->hubRelease());
}

// Recreates the disk state of an interrupted plugin swap, then expects start to roll it back from
// the journal before its first scan. The plugin tree must match the snapshot, the journal must be
// empty and the product must not be marked incomplete.
TEST_F(HubModelTest, StartSettlesAnInstallationACrashCutShortBeforeItsFirstScan) {
    signIn();
    const auto installed = publish({.version = "1.0.0"});
    preinstall({installed});
    serveCatalog({productJSON("aurora")}, {installed});
    const auto plugins = folders.pluginDirectory;
    const auto before = test::treeSnapshot(plugins);
    // What a crash right after the first swap leaves: a damaged bundle in place, journalled, not marked.
    const auto vst3 = plugins / "Aurora.vst3";
    // The staging copy receives the damaged executable. Appending bytes changes it without making
    // it unreadable, so only the journal can tell that it is not the installed version.
    const auto next = plugins / ".hvx-next-crash";
    platform::copyTree(vst3, next);
    std::ofstream(next / "Contents" / "MacOS" / "Aurora", std::ios::app) << "half an update";
    // A journal with one entry (installed bundle, next copy, rollback location). swapIn(0) moves
    // the damaged copy into place as the first step of that transaction.
    TransactionJournal::begin(folders.applicationSupport, "plugin-install",
                              {{vst3, next, plugins / ".hvx-rollback-crash", {}}})
        .swapIn(0);
    // Proves that the setup changed the tree, so the equality check after start really shows that
    // a rollback happened.
    ASSERT_NE(test::treeSnapshot(plugins), before);

    const auto model = makeModel();
    // Start alone must settle the journal. No refresh or install is called.
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    EXPECT_EQ(installedVersions(*model), (std::map<std::string, std::string>{{"prod_aurora", "1.0.0"}}));
    EXPECT_TRUE(incompleteProducts(*model).empty()) << "the scan saw the settled bundle";
    EXPECT_EQ(test::treeSnapshot(plugins), before);
    EXPECT_TRUE(std::filesystem::is_empty(folders.applicationSupport / "Journal"));
    EXPECT_FALSE(model->errorMessage());
}

// The installation-state scan.

TEST_F(HubModelTest, ScanFindsIncompleteAndStagedProductsAndAvailableUpdatesFollow) {
    // Walks one model through several scans: the first load, a format deleted on disk, an install
    // staged behind a running host, the host quitting, and a sign-out that clears everything.
    signIn();
    const auto aurora = publish({.product = "aurora"});
    const auto borealOld = publish({.product = "boreal", .version = "1.0.0"});
    const auto boreal = publish({.product = "boreal", .version = "1.1.0"});
    preinstall({aurora, borealOld});
    serveCatalog({productJSON("aurora"), productJSON("boreal")}, {aurora, boreal});
    const auto model = makeModel();
    // Builds the product the way the catalogue would, to look up its release before and after the
    // model has a catalogue.
    const auto product = json::decodeRecord<Product>(productJSON("aurora").dump());
    EXPECT_TRUE(model->availableUpdates().empty()) << "no catalogue";
    EXPECT_FALSE(model->release(product)) << "no catalogue";

    // With false the refresh leaves boreal at 1.0.0 and lists 1.1.0 as an available update instead
    // of installing it.
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
    EXPECT_EQ(model->release(product), decode(aurora));
    EXPECT_EQ(installedVersions(*model),
              (std::map<std::string, std::string>{{"prod_aurora", "1.0.0"}, {"prod_boreal", "1.0.0"}}));
    EXPECT_EQ(model->availableUpdates(), std::vector<Release>{decode(boreal)});

    // A format removed behind the hub's back: the same version is offered again as a repair.
    std::filesystem::remove_all(folders.clapDirectory / "Aurora.clap");
    EXPECT_EQ(finish(model->reloadInstallationStateAsync()), nullptr);
    EXPECT_EQ(incompleteProducts(*model), std::set<std::string>{"prod_aurora"});
    EXPECT_EQ(model->availableUpdates(), (std::vector<Release>{decode(aurora), decode(boreal)}));

    // Staged while a host runs: listed as pending, never as an update.
    setHosts([] { return std::vector<std::string>{"Studio"}; });
    // With a host reported running, the install completes without throwing but leaves the update
    // staged. The rescan then shows it as pending and drops boreal from the available updates.
    EXPECT_EQ(finish(model->performInstallAsync(decode(boreal), true)), nullptr);
    EXPECT_EQ(finish(model->reloadInstallationStateAsync()), nullptr);
    EXPECT_EQ(pendingVersions(*model), (std::map<std::string, std::string>{{"prod_boreal", "1.1.0"}}));
    EXPECT_EQ(model->availableUpdates(), std::vector<Release>{decode(aurora)});

    // The host quits: the next re-scan finishes the staged update.
    setHosts({});
    EXPECT_EQ(finish(model->reloadInstallationStateAsync()), nullptr);
    EXPECT_TRUE(pendingVersions(*model).empty());
    EXPECT_EQ(installedVersions(*model).at("prod_boreal"), "1.1.0");

    // Sign-out forgets the catalogue and what was known of every product.
    EXPECT_EQ(finish(model->signOutAsync()), nullptr);
    EXPECT_EQ(model->phase(), Phase::signedOut());
    EXPECT_FALSE(model->hasCatalog());
    EXPECT_TRUE(model->productStates().empty());
    EXPECT_TRUE(model->availableUpdates().empty());
    EXPECT_FALSE(keychain.read(APIClient::credentialAccount));
}

// Sign-in.

TEST_F(HubModelTest, SignInThroughTheBrowserOpensTheCompleteAddressAndLoadsTheLibrary) {
    // Walks a whole device sign-in: start signed out, begin sign-in, read the user code from the
    // authorizing phase, check the exact page handed to the opener and the device name sent,
    // approve, and finish ready with a catalogue.
    serveCatalog({productJSON("aurora")}, {});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    ASSERT_EQ(model->phase(), Phase::signedOut());

    // Not awaited yet: the task must run while the test reads the authorizing phase and approves
    // the code.
    auto signingIn = model->signInAsync();
    ASSERT_TRUE(eventually([&] { return model->phase().is(Phase::Kind::authorizing); }));
    const auto code = model->phase().payload();
    EXPECT_TRUE(model->signingIn());
    ASSERT_TRUE(model->signInURL());
    EXPECT_EQ(model->signInURL()->string(), service.baseURL() + "/device?user_code=" + code);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !opened.empty();
    }));
    EXPECT_EQ(opened, std::vector<std::string>{model->signInURL()->string()});
    // The device name comes from services.deviceName in makeModel, sent in the authorization
    // request body.
    EXPECT_EQ(JSON::parse(service.requestsTo("/v1/device/authorizations").back().body)["device_name"],
              "Studio Mac");

    // Only after approval does the sign-in task's polling succeed. Polling runs every second
    // because of quickSignIn.
    service.approve(code);
    EXPECT_EQ(finish(std::move(signingIn)), nullptr);
    EXPECT_EQ(model->phase(), Phase::ready());
    EXPECT_TRUE(model->hasCatalog());
    EXPECT_FALSE(model->signingIn());
    EXPECT_FALSE(model->signInURL());

    // Sign-in while ready must return without any request, so the request count is compared before
    // and after.
    const auto requests = service.requests().size();
    EXPECT_EQ(finish(model->signInAsync()), nullptr);
    EXPECT_EQ(service.requests().size(), requests) << "sign-in while ready does nothing";
}

// The token endpoint answers 400 with access_denied, so the sign-in passes through authorizing and
// ends signed out with an error and no sign-in address left behind.
TEST_F(HubModelTest, FailedSignInReturnsToSignedOut) {
    const auto model = makeModel();
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    // Injected after start, so only the sign-in's token request sees the fault.
    service.injectFault("/v1/device/token", {.status = 400, .body = R"({"error":"access_denied"})"});
    // The authorizing phase may last less than one turn of the event loop: every change is looked at.
    bool sawAuthorizing = false;
    QObject::connect(model.get(), &HubModel::phaseChanged,
                     [&] { sawAuthorizing = sawAuthorizing || model->phase().is(Phase::Kind::authorizing); });
    EXPECT_EQ(finish(model->signInAsync()), nullptr);
    EXPECT_TRUE(sawAuthorizing) << "the sign-in went through the authorizing phase";
    EXPECT_EQ(model->phase(), Phase::signedOut());
    EXPECT_TRUE(model->errorMessage());
    EXPECT_FALSE(model->signingIn());
    EXPECT_FALSE(model->signInURL());
}

TEST_F(HubModelTest, ASignInPageThatIsNoWebAddressIsNeverOpenedAndTheUserIsTold) {
    const auto model = makeModel();
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    bool sawAuthorizing = false;
    QObject::connect(model.get(), &HubModel::phaseChanged,
                     [&] { sawAuthorizing = sawAuthorizing || model->phase().is(Phase::Kind::authorizing); });
    // One file address and one custom-scheme address. Each must give the same error and leave the
    // model signed out.
    for (const auto* address : {"file:///etc/passwd", "halvex-evil://sign-in?user_code=HVX-1"}) {
        SCOPED_TRACE(address);
        answerSignInWithPage(address);
        EXPECT_EQ(finish(model->signInAsync()), nullptr);
        EXPECT_EQ(model->phase(), Phase::signedOut());
        EXPECT_EQ(model->errorMessage(), HalvexError::unsafeSignInAddress().errorDescription());
        EXPECT_FALSE(model->signInURL());
        EXPECT_FALSE(model->signingIn());
    }
    // An address handed to the browser opener would reach it through the model's worker: give it time.
    eventually([] { return false; }, std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(sawAuthorizing);
    EXPECT_TRUE(service.requestsTo("/v1/device/token").empty());
}

// A background refresh (the window becoming active) still on its way when the user signs out: what it
// brings back belongs to the account that left, and "Log In or Sign Up" must start a sign-in.
TEST_F(HubModelTest, ASignOutOvertakingARefreshEndsSignedOutAndTheNextSignInStarts) {
    // Sign-out must win over a refresh in flight. When the refresh returns, the model stays signed
    // out with no catalogue or product states, and a fresh sign-in still reaches authorizing.
    // Three rounds show that this holds each time.
    signIn();
    const auto installed = publish({.version = "1.0.0"});
    preinstall({installed});
    // Enough products that reading their installations takes longer than forgetting the sign-in.
    std::vector<JSON> products{productJSON("aurora")};
    // Adds 1500 catalogue products so that the refresh's installation scan is still running when
    // signOutAsync completes.
    for (int index = 0; index < 1500; ++index) products.push_back(productJSON("p" + std::to_string(index)));
    serveCatalog(products, {installed});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    // Each round begins ready, because the sign-in at the end of the previous round, or the start
    // for the first round, loaded the library again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(model->phase(), Phase::ready());
        // Started but not awaited, so the sign-out below runs while this refresh is still in
        // flight.
        auto refreshing = model->refreshAsync(false);
        EXPECT_EQ(finish(model->signOutAsync()), nullptr);
        EXPECT_EQ(finish(std::move(refreshing)), nullptr);
        EXPECT_EQ(model->phase(), Phase::signedOut());
        EXPECT_FALSE(model->hasCatalog());
        EXPECT_TRUE(model->productStates().empty());

        // Checks that the sign-in after the overtaken refresh really starts and reaches
        // authorizing.
        auto signingIn = model->signInAsync();
        ASSERT_TRUE(eventually([&] { return model->phase().is(Phase::Kind::authorizing); }));
        service.approve(model->phase().payload());
        EXPECT_EQ(finish(std::move(signingIn)), nullptr);
    }
}

// What the model publishes while a new catalogue's installation state is read for the first time: the
// catalogue is there and the scan still runs, after start, sign-in and a blocked start's Try Again.
TEST_F(HubModelTest, TheFirstScanOfEveryNewCatalogueIsPublishedAsChecking) {
    // Records every change of checkingInstallations. A new catalogue first appears with checking
    // true and no versions known, then checking false with versions, while the phase still shows
    // loading, authorizing or blocked. Later scans of the same catalogue emit no change.
    signIn();
    const auto installed = publish({.version = "1.0.0"});
    preinstall({installed});
    serveCatalog({productJSON("aurora")}, {installed});
    const auto model = makeModel();
    // (checking, catalogue shown, installed versions known, phase) at each change of `checking`.
    std::vector<std::tuple<bool, bool, bool, Phase::Kind>> seen;
    // Captures the state at the moment of each signal, which shows the order in which catalogue,
    // versions and phase are published.
    QObject::connect(model.get(), &HubModel::checkingInstallationsChanged, [&] {
        seen.emplace_back(model->checkingInstallations(), model->hasCatalog(),
                          !installedVersions(*model).empty(), model->phase().kind());
    });
    using Seen = std::vector<std::tuple<bool, bool, bool, Phase::Kind>>;

    // Start gives exactly two changes: checking begins once the catalogue is shown, and ends once
    // the versions are known, both before the phase becomes ready.
    EXPECT_EQ(finish(model->startAsync()), nullptr);
    EXPECT_EQ(seen,
              (Seen{{true, true, false, Phase::Kind::loading}, {false, true, true, Phase::Kind::loading}}));
    seen.clear();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
    EXPECT_EQ(finish(model->reloadInstallationStateAsync()), nullptr);
    EXPECT_TRUE(seen.empty()) << "later scans of a catalogue already shown are no first look";

    // Signing out and in again brings a new catalogue, so its first scan is published as checking,
    // this time during the authorizing phase.
    EXPECT_EQ(finish(model->signOutAsync()), nullptr);
    auto signingIn = model->signInAsync();
    ASSERT_TRUE(eventually([&] { return model->phase().is(Phase::Kind::authorizing); }));
    service.approve(model->phase().payload());
    EXPECT_EQ(finish(std::move(signingIn)), nullptr);
    EXPECT_EQ(seen, (Seen{{true, true, false, Phase::Kind::authorizing},
                          {false, true, true, Phase::Kind::authorizing}}));
    EXPECT_EQ(model->phase(), Phase::ready());

    // A start whose catalogue could not load, retried.
    seen.clear();
    // A second model, with the fault injected after it is made, so that its start meets the broken
    // catalogue.
    const auto blocked = makeModel();
    QObject::connect(blocked.get(), &HubModel::checkingInstallationsChanged, [&] {
        seen.emplace_back(blocked->checkingInstallations(), blocked->hasCatalog(),
                          !installedVersions(*blocked).empty(), blocked->phase().kind());
    });
    // Only `blocked` sees this fault during its start. The first model's sign-in above has already
    // finished.
    service.injectFault("/v1/catalog", {.status = 500});
    EXPECT_EQ(finish(blocked->startAsync()), nullptr);
    ASSERT_EQ(blocked->phase().kind(), Phase::Kind::blocked);
    EXPECT_TRUE(seen.empty());
    // Try Again loads the catalogue. Its first scan is published as checking while the phase still
    // reads blocked, and the model ends ready.
    EXPECT_EQ(finish(blocked->refreshAllAsync()), nullptr);
    EXPECT_EQ(seen,
              (Seen{{true, true, false, Phase::Kind::blocked}, {false, true, true, Phase::Kind::blocked}}));
    EXPECT_EQ(blocked->phase(), Phase::ready());
}

// Purchase links.

TEST_F(HubModelTest, PurchaseOpensOnlyHttpsPagesOfTheStore) {
    // Only the unowned product with an https page on the store's own host opens. Owned products, a
    // missing address, plain http, a look-alike host and another host are refused with the same
    // message. A subscription offer with an ftp page is refused too.
    const auto model = makeModel();
    // Builds a product from a JSON record, with an optional purchase_url, so each row differs from
    // the accepted one in a single way.
    const auto product = [](bool owned, std::optional<std::string> url) {
        auto record = productJSON("aurora", owned);
        if (url) record["purchase_url"] = *url;
        return json::decodeRecord<Product>(record.dump());
    };
    const std::string page = "https://store.halvexaudio.com/products/aurora";
    const std::vector<std::pair<Product, bool>> table = {
        {product(false, page), true},
        {product(true, page), false},
        {product(false, std::nullopt), false},
        {product(false, "http://store.halvexaudio.com/products/aurora"), false},
        {product(false, "https://store.halvexaudio.com.evil.example/products/aurora"), false},
        {product(false, "https://evil.example/products/aurora"), false},
    };
    for (const auto& [item, opens] : table) {
        SCOPED_TRACE(item.purchaseURL ? item.purchaseURL->string() : "no URL");
        {
            std::lock_guard lock(mutex);
            opened.clear();
        }
        // Connected anew for each row and disconnected at the end of the iteration, because the
        // lambda captures this row's local `error`, which goes out of scope when the iteration
        // ends.
        auto error = std::optional<std::string>();
        // Filled only when the model emits errorMessageChanged. The assertions read the model
        // directly.
        QObject::connect(model.get(), &HubModel::errorMessageChanged, [&] { error = model->errorMessage(); });
        model->purchase(item);
        if (opens) {
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return !opened.empty();
            }));
            EXPECT_EQ(opened, std::vector<std::string>{page});
        } else {
            EXPECT_EQ(model->errorMessage(), "This product is not currently available for purchase.");
        }
        // Removes every connection to this signal on the model, so no lambda from an earlier
        // iteration outlives its captured locals.
        QObject::disconnect(model.get(), &HubModel::errorMessageChanged, nullptr, nullptr);
    }
    // An offer whose purchase page uses ftp, which the model must refuse with the subscription's
    // own message.
    const SubscriptionOffer offer{"all", "All Access", *Url::parse("ftp://store.halvexaudio.com/all"),
                                  *Url::parse("https://cdn.example/all.png")};
    model->purchaseAllAccess(offer);
    EXPECT_EQ(model->errorMessage(), "The subscription is not currently available for purchase.");
}

// Installing one release.

TEST_F(HubModelTest, PerformInstallRefusesUnownedProductsAndReleasesForANewerHub) {
    // An unowned product's release is refused and reported. A release needing hub 1.0.6, above the
    // running 1.0.5, fails after one hub check, without downloading and without changing
    // errorMessage. A minimum equal to 1.0.5 installs.
    signIn();
    const auto locked = publish({.product = "locked"});
    // Published but never listed in the catalogue, so it is offered only by passing it to
    // performInstallAsync directly.
    const auto future = publish({.product = "aurora", .version = "2.0.0", .minimumHubVersion = "1.0.6"});
    const auto current = publish({.product = "aurora", .version = "1.5.0", .minimumHubVersion = hubVersion});
    serveCatalog({productJSON("locked", false), productJSON("aurora")}, {locked, current});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);

    EXPECT_EQ(message(finish(model->performInstallAsync(decode(locked), true))),
              "Purchase this plugin before installing it.");
    EXPECT_EQ(model->errorMessage(), "Purchase this plugin before installing it.");

    // The hub check count before the too-new install, which must make exactly one more request.
    const auto hubChecks = service.requestsTo("/v1/hub/latest").size();
    const std::string needsHub = "Update HALVEX HUB before installing Aurora 2.0.0.";
    // This call passes false, and its error is not copied into errorMessage, which still shows the
    // purchase message from the call above.
    EXPECT_EQ(message(finish(model->performInstallAsync(decode(future), false))), needsHub);
    EXPECT_EQ(model->errorMessage(), "Purchase this plugin before installing it.") << "not reported";
    EXPECT_EQ(service.requestsTo("/v1/hub/latest").size(), hubChecks + 1) << "the hub check ran";
    EXPECT_TRUE(service.requestsTo(filePath(future)).empty());

    // 1.5.0 asks for exactly the running hub version, so the minimum comparison must accept an
    // equal version.
    EXPECT_EQ(finish(model->performInstallAsync(decode(current), true)), nullptr)
        << "an equal minimum installs";
    EXPECT_EQ(installedVersions(*model).at("prod_aurora"), "1.5.0");
    EXPECT_EQ(model->phase(), Phase::ready());
}

// Installs 1.0.0, then installs newer versions while hosts run. Each is staged: the result names
// the running applications, the installed version stays 1.0.0, and the pending version and a
// notice naming the hosts appear, while the phase goes updating, then ready.
TEST_F(HubModelTest, InstallWhileHostsRunIsStagedWithANoticeNamingTheHosts) {
    signIn();
    const auto first = publish({.product = "aurora", .version = "1.0.0"});
    const auto second = publish({.product = "aurora", .version = "1.1.0"});
    const auto third = publish({.product = "aurora", .version = "1.2.0"});
    serveCatalog({productJSON("aurora")}, {first});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
    EXPECT_EQ(finish(model->performInstallAsync(decode(first), true)), nullptr);

    // The first row lists a duplicate and an engine name. It expects the notice to name only the
    // two distinct hosts, in alphabetical order and joined with "and". The second row has only
    // helper or engine names and expects the generic wording instead.
    const std::vector<std::tuple<JSON, std::vector<std::string>, std::string>> table = {
        {second, {"Bitwig", "Ableton", "Audio Engine", "Bitwig"}, "Ableton and Bitwig"},
        {third, {"AudioENGINE Helper", "Plugin Engine"}, "your DAW"},
    };
    for (const auto& [record, running, hostText] : table) {
        SCOPED_TRACE(hostText);
        // Copies the row's host list into the query, so the model's worker reads a stable vector.
        setHosts([running] { return running; });
        std::vector<Phase> phases;
        // Kept so that it can be disconnected before the next row, whose lambda would otherwise
        // add to this row's phases.
        const auto connection =
            QObject::connect(model.get(), &HubModel::phaseChanged, [&] { phases.push_back(model->phase()); });
        std::optional<PluginInstaller::InstallResult> result;
        EXPECT_EQ(finish(model->performInstallAsync(decode(record), true), &result), nullptr);
        QObject::disconnect(connection);
        EXPECT_EQ(result, PluginInstaller::InstallResult::pendingRestart(running));
        const auto release = decode(record);
        EXPECT_EQ(pendingVersions(*model).at("prod_aurora"), release.version);
        EXPECT_EQ(installedVersions(*model).at("prod_aurora"), "1.0.0");
        EXPECT_EQ(model->noticeMessage(), "Aurora " + release.version +
                                              " is downloaded and verified. Restart " + hostText +
                                              " to finish the update and use the latest version.");
        EXPECT_EQ(phases, (std::vector<Phase>{Phase::updating("prod_aurora"), Phase::ready()}));
    }
}

// An automatic refresh skips a release that needs hub 9.0.0 and one that a running host blocks,
// and still downloads the next product. Once the host quits, a second refresh installs boreal and
// cirrus while aurora stays at 1.0.0.
TEST_F(HubModelTest, RefreshAutoUpdateSkipsWhatItCannotInstallAndCarriesOn) {
    signIn();
    std::vector<JSON> installed;
    for (const char* product : {"aurora", "boreal", "cirrus"})
        installed.push_back(publish({.product = product}));
    preinstall(installed);
    // The aurora update needs a hub far newer than 1.0.5, so neither refresh ever requests its
    // file.
    const auto future = publish({.product = "aurora", .version = "1.1.0", .minimumHubVersion = "9.0.0"});
    const auto boreal = publish({.product = "boreal", .version = "1.1.0"});
    const auto cirrus = publish({.product = "cirrus", .version = "1.1.0"});
    serveCatalog({productJSON("aurora"), productJSON("boreal"), productJSON("cirrus")},
                 {future, boreal, cirrus});
    const auto model = makeModel();

    // With a host running, boreal and cirrus cannot be swapped in. Because this refresh does not
    // stage, nothing becomes pending either.
    setHosts([] { return std::vector<std::string>{"Studio"}; });
    EXPECT_EQ(finish(model->refreshAsync(true)), nullptr);
    EXPECT_EQ(model->phase(), Phase::ready());
    EXPECT_FALSE(model->errorMessage()) << "a running host is no error here";
    EXPECT_TRUE(pendingVersions(*model).empty()) << "the caller did not ask for staging";
    // One request for cirrus shows that the loop went on after boreal was refused instead of
    // stopping at the first failure.
    EXPECT_EQ(service.requestsTo(filePath(cirrus)).size(), 1u) << "carried on after the host refused boreal";

    setHosts({});
    EXPECT_EQ(finish(model->refreshAsync(true)), nullptr);
    EXPECT_EQ(installedVersions(*model),
              (std::map<std::string, std::string>{
                  {"prod_aurora", "1.0.0"}, {"prod_boreal", "1.1.0"}, {"prod_cirrus", "1.1.0"}}));
    EXPECT_TRUE(service.requestsTo(filePath(future)).empty()) << "needs a newer hub";
}

// Update all.

TEST_F(HubModelTest, UpdateAllSummarisesInstalledStagedAndFailedUpdates) {
    // Each row rebuilds the disk from the three 1.0.0 installs and a new model, then runs Update
    // All against one arrangement. It checks the summary notice or the error's first line, a
    // single newline in any error, and busy going true then false only once.
    signIn();
    std::vector<JSON> installed;
    std::vector<JSON> updates;
    for (const char* product : {"aurora", "boreal", "cirrus"}) {
        installed.push_back(publish({.product = product, .version = "1.0.0"}));
        updates.push_back(publish({.product = product, .version = "1.1.0"}));
    }
    serveCatalog({productJSON("aurora"), productJSON("boreal"), productJSON("cirrus")}, updates);

    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> notice;
        std::optional<std::string> error;
    };
    // The rows cover: all installed; a host that appears once aurora is done, so two are staged; a
    // 404 on boreal's download; and a correct-length body of wrong bytes, which fails the
    // checksum.
    const std::vector<Row> table = {
        {"all installed", [] {}, "3 plugin updates installed.", std::nullopt},
        {"a host starts after the first",
         [&] {
             // Reads the disk: the host counts as running only once aurora is at 1.1.0, so aurora
             // installs and the other two are staged behind it.
             setHosts([this] {
                 return installedVersion("aurora") == "1.1.0" ? std::vector<std::string>{"Studio"}
                                                              : std::vector<std::string>{};
             });
         },
         "2 updates downloaded and verified. Close your DAW to finish installing.", std::nullopt},
        {"one failing", [&] { service.injectFault(filePath(updates[1]), {.status = 404, .body = "{}"}); },
         std::nullopt, "2 plugin updates installed.\nBoreal: "},
        {"one failing verification",
         [&] {
             // Serves exactly size_bytes of filler, so the download completes and only checksum
             // verification rejects it.
             const auto size = updates[1]["size_bytes"].get<std::size_t>();
             service.injectFault(
                 filePath(updates[1]),
                 {.status = 200, .body = std::string(size, 'x'), .contentType = "application/octet-stream"});
         },
         std::nullopt,
         "2 plugin updates installed.\nBoreal: The downloaded update did not match its signed checksum."},
    };
    // Removing the plugin and support folders, clearing hosts and preinstalling again gives every
    // row the same start. The catalogue and its three 1.1.0 updates stay served.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Also removes partial downloads and journals from the previous row, since those live
        // under application support.
        std::filesystem::remove_all(folder / "Plugins");
        std::filesystem::remove_all(folders.applicationSupport);
        setHosts({});
        preinstall(installed);
        const auto model = makeModel();
        EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
        ASSERT_EQ(model->availableUpdates().size(), 3u);
        row.arrange();
        std::vector<bool> busy;
        // Connected after the refresh, so only the busy changes made by Update All are recorded.
        QObject::connect(model.get(), &HubModel::busyChanged, [&] { busy.push_back(model->busy()); });

        EXPECT_EQ(finish(model->updateAllAsync()), nullptr);
        EXPECT_EQ(model->noticeMessage(), row.notice);
        if (row.error) {
            ASSERT_TRUE(model->errorMessage());
            // Failure text after the colon depends on the error, so only the summary line and
            // product prefix are compared exactly.
            EXPECT_TRUE(model->errorMessage()->starts_with(*row.error)) << *model->errorMessage();
            // Exactly one newline means one failing product line after the summary line.
            EXPECT_EQ(std::count(model->errorMessage()->begin(), model->errorMessage()->end(), '\n'), 1);
        } else {
            EXPECT_FALSE(model->errorMessage());
        }
        EXPECT_EQ(busy, (std::vector<bool>{true, false})) << "busy for the whole run";
        EXPECT_FALSE(model->updatingAll());
    }
}

// Tokens are revoked after the library loads. Update All reports 0 installed and one failing line
// for aurora, the model ends signed out without a catalogue, and boreal is left at 1.0.0 on disk.
TEST_F(HubModelTest, UpdateAllStopsAtARejectedCredential) {
    signIn();
    preinstall({publish({.product = "aurora"}), publish({.product = "boreal"})});
    const auto aurora = publish({.product = "aurora", .version = "1.1.0"});
    const auto boreal = publish({.product = "boreal", .version = "1.1.0"});
    serveCatalog({productJSON("aurora"), productJSON("boreal")}, {aurora, boreal});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
    ASSERT_EQ(model->availableUpdates().size(), 2u);
    service.revokeAllTokens();

    // A rejected credential ends the run without throwing. It is shown through errorMessage and
    // the signed-out phase.
    EXPECT_EQ(finish(model->updateAllAsync()), nullptr);
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->starts_with("0 plugin updates installed.\nAurora: "))
        << *model->errorMessage();
    EXPECT_EQ(std::count(model->errorMessage()->begin(), model->errorMessage()->end(), '\n'), 1);
    EXPECT_FALSE(model->noticeMessage());
    EXPECT_EQ(model->phase(), Phase::signedOut());
    EXPECT_FALSE(model->hasCatalog());
    EXPECT_EQ(installedVersion("boreal"), "1.0.0") << "downloaded beside aurora, then discarded";
}

// Limits each download connection to 1,000,000 bytes per second. A 2,097,152-byte payload then
// takes roughly two seconds, long enough to see several downloads in progress together.
tools::StandInService::Options pacedDownloads() {
    auto options = quickSignIn();
    // Per connection, so parallel downloads are each slowed instead of sharing one budget.
    options.downloadBytesPerSecond = 1'000'000;
    return options;
}

// Downloads paced per connection, so that Update All's side-by-side downloads can be watched.
class HubModelPacedTest : public HubModelTest {
  protected:
    HubModelPacedTest() : HubModelTest(pacedDownloads()) {}
};

// Four updates are run with paced downloads. While three receive bytes at once, every product
// shows as updating. A cancel must leave all four at 1.0.0, no error, empty work folders, and
// partial files for the three that started. A second run installs all four in catalogue order.
TEST_F(HubModelPacedTest, UpdateAllDownloadsSideBySideAndACancelLeavesNothingInstalledOrBehind) {
    signIn();
    const std::vector<std::string> products = {"aurora", "boreal", "cirrus", "dorado"};
    std::vector<JSON> installed;
    std::vector<JSON> updates;
    std::vector<JSON> listed;
    for (const auto& product : products) {
        installed.push_back(publish({.product = product, .clap = false}));
        // 2 << 20 bytes of random payload per update, without CLAP, so each download is paced over
        // a couple of seconds.
        updates.push_back(
            publish({.product = product, .version = "1.1.0", .payloadBytes = 2 << 20, .clap = false}));
        listed.push_back(productJSON(product));
    }
    preinstall(installed);
    serveCatalog(listed, updates);
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);
    ASSERT_EQ(model->availableUpdates().size(), 4u);
    const Versions before = {{"prod_aurora", "1.0.0"},
                             {"prod_boreal", "1.0.0"},
                             {"prod_cirrus", "1.0.0"},
                             {"prod_dorado", "1.0.0"}};

    // Not awaited: the test watches progress while the run goes on, then cancels it.
    auto run = model->updateAllAsync();
    // Every row shows its installation; three of them receive bytes at once.
    ASSERT_TRUE(eventually([&] {
        // Waits until exactly three rows have received some bytes, which the comment above gives
        // as the number of downloads taken side by side.
        return std::count_if(model->installProgress().begin(), model->installProgress().end(),
                             [](const auto& row) { return row.second.progress.bytesDone > 0; }) == 3;
    }));
    // All four products have a progress row, including the one whose download has not started.
    EXPECT_EQ(model->installProgress().size(), 4u);
    for (const auto& product : products) EXPECT_TRUE(model->phase().isUpdating("prod_" + product));
    // Asked while three downloads are in flight. The run must then finish without throwing.
    model->cancelInstall();
    EXPECT_EQ(finish(std::move(run)), nullptr);
    EXPECT_EQ(installedVersions(*model), before);
    EXPECT_EQ(model->noticeMessage(), "0 plugin updates installed.");
    EXPECT_FALSE(model->errorMessage()) << "a cancellation the user asked for is no error";
    EXPECT_TRUE(model->installProgress().empty());
    EXPECT_EQ(model->phase(), Phase::ready());
    EXPECT_FALSE(model->busy());
    // Staging, pending and journal folders may be missing or empty, but nothing from the cancelled
    // run may remain in them.
    for (const char* work : {"Staging", "PendingUpdates", "Journal"}) {
        const auto path = folders.applicationSupport / work;
        EXPECT_TRUE(!std::filesystem::exists(path) || std::filesystem::is_empty(path)) << work;
    }
    // The first three updates had started downloading, so their partial files are kept. The fourth
    // never started, so it has none.
    for (std::size_t index = 0; index < updates.size(); ++index)
        EXPECT_EQ(std::filesystem::exists(partial(updates[index])), index < 3) << "kept to resume from";

    // Again to the end: each product's new state is published as its swap ends, in the library's order.
    std::vector<std::string> order;
    // Notes each product the first time it reads 1.1.0 at a productStatesChanged, which gives the
    // order in which the swaps were published.
    QObject::connect(model.get(), &HubModel::productStatesChanged, [&] {
        for (const auto& [productID, version] : installedVersions(*model)) {
            if (version == "1.1.0" && std::find(order.begin(), order.end(), productID) == order.end())
                order.push_back(productID);
        }
    });
    // The kept partial files let this run resume. It must publish the four products in catalogue
    // order and report all four installed.
    EXPECT_EQ(finish(model->updateAllAsync()), nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"prod_aurora", "prod_boreal", "prod_cirrus", "prod_dorado"}));
    EXPECT_EQ(model->noticeMessage(), "4 plugin updates installed.");
    EXPECT_FALSE(model->errorMessage());
}

// Revert, hold, release and uninstall.

TEST_F(HubModelTest, HeldProductsStayOutOfAutomaticUpdatesAndTheOverviewChangesTheInstallation) {
    // A hold written to disk before the model starts keeps aurora out of automatic updates until
    // it is released. Reverting restores the previous version and holds it. Uninstall is refused
    // while a host runs and later clears the hold. Holding needs an installed product.
    signIn();
    preinstall({publish({.product = "aurora"}), publish({.product = "boreal"})});
    const auto aurora = publish({.product = "aurora", .version = "1.1.0"});
    const auto boreal = publish({.product = "boreal", .version = "1.1.0"});
    serveCatalog({productJSON("aurora"), productJSON("boreal")}, {aurora, boreal});
    // Held by another front end (halvexctl) before the window starts.
    ProductHolds(folders.applicationSupport).hold("prod_aurora", "1.0.0");
    // Built after the hold was written, so its first refresh reads the hold from disk.
    const auto model = makeModel();
    const auto versions = [&] { return installedVersions(*model); };

    // The automatic refresh installs only boreal. Aurora's update is never requested because it is
    // held.
    EXPECT_EQ(finish(model->refreshAsync(true)), nullptr);
    EXPECT_EQ(versions(), (Versions{{"prod_aurora", "1.0.0"}, {"prod_boreal", "1.1.0"}}));
    EXPECT_EQ(heldVersions(*model), (Versions{{"prod_aurora", "1.0.0"}}));
    EXPECT_TRUE(model->availableUpdates().empty());
    // Boreal's revert target is the 1.0.0 it replaced. Aurora has none yet, because nothing was
    // replaced.
    EXPECT_EQ(revertVersions(*model), (Versions{{"prod_boreal", "1.0.0"}}));
    EXPECT_TRUE(service.requestsTo(filePath(aurora)).empty());

    // Releasing the hold puts aurora's 1.1.0 back among the available updates, and Update All
    // installs it.
    EXPECT_EQ(finish(model->releaseHoldAsync("prod_aurora")), nullptr);
    EXPECT_TRUE(heldVersions(*model).empty());
    ASSERT_EQ(model->availableUpdates().size(), 1u);
    EXPECT_EQ(finish(model->updateAllAsync()), nullptr);
    EXPECT_EQ(versions().at("prod_aurora"), "1.1.0");

    std::vector<Phase> phases;
    QObject::connect(model.get(), &HubModel::phaseChanged, [&] { phases.push_back(model->phase()); });
    // The revert is reported as an update of aurora: the phase goes updating, then ready.
    EXPECT_EQ(finish(model->revertProductAsync("prod_aurora")), nullptr);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::updating("prod_aurora"), Phase::ready()}));
    EXPECT_EQ(installedVersion("aurora"), "1.0.0");
    EXPECT_EQ(versions().at("prod_aurora"), "1.0.0");
    EXPECT_EQ(heldVersions(*model), (Versions{{"prod_aurora", "1.0.0"}}));
    EXPECT_EQ(revertVersions(*model).at("prod_aurora"), "1.1.0");
    EXPECT_EQ(model->noticeMessage(), "Aurora is back at 1.0.0 and held there until you release it.");
    // Counts aurora's downloads so far. The refresh and Update All below must not add one, because
    // the revert held aurora again.
    const auto downloads = service.requestsTo(filePath(aurora)).size();
    EXPECT_EQ(finish(model->refreshAsync(true)), nullptr);
    EXPECT_EQ(finish(model->updateAllAsync()), nullptr);
    EXPECT_EQ(service.requestsTo(filePath(aurora)).size(), downloads) << "held again after the revert";

    // With a host running, uninstall fails, reports the host by name, and leaves aurora installed
    // at 1.0.0.
    setHosts([] { return std::vector<std::string>{"Studio"}; });
    // Unlike the staged installs, this call throws, as well as setting errorMessage.
    EXPECT_NE(finish(model->uninstallProductAsync("prod_aurora")), nullptr);
    EXPECT_EQ(model->errorMessage(), "Close these audio applications before installing: Studio.");
    EXPECT_EQ(installedVersion("aurora"), "1.0.0");
    setHosts({});
    // With no host, uninstall removes aurora and its hold, but keeps 1.0.0 as a revert target.
    EXPECT_EQ(finish(model->uninstallProductAsync("prod_aurora")), nullptr);
    EXPECT_EQ(installedVersion("aurora"), std::nullopt);
    EXPECT_FALSE(versions().contains("prod_aurora"));
    EXPECT_TRUE(heldVersions(*model).empty()) << "nothing left to hold";
    EXPECT_EQ(revertVersions(*model).at("prod_aurora"), "1.0.0");
    EXPECT_FALSE(model->errorMessage());

    // Holding a product with nothing installed fails with its name in the message. Holding boreal
    // records its current 1.1.0.
    const auto notInstalled = finish(model->holdProductAsync("prod_aurora"));
    EXPECT_EQ(message(notInstalled), "Aurora is not installed.");
    EXPECT_EQ(finish(model->holdProductAsync("prod_boreal")), nullptr);
    EXPECT_EQ(heldVersions(*model), (Versions{{"prod_boreal", "1.1.0"}}));
}

// The hub update.

TEST_F(HubModelTest, HubUpdateFailuresLeaveNothingPreparedAndShowTheError) {
    // Installing the hub's own update does nothing while no release is known. With a release whose
    // image cannot be fetched, preparation fails. Once the image is served, the hand-off fails,
    // and the prepared folder is removed. In both cases the release is kept for a retry.
    const auto model = makeModel();
    // No hub release is served, because the constructor cleared it, so there is nothing to install
    // or show.
    EXPECT_EQ(finish(model->installHubUpdateAsync()), nullptr);
    EXPECT_FALSE(model->installingHubUpdate()) << "no release known";

    // A signed image of a newer hub, served without a credential only in the second round.
    const auto image = folder / "Image";
    // A newer hub, 1.1.0, sealed as its own bundle and packaged into the image that the release
    // points at.
    test::writeSealedBundle(
        image, "HALVEX HUB.app",
        {.identifier = "com.halvex.hub", .version = "1.1.0", .executable = "HalvexHub", .payload = "new"});
    std::string servedPath;
    test::ReleaseBuilder unserved{folder / "Hub", [&](const std::string& path, const auto&) {
                                      servedPath = path;
                                      return service.baseURL() + "/files/" + path;
                                  }};
    const auto packaged = unserved.hub(image, {.releaseNotes = "Calmer."});
    service.setHubRelease(packaged.release);
    // Reads the served release, so the model knows 1.1.0 and exposes it through the
    // hubReleaseVersion property.
    EXPECT_EQ(finish(model->checkHubUpdateAsync()), nullptr);
    ASSERT_TRUE(model->hubRelease());
    EXPECT_EQ(model->property("hubReleaseVersion").toString(), "1.1.0");

    // Records each hub update message, to show the sequence of downloading, restarting and
    // clearing across the two attempts.
    std::vector<std::optional<std::string>> messages;
    QObject::connect(model.get(), &HubModel::hubUpdateMessageChanged,
                     [&] { messages.push_back(model->hubUpdateMessage()); });
    const std::optional<std::string> downloading = "Downloading and verifying HUB 1.1.0\u2026";
    const std::optional<std::string> restarting = "Restarting to finish the update\u2026";

    // The image is missing: preparation fails.
    EXPECT_EQ(finish(model->installHubUpdateAsync()), nullptr);
    EXPECT_FALSE(model->installingHubUpdate());
    EXPECT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->hubRelease()) << "kept for a retry";
    EXPECT_EQ(messages, (std::vector<std::optional<std::string>>{downloading, std::nullopt}));
    EXPECT_TRUE(handedOff.empty());

    // Prepared, but the finishing process does not take over: the prepared update is discarded.
    service.addFileFromDisk(servedPath, packaged.archive);
    // Now served, so download and verification succeed. The run then reaches the hand-off, which
    // always throws in this fixture.
    messages.clear();
    EXPECT_EQ(finish(model->installHubUpdateAsync()), nullptr);
    ASSERT_EQ(handedOff.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folders.applicationSupport / "HubUpdates" / handedOff.front()));
    EXPECT_EQ(model->errorMessage(), "The HUB updater could not start. Please try again.");
    EXPECT_FALSE(model->installingHubUpdate());
    EXPECT_TRUE(model->hubRelease());
    EXPECT_EQ(messages, (std::vector<std::optional<std::string>>{downloading, restarting, std::nullopt}));
}

// Progress, cancel and the main thread.

TEST_F(HubModelTest, ProgressMovesForwardAndIsClearedAtTheEnd) {
    signIn();
    // 4 << 20 bytes of payload give enough chunks for several progress reports during the
    // download.
    const auto release = publish({.payloadBytes = 4 << 20, .clap = false});
    serveCatalog({productJSON("aurora")}, {release});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);

    // One entry per installProgressChanged: aurora's activity, or nullopt once its row is gone.
    std::vector<std::optional<HubModel::InstallActivity>> seen;
    // Also checks that the QML property map agrees with the C++ map at every change.
    QObject::connect(model.get(), &HubModel::installProgressChanged, [&] {
        const auto& progress = model->installProgress();
        const auto found = progress.find("prod_aurora");
        seen.push_back(found == progress.end() ? std::nullopt : std::optional(found->second));
        EXPECT_EQ(model->property("installProgress").toMap().contains("prod_aurora"),
                  found != progress.end());
    });
    EXPECT_EQ(finish(model->performInstallAsync(decode(release), true)), nullptr);

    // At least a first report, another, and the clearing entry, so the monotonic check below has
    // something to compare.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_FALSE(seen.back()) << "cleared when the installation ended";
    const auto size = decode(release).sizeBytes;
    // Stops before the last entry, which is the cleared nullopt. Each pair from the first entry
    // onward must have both values present.
    for (std::size_t index = 1; index + 1 < seen.size(); ++index) {
        ASSERT_TRUE(seen[index] && seen[index - 1]);
        EXPECT_GE(seen[index]->progress.bytesDone, seen[index - 1]->progress.bytesDone);
        EXPECT_GE(seen[index]->progress.step, seen[index - 1]->progress.step);
        EXPECT_EQ(seen[index]->progress.bytesTotal, size);
    }
    // The entry just before clearing shows the last step reached, which is installing.
    EXPECT_EQ(seen[seen.size() - 2]->progress.step, PluginInstaller::Progress::Step::installing);
}

// A truncated download fails and leaves a partial file. A second install stalled before its first
// byte is cancelled well within ten seconds, throws OperationCancelled, keeps the partial file
// unchanged, installs nothing and reports no error.
TEST_F(HubModelTest, CancelledDownloadKeepsThePartialFileAndInstallsNothing) {
    signIn();
    const auto release = publish({.payloadBytes = 1 << 20, .clap = false});
    serveCatalog({productJSON("aurora")}, {release});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);

    service.injectFault(filePath(release), {.truncateAfterBytes = 300'000});
    EXPECT_NE(finish(model->performInstallAsync(decode(release), false)), nullptr);
    ASSERT_TRUE(std::filesystem::exists(partial(release)));
    const auto kept = std::filesystem::file_size(partial(release));
    ASSERT_GT(kept, 0u);

    // The next request waits 30 seconds before sending anything, so only the cancel can end the
    // install quickly.
    service.injectFault(filePath(release), {.delayBeforeFirstByte = std::chrono::seconds(30)});
    const auto requests = service.requestsTo(filePath(release)).size();
    // Not awaited, so the test can wait for its request and then cancel while the stall is in
    // progress.
    auto install = model->performInstallAsync(decode(release), true);
    ASSERT_TRUE(eventually([&] { return service.requestsTo(filePath(release)).size() > requests; }));
    EXPECT_TRUE(model->installProgress().contains("prod_aurora"));
    // Cancels while the request is still waiting for its first byte.
    model->cancelInstall();
    QElapsedTimer timer;
    timer.start();
    const auto failure = finish(std::move(install));
    // Ten seconds is far below the 30-second stall, so passing shows that the cancel interrupted
    // the request instead of outliving it.
    EXPECT_LT(timer.elapsed(), 10'000);
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), OperationCancelled);
    // No byte arrived before the cancel, so the partial file keeps exactly the size it had after
    // the truncated attempt.
    EXPECT_EQ(std::filesystem::file_size(partial(release)), kept);
    EXPECT_TRUE(installedVersions(*model).empty());
    EXPECT_FALSE(std::filesystem::exists(folders.pluginDirectory / "Aurora.vst3"));
    EXPECT_EQ(model->phase(), Phase::ready());
    EXPECT_FALSE(model->errorMessage());
    EXPECT_TRUE(model->installProgress().empty());
}

// A 10 ms timer measures the longest stall of the main thread during a 100 MiB install. Timeouts
// are only delivered while the main event loop runs, so a long gap between them means the main
// thread was blocked.
TEST_F(HubModelTest, MainThreadKeepsRunningWhileALargeReleaseInstalls) {
    signIn();
    // 100 << 20 is 104,857,600 bytes, large enough for download, verification and copying to take
    // seconds.
    const auto release = publish({.payloadBytes = 100 << 20, .clap = false});
    serveCatalog({productJSON("aurora")}, {release});
    const auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longestGap = 0;
    // Runs on the main thread, inside the event loop that finish runs during the install.
    QTimer ticker;
    // Records the largest time between two timeouts. A 10 ms timer that misses fires shows up as a
    // gap several times larger.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    // Started just before the install, so the measured gaps cover the installation.
    ticker.start(10);
    EXPECT_EQ(finish(model->performInstallAsync(decode(release), true)), nullptr);
    ticker.stop();
    EXPECT_EQ(installedVersions(*model).at("prod_aurora"), "1.0.0");
    // The installation itself takes seconds; the main thread only ever waits for its own small work.
    EXPECT_LT(longestGap, 750) << "installation took " << clock.elapsed() << " ms";
}

// Starts an install and a hub check through the non-async entry points, with both requests stalled
// 30 seconds. Destroying the model must then return in under ten seconds, and the events posted
// afterwards must not reach the destroyed model.
TEST_F(HubModelTest, DestroyingTheModelCancelsRunningWorkAndNeverResumesIt) {
    signIn();
    const auto release = publish({});
    serveCatalog({productJSON("aurora")}, {release});
    auto model = makeModel();
    EXPECT_EQ(finish(model->refreshAsync(false)), nullptr);

    service.injectFault(filePath(release), {.delayBeforeFirstByte = std::chrono::seconds(30)});
    service.injectFault("/v1/hub/latest", {.delayBeforeFirstByte = std::chrono::seconds(30)});
    const auto requests = service.requests().size();
    // The entry point that takes a release id as a QString. It returns at once and leaves the work
    // running.
    model->performInstall(QString::fromStdString(decode(release).releaseID));
    model->checkHubUpdate();
    ASSERT_TRUE(eventually([&] { return service.requests().size() >= requests + 2; }));
    EXPECT_TRUE(model->busy());

    QElapsedTimer timer;
    timer.start();
    // The destructor must cancel both stalled tasks. Ten seconds is well under the 30-second
    // delay.
    model.reset();
    EXPECT_LT(timer.elapsed(), 10'000);
    // Whatever the workers posted before they stopped is dropped with the model.
    QCoreApplication::processEvents();
}

// The QML face and fixed states.

TEST_F(HubModelTest, SnapshotStateReadsTheSameFromQmlAndChangesSignalOnlyOnChange) {
    // A model built from a fixed snapshot shows the same values through C++ getters and QML
    // properties. restore signals only what changed. Start and sign-in do nothing on it, because
    // it has no services.
    HubModel::Snapshot snapshot;
    snapshot.phase = Phase::authorizing("ABCD-1234");
    snapshot.products["prod_aurora"] = {.installedVersion = "1.0.0", .pendingVersion = "1.1.0"};
    snapshot.products["prod_boreal"].incomplete = true;
    snapshot.errorMessage = "Boom.";
    snapshot.backgroundServiceState = State::unavailable("Move it.");
    snapshot.backgroundStatus = app::BackgroundAgentStatus{0, "Fine.", "Late."};
    // 25 of 100 bytes while downloading, so the QML fraction below is 25 / 100 = 0.25.
    snapshot.installProgress = {
        {"prod_aurora", {{PluginInstaller::Progress::Step::downloading, 25, 100}, 12.5}}};
    // Built without services: every value comes from the snapshot and nothing runs.
    HubModel model(snapshot);

    EXPECT_EQ(model.phase(), Phase::authorizing("ABCD-1234"));
    EXPECT_EQ(model.productStates(), snapshot.products);
    EXPECT_EQ(model.property("errorMessage").toString(), "Boom.");
    EXPECT_EQ(model.property("noticeMessage").toString(), "");
    EXPECT_EQ(model.property("backgroundServiceState").toString(), "unavailable");
    EXPECT_TRUE(model.property("backgroundNeedsAttention").toBool());
    const auto status = model.property("backgroundStatus").toMap();
    EXPECT_EQ(status.value("checkedAt").toDateTime().toSecsSinceEpoch(), 978'307'200);
    EXPECT_EQ(status.value("error").toString(), "Late.");
    const auto progress = model.property("installProgress").toMap().value("prod_aurora").toMap();
    EXPECT_EQ(progress.value("step").toString(), "downloading");
    // Derived from bytesDone over bytesTotal: 25 / 100 gives 0.25.
    EXPECT_DOUBLE_EQ(progress.value("fraction").toDouble(), 0.25);

    // Counts emissions of four signals, to prove that restore emits only for fields that really
    // changed.
    int changes = 0;
    QObject::connect(&model, &HubModel::phaseChanged, [&] { ++changes; });
    QObject::connect(&model, &HubModel::busyChanged, [&] { ++changes; });
    QObject::connect(&model, &HubModel::errorMessageChanged, [&] { ++changes; });
    QObject::connect(&model, &HubModel::productStatesChanged, [&] { ++changes; });
    // Restoring an identical snapshot must emit none of the four signals.
    model.restore(snapshot);
    EXPECT_EQ(changes, 0);
    // Only the phase differs. Moving to updating also makes the model busy, so two signals are
    // expected: phase and busy.
    snapshot.phase = Phase::updating("prod_aurora");
    model.restore(snapshot);
    EXPECT_EQ(changes, 2) << "phase and busy";
    EXPECT_TRUE(model.busy());

    // Calls made on a fixed model are ignored. The phase must still read updating after the event
    // loop runs.
    model.start();
    model.signIn();
    QCoreApplication::processEvents();
    EXPECT_EQ(model.phase(), Phase::updating("prod_aurora")) << "a fixed state has no services";
}

// In builds with thread checks, calling refreshAsync from a thread other than the model's must end
// the process with a message that names the call.
TEST_F(HubModelTest, ACallFromAnotherThreadEndsTheProcessNamingTheCall) {
#if !HALVEX_THREAD_CHECKS
    GTEST_SKIP() << "this build has no thread checks";
#endif
    // The threadsafe style starts the death test's child as a new run of the test binary, so the
    // child does not inherit a forked copy of the running Qt and service threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto model = makeModel();
    // The child creates a model and calls refreshAsync on a new thread. The regex requires the
    // thread-rule message to name refreshAsync.
    EXPECT_DEATH(std::thread([&] { model->refreshAsync(false); }).join(),
                 "thread rule broken: .*refreshAsync.* called on another thread");
}

}  // namespace
}  // namespace halvex
