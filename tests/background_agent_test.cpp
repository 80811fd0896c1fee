#include "app/background_agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/agent_lock.h"
#include "core/foundation/halvex_error.h"
#include "halvex/trust_constants.h"
#include "platform/file_io.h"
#include "tests/support/child_process.h"
#include "tests/support/ci_skip.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/private_notification_service.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace halvex::app {
namespace {

using JSON = nlohmann::json;
using namespace std::chrono_literals;

// Per-release knobs for publish; the defaults give a stable VST3 release at 1.0.0 that needs hub
// 1.0.0.
struct PluginOptions {
    std::string version = "1.0.0";
    std::string minimumHubVersion = "1.0.0";
    bool clapOnly = false;
};

// Products, releases and the catalogue that lists them, served by the stand-in service.
class AgentFixture : public test::ServiceFixture {
  protected:
    // Builds, signs and registers a release archive and returns its catalogue record, so the
    // returned JSON can go straight into serveCatalog or be edited first to break one field.
    JSON publish(const std::string& product, const PluginOptions& options,
                 const maker::TrustSet& trust = test::trust()) {
        const bool clapOnly = options.clapOnly;
        // A CLAP-only release with the default minimum is raised to 1.0.5, matching the hubVersion
        // that agent() sets; an explicit value is kept. Example: {clapOnly=true} gives "1.0.5",
        // {clapOnly=true, minimumHubVersion="2.0.0"} gives "2.0.0".
        const auto minimumHubVersion = clapOnly && options.minimumHubVersion == "1.0.0"
                                           ? std::string("1.0.5")
                                           : options.minimumHubVersion;
        // CLAP-only releases go on the beta channel with an internal audience; productJSON marks
        // the matching product with beta_access so such a release is offered to this account.
        return builder
            .plugin({.product = product,
                     .version = options.version,
                     .name = product + " " + options.version,
                     .channel = clapOnly ? "beta" : "stable",
                     .audience = clapOnly ? std::optional<std::string>("internal") : std::nullopt,
                     .minimumHubVersion = minimumHubVersion,
                     .vst3 = !clapOnly,
                     .audioUnit = false,
                     .clap = clapOnly,
                     .trust = &trust})
            .release;
    }

    static JSON productJSON(const std::string& product, bool clapOnly = false) {
        // The bundle_id "com.halvex.<product>" is the key the tests later pass to
        // installedVersion.
        JSON json = {{"product_id", "prod_" + product},
                     {"slug", product},
                     {"name", product},
                     {"bundle_id", "com.halvex." + product},
                     {"vst3_processor_fuid", "P"},
                     {"vst3_controller_fuid", "C"},
                     {"icon_url", "https://cdn.example/icon.png"},
                     {"owned", true}};
        // Only CLAP-only products carry beta_access, pairing with the beta channel that publish
        // gives them.
        if (clapOnly) json["beta_access"] = true;
        return json;
    }

    void serveCatalog(const std::vector<JSON>& products, const std::vector<JSON>& releases) {
        service.setCatalog({{"products", products}, {"releases", releases}});
    }

    // The hub release needs only a well-formed record, with a dummy checksum and a URL that is
    // never served; tests vary only its version against the agent's currentVersion of 1.0.0.
    JSON hubRelease(const std::string& version) const {
        return {{"release_id", "hub_1"},
                {"version", version},
                {"platform", "macos"},
                {"architectures", {"arm64"}},
                {"minimum_os", "1.0"},
                {"size_bytes", 1},
                {"sha256", std::string(64, '0')},
                {"release_notes", ""},
                {"manifest", "a.b.c"},
                {"download_url", service.baseURL() + "/files/hub/none.zip"},
                {"published_at", 1}};
    }

    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

// The running hosts a test pretends: changed on the test's thread, read on the agent's threads, each read
// counted (the staged loop asks once a round while anything is pending).
class PretendedHosts {
  public:
    // Swaps the whole list under the lock, so a reader on the agent's thread never sees a
    // half-updated vector.
    PretendedHosts& operator=(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        names_ = std::move(names);
        return *this;
    }
    void clear() { *this = std::vector<std::string>{}; }
    // Each call counts as one query; tests use the count as a clock for rounds of the staged loop.
    std::vector<std::string> operator()() {
        std::lock_guard lock(mutex_);
        ++queries_;
        return names_;
    }
    int queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

  private:
    // Mutable so that queries() can lock it while being const.
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    int queries_ = 0;
};

// Each test starts signed out with hub 1.0.0 served, equal to the current version, so no hub
// update is due unless a test serves a newer one.
class BackgroundAgentTest : public AgentFixture {
  protected:
    BackgroundAgentTest() {
        service.setHubRelease(hubRelease("1.0.0"));
        // A separate legacy VST3 folder keeps the agent's search over old locations inside the
        // temporary folder.
        folders = PluginInstaller::Folders::standard(folder / "Support", folder / "Plugins" / "VST3");
        folders.legacyVST3Directory = folder / "Legacy";
    }

    // Every call makes a new agent; the lambdas capture this, not values, so state changed after
    // the call (hosts, hubLocation, the catalogue) is seen on the next cycle. adjust runs last, so
    // it can replace any default, such as windowOpen or showNotice.
    BackgroundAgent agent(const std::function<void(BackgroundAgent::Environment&)>& adjust = {}) {
        BackgroundAgent::Environment environment;
        environment.library.configuration = [this] { return test::trustingConfiguration(service.baseURL()); };
        environment.library.keychain = [this] { return keychain; };
        environment.library.pluginFolders = [this] { return folders; };
        environment.library.hubOptions = [this] {
            HubUpdater::Options options;
            options.applicationSupport = folder / "Support";
            options.applicationURL = hubLocation;
            options.currentVersion = "1.0.0";
            options.applicationsFolder = folder / "Applications";
            options.isHubUIRunning = [] { return false; };
            return options;
        };
        // The agent reads the same PretendedHosts as the test's installer, so both sides agree on
        // which hosts are running.
        environment.library.audioApplications = [this] { return hosts(); };
        // The release's minimumHubVersion is compared against this value; the test that publishes
        // with 9.0.0 relies on it being lower.
        environment.library.hubVersion = "1.0.5";
        environment.statusStore = BackgroundAgentStatusStore(folder / "Support");
        // A 20 ms poll keeps rounds of finishPreparedUpdates short, so waitUntil sees several of
        // them quickly.
        environment.timings.stagedPoll = 20ms;
        if (adjust) adjust(environment);
        return BackgroundAgent(environment);
    }

    // Sees the hosts the test sets, like the agent's own installers.
    std::unique_ptr<PluginInstaller> installerFor() {
        auto result =
            std::make_unique<PluginInstaller>(test::trustingConfiguration(service.baseURL()), folders);
        result->setAudioApplications([this] { return hosts(); });
        return result;
    }
    // Created on first use and kept for the test, so holds and installed versions are read through
    // one installer over the agent's folders.
    PluginInstaller& installer() {
        if (!installer_) installer_ = installerFor();
        return *installer_;
    }
    std::unique_ptr<PluginInstaller> installer_;

    // Puts a release in place without the agent, to give it a starting version to update from; the
    // final false is the flag that the staged calls below set to true.
    void installDirectly(const JSON& release) {
        const auto record = json::decodeRecord<Release>(release.dump());
        installer().downloadAndInstall(record, client(), test::trustingVerifier(), false, false);
    }

    // value() throws when no record has been written yet, so use this only after a cycle has run;
    // statusMessage is for polling.
    BackgroundAgentStatus status() const {
        return BackgroundAgentStatusStore(folder / "Support").read().value();
    }

    PluginInstaller::Folders folders;
    std::filesystem::path hubLocation = folder / "Applications" / "HALVEX HUB.app";
    std::optional<std::string> statusMessage() const {
        const auto record = BackgroundAgentStatusStore(folder / "Support").read();
        return record ? std::optional(record->message) : std::nullopt;
    }

    PretendedHosts hosts;
};

// 21600 s is six hours; without a sign-in the agent writes a message but no error.
TEST_F(BackgroundAgentTest, WithoutSignInItRecordsThatAndWaitsSixHours) {
    EXPECT_EQ(agent().runOnce(), 21600s);
    EXPECT_EQ(status().message, BackgroundAgent::signInMessage);
    EXPECT_EQ(status().error, std::nullopt);
}

// Hub 1.1.0 is newer than 1.0.0, but the app sits outside the Applications folder, so the update
// is deferred and retried in 600 s, ten minutes.
TEST_F(BackgroundAgentTest, ADeferredHubUpdateIsReportedAndRetriedInTenMinutes) {
    service.setHubRelease(hubRelease("1.1.0"));
    hubLocation = folder / "Home" / "HALVEX HUB.app";
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, "Move HALVEX HUB to Applications to enable automatic HUB updates.");
    // With no hub release served, the signed-in cycle still retries in ten minutes and keeps the
    // service's error text.
    service.setHubRelease(std::nullopt);
    signIn();
    serveCatalog({}, {});
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, BackgroundAgent::hubRetryMessage);
    EXPECT_EQ(status().error, "No hub release is available.");
}

// aurora 1.0.0 has 1.1.0 due; borealis 2.0.0 is installed above the listed 1.9.0; notinstalled is
// owned but absent and must not be installed.
TEST_F(BackgroundAgentTest, UpdatesInstalledPluginsAndLeavesNewerOnesAlone) {
    signIn();
    const auto old = publish("aurora", {.version = "1.0.0"});
    installDirectly(old);
    const auto newerInstalled = publish("borealis", {.version = "2.0.0"});
    installDirectly(newerInstalled);
    const auto update = publish("aurora", {.version = "1.1.0"});
    const auto older = publish("borealis", {.version = "1.9.0"});
    serveCatalog({productJSON("aurora"), productJSON("borealis"), productJSON("notinstalled")},
                 {old, update, older});

    EXPECT_EQ(agent().runOnce(), 21600s);
    EXPECT_EQ(status().message, BackgroundAgent::allCurrentMessage);
    EXPECT_EQ(status().error, std::nullopt);
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
    EXPECT_EQ(installer().installedVersion("com.halvex.borealis"), "2.0.0");
    // Checking the request count means that fetching the older archive fails the test even if it
    // is never installed.
    EXPECT_EQ(service.requestsTo("/files/releases/borealis-4.zip").size(), 0u) << "never downgrade";
}

TEST_F(BackgroundAgentTest, AHeldProductIsNeitherUpdatedNorRetried) {
    signIn();
    const auto old = publish("aurora", {.version = "1.0.0"});
    installDirectly(old);
    const auto update = publish("aurora", {.version = "1.1.0"});
    serveCatalog({productJSON("aurora")}, {old, update});
    // The hold names version 1.0.0, so the listed 1.1.0 is skipped and its archive never fetched.
    installer().holds().hold("prod_aurora", "1.0.0");

    EXPECT_EQ(agent().runOnce(), 21600s);
    EXPECT_EQ(status().message, BackgroundAgent::allCurrentMessage);
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.0.0");
    EXPECT_TRUE(service.requestsTo("/files/releases/aurora-2.zip").empty());

    // A freshly built agent honours the release made through the test's installer, so holds are
    // kept outside either object.
    installer().holds().release("prod_aurora");
    agent().runOnce();
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
}

TEST_F(BackgroundAgentTest, RunningHostsNewerHubsAndPendingUpdatesAskForARetryWithoutAnError) {
    signIn();
    const auto old = publish("aurora", {.version = "1.0.0"});
    installDirectly(old);
    serveCatalog({productJSON("aurora")}, {old, publish("aurora", {.version = "1.1.0"})});
    // With REAPER running, the update cannot be applied now; it is a pending retry, not an error.
    hosts = {"REAPER"};
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, BackgroundAgent::pendingRetryMessage);
    EXPECT_EQ(status().error, std::nullopt);

    hosts.clear();
    // 1.2.0 needs hub 9.0.0, above the agent's 1.0.5, so it is skipped and 1.0.0 remains.
    serveCatalog({productJSON("aurora")},
                 {old, publish("aurora", {.version = "1.2.0", .minimumHubVersion = "9.0.0"})});
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.0.0");

    const auto staged = publish("aurora", {.version = "1.3.0"});
    hosts = {"REAPER"};
    // With the last flag true and a host running, the install stops at pendingRestart and leaves
    // 1.3.0 staged for later.
    EXPECT_EQ(installer()
                  .downloadAndInstall(json::decodeRecord<Release>(staged.dump()), client(),
                                      test::trustingVerifier(), false, true)
                  .kind,
              PluginInstaller::InstallResult::Kind::pendingRestart);
    hosts.clear();
    serveCatalog({productJSON("aurora")}, {old, staged});
    const auto requests = service.requests().size();
    EXPECT_EQ(agent().runOnce(), 600s);
    // Two requests, the hub release and the catalogue; the already staged 1.3.0 is not downloaded
    // again.
    EXPECT_EQ(service.requests().size(), requests + 2)
        << "hub release and catalogue only; nothing downloaded";
}

// The desktop hears of a cycle only while no window is open, and only once of the same news.
TEST_F(BackgroundAgentTest, CyclesTellTheDesktopWhatChangedWhileNoWindowIsOpen) {
    signIn();
    const auto old = publish("aurora", {.version = "1.0.0"});
    installDirectly(old);
    serveCatalog({productJSON("aurora")}, {old, publish("aurora", {.version = "1.1.0"})});
    std::vector<AgentNotice> shown;
    bool windowOpen = false;
    auto background = agent([&](BackgroundAgent::Environment& environment) {
        environment.windowOpen = [&] { return windowOpen; };
        environment.showNotice = [&](const AgentNotice& notice) { shown.push_back(notice); };
    });

    // Two cycles with the same host waiting produce the same news, so only one notice is expected.
    hosts = {"REAPER"};
    background.runOnce();
    background.runOnce();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0],
              (AgentNotice{"Plugin update waiting", "aurora 1.1.0 will install after you quit REAPER."}));

    hosts.clear();
    // With a window open the update installs, but no notice is sent.
    windowOpen = true;
    background.runOnce();
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
    EXPECT_EQ(shown.size(), 1u) << "the open window shows the installation itself";

    // The service no longer takes the sign-in.
    windowOpen = false;
    // Once the tokens are revoked, the first cycle reports the lost sign-in and a second one
    // repeats nothing.
    service.revokeAllTokens();
    background.runOnce();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].summary, "Sign in to keep your plugins up to date");
    background.runOnce();
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(BackgroundAgentTest, TheFirstOrdinaryFailureIsKept) {
    signIn();
    const auto a = publish("aurora", {.version = "1.0.0"});
    const auto b = publish("borealis", {.version = "1.0.0"});
    installDirectly(a);
    installDirectly(b);
    // aurora's archive URL returns 404; borealis asks for minimum_os 2.0. aurora comes first in
    // the catalogue, so its "Not Found" is the error kept.
    auto brokenA = publish("aurora", {.version = "1.1.0"});
    brokenA["download_url"] = service.baseURL() + "/files/releases/missing.zip";
    auto brokenB = publish("borealis", {.version = "1.1.0"});
    brokenB["minimum_os"] = "2.0";
    serveCatalog({productJSON("aurora"), productJSON("borealis")}, {a, b, brokenA, brokenB});
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, BackgroundAgent::pendingRetryMessage);
    EXPECT_EQ(status().error, "Not Found");
}

// A cycle takes the window's Update All path: every due update at once, swapped in in catalogue order;
// one that fails its seal check is the cycle's failure and holds back none of the others.
TEST_F(BackgroundAgentTest, ACycleInstallsEveryDueUpdateBesideOneThatFailsVerification) {
    signIn();
    const std::vector<std::string> products = {"aurora", "borealis", "cirrus"};
    std::vector<JSON> releases;
    std::vector<JSON> listed;
    for (const auto& product : products) {
        releases.push_back(publish(product, {.version = "1.0.0"}));
        installDirectly(releases.back());
        listed.push_back(productJSON(product));
    }
    for (const auto& product : products) releases.push_back(publish(product, {.version = "1.1.0"}));
    // The served archive of borealis 1.1.0 is not the one its record signs.
    auto& damaged = releases[4];
    // substr(7) drops the seven characters of "/files/" from the URL path to name the served file;
    // the replacement has the recorded size in 'x' bytes, so only its checksum differs.
    service.addFile(Url::parse(damaged["download_url"].get<std::string>())->path().substr(7),
                    std::string(damaged["size_bytes"].get<std::size_t>(), 'x'));
    serveCatalog(listed, releases);
    std::vector<AgentNotice> shown;
    auto background = agent([&](BackgroundAgent::Environment& environment) {
        environment.windowOpen = [] { return false; };
        environment.showNotice = [&](const AgentNotice& notice) { shown.push_back(notice); };
    });

    // aurora and cirrus still install around the failing borealis, and the single notice names
    // both.
    EXPECT_EQ(background.runOnce(), 600s);
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
    EXPECT_EQ(installer().installedVersion("com.halvex.borealis"), "1.0.0");
    EXPECT_EQ(installer().installedVersion("com.halvex.cirrus"), "1.1.0");
    EXPECT_EQ(status().message, BackgroundAgent::pendingRetryMessage);
    EXPECT_EQ(status().error, "The downloaded update did not match its signed checksum.");
    EXPECT_EQ(shown,
              (std::vector<AgentNotice>{{"Plugin updates installed",
                                         "aurora 1.1.0 and cirrus 1.1.0 are installed and ready to use."}}));
}

TEST_F(BackgroundAgentTest, ServiceFailuresBecomeARecordAndARetry) {
    signIn();
    // An HTML 500 yields the status text as the error and the general retry message.
    service.injectFault("/v1/catalog",
                        tools::Fault{.status = 500, .body = "<html>down</html>", .contentType = "text/html"});
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, BackgroundAgent::retryMessage);
    EXPECT_EQ(status().error, "Internal Server Error");
    // A 200 whose body is cut-off JSON is handled the same way, as a retry.
    service.injectFault("/v1/catalog", tools::Fault{.status = 200, .body = "{\"products\":"});
    EXPECT_EQ(agent().runOnce(), 600s);
    EXPECT_EQ(status().message, BackgroundAgent::retryMessage);
}

TEST_F(BackgroundAgentTest, TheStagedLoopFinishesOnceHostsQuitAndReportsAFailureOnce) {
    signIn();
    const auto old = publish("aurora", {.version = "1.0.0"});
    installDirectly(old);
    const auto staged = publish("aurora", {.version = "1.1.0"});
    hosts = {"REAPER"};
    // Stages 1.1.0 while REAPER runs, leaving the work to finishPreparedUpdates.
    installer().downloadAndInstall(json::decodeRecord<Release>(staged.dump()), client(),
                                   test::trustingVerifier(), false, true);

    // showNotice runs on the loop's thread while the test reads shown, so both sides take this
    // mutex.
    std::mutex shownMutex;
    std::vector<AgentNotice> shown;
    auto background = agent([&](BackgroundAgent::Environment& environment) {
        environment.windowOpen = [] { return false; };
        environment.showNotice = [&](const AgentNotice& notice) {
            const std::lock_guard lock(shownMutex);
            shown.push_back(notice);
        };
    });
    // Declared after background and shown, so the jthread is destroyed first, requesting stop and
    // joining before anything the loop touches is gone.
    std::jthread loop([&](std::stop_token stop) { background.finishPreparedUpdates(stop); });
    // Rounds of the loop while the host runs install nothing.
    const int before = hosts.queries();
    // Three more host queries mean at least three rounds ran with REAPER present and installed
    // nothing.
    ASSERT_TRUE(test::waitUntil([&] { return hosts.queries() >= before + 3; }));
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.0.0");
    hosts.clear();
    const std::string updated = "Updated aurora 1.1.0. Reopen your DAW to use the latest version.";
    ASSERT_TRUE(test::waitUntil([&] { return statusMessage() == updated; }));
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
    ASSERT_TRUE(test::waitUntil([&] {
        const std::lock_guard lock(shownMutex);
        return !shown.empty();
    }));
    {
        const std::lock_guard lock(shownMutex);
        EXPECT_EQ(shown, (std::vector<AgentNotice>{
                             {"Plugin update installed", "aurora 1.1.0 is installed and ready to use."}}));
    }

    // A damaged pending folder is met in every round; its record is written once.
    const auto pending = folder / "Support" / "PendingUpdates" / "0000";
    std::filesystem::create_directories(pending);
    std::ofstream(pending / "release.json") << "{broken";
    const std::string attention = "A prepared update needs attention. Open HALVEX HUB and refresh to retry.";
    ASSERT_TRUE(test::waitUntil([&] { return statusMessage() == attention; }));
    const auto first = platform::stampOf(BackgroundAgentStatusStore(folder / "Support").file());
    const int reported = hosts.queries();
    ASSERT_TRUE(test::waitUntil([&] { return hosts.queries() >= reported + 5; }));
    EXPECT_EQ(platform::stampOf(BackgroundAgentStatusStore(folder / "Support").file()), first);
    loop.request_stop();
}

// Recovery that fails once (here: a journal it cannot use) is tried again on every round, and staged
// updates are finished as soon as it succeeds.
TEST_F(BackgroundAgentTest, TheStagedLoopRetriesAFailedRecoveryAndThenFinishes) {
    signIn();
    installDirectly(publish("aurora", {.version = "1.0.0"}));
    const auto staged = publish("aurora", {.version = "1.1.0"});
    hosts = {"REAPER"};
    installer().downloadAndInstall(json::decodeRecord<Release>(staged.dump()), client(),
                                   test::trustingVerifier(), false, true);
    hosts.clear();
    // A journal that cannot be parsed makes recovery fail, which blocks the staged install until
    // the file is removed.
    const auto journal = folder / "Support" / "Journal" / "0.json";
    std::filesystem::create_directories(journal.parent_path());
    std::ofstream(journal) << "{\"kind\":";

    auto background = agent();
    std::jthread loop([&](std::stop_token stop) { background.finishPreparedUpdates(stop); });
    ASSERT_TRUE(
        test::waitUntil([&] { return statusMessage() == "Prepared updates need attention in the HUB."; }));
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.0.0");
    // Removing the journal lets the next round's recovery succeed and the staged 1.1.0 finish.
    std::filesystem::remove(journal);
    ASSERT_TRUE(test::waitUntil([&] {
        return statusMessage() == "Updated aurora 1.1.0. Reopen your DAW to use the latest version.";
    }));
    EXPECT_EQ(installer().installedVersion("com.halvex.aurora"), "1.1.0");
    loop.request_stop();
}

// The real executable as the agent, against the stand-in service, with temporary XDG folders. Its
// plugins are CLAP-only so that everything it installs stays below the temporary home folder.
class AgentProcessTest : public AgentFixture {};

// The agent as the desktop starts it, in a session with a real notification server: it updates the plugin
// and says so on the desktop, since no window is open.
TEST_F(AgentProcessTest, ARealAgentUpdatesAnInstalledPluginTellsTheDesktopAndStopsCleanly) {
    // An empty demo keys folder means the build trusts release keys, which cannot sign test
    // releases, so the test is skipped outside CI.
    if (std::string(build::demoKeysFolder).empty())
        HALVEX_SKIP_OUTSIDE_CI("this build trusts release keys, not demo keys");
    const auto trust = maker::readTrustSet(build::demoKeysFolder);
    const auto home = folder / "home";
    const auto data = folder / "data";
    std::filesystem::create_directories(home);
    const test::PrivateNotificationService desktop;
    // Every XDG folder and HOME point inside the temporary folder; DBUS_SESSION_BUS_ADDRESS is
    // empty when the private notification server did not start.
    const std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", data.string()},
        {"XDG_CONFIG_HOME", (folder / "config").string()},
        {"XDG_CACHE_HOME", (folder / "cache").string()},
        {"XDG_RUNTIME_DIR", folder.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS",
         desktop.started() ? desktop.environment().at("DBUS_SESSION_BUS_ADDRESS") : ""},
        {"HVX_API_BASE_URL", service.baseURL()}};

    // What the agent finds: a sign-in in the file keychain and version 1.0.0 installed.
    const KeychainStore agentKeychain("com.halvex.hub",
                                      platform::makeFileCredentialStore(data / "Halvex" / "Keychain"));
    // The token goes into the file keychain under data/Halvex, the folder where the agent keeps
    // its status and lock.
    agentKeychain.write(service.issueToken(), APIClient::credentialAccount);
    const auto old = publish("aurora", {.version = "1.0.0-beta.1", .clapOnly = true}, trust);
    // Writes a sealed CLAP wrapper of 1.0.0-beta.1 in home/.clap, which is the install the agent
    // must find and update to beta.2.
    test::writeSealedWrapper(
        home / ".clap", "Aurora.clap",
        {.identifier = "com.halvex.aurora.clap",
         .version = "1.0.0-beta.1",
         .executable = "AuroraCLAP",
         .extraInfo = {{"HVXCLAPPluginID", std::string("com.halvex.aurora")}}},
        {.identifier = "com.halvex.aurora", .version = "1.0.0-beta.1", .executable = "Aurora"}, trust.leaf);
    const auto update = publish("aurora", {.version = "1.0.0-beta.2", .clapOnly = true}, trust);
    serveCatalog({productJSON("aurora", true)}, {old, update});
    service.setHubRelease(hubRelease("1.0.0"));

    test::ChildProcess agent({HALVEX_HUB_EXECUTABLE, "--background-agent"}, environment);
    const BackgroundAgentStatusStore store(data / "Halvex");
    // The first status record marks a finished cycle; the checks after it rely on that cycle
    // having installed beta.2.
    ASSERT_TRUE(test::waitUntil([&] { return store.read().has_value(); }));
    EXPECT_EQ(store.read()->message, BackgroundAgent::allCurrentMessage);
    EXPECT_EQ(store.read()->error, std::nullopt);
    EXPECT_EQ(platform::readPropertyList(home / ".clap" / "Aurora.clap" / "Contents" / "Info.plist")
                  .stringMember("CFBundleShortVersionString"),
              "1.0.0-beta.2");
    // While running, the agent holds the lock in data/Halvex under its own pid.
    EXPECT_EQ(AgentLock::holder(data / "Halvex"), agent.pid());
    if (desktop.started()) {
        ASSERT_TRUE(test::waitUntil([&] { return !desktop.received().empty(); }));
        const auto notice = desktop.received().front();
        EXPECT_EQ(notice.at("summary"), "Plugin update installed");
        EXPECT_EQ(notice.at("body"), "aurora 1.0.0-beta.2 is installed and ready to use.");
        // Two parent_path calls go from the executable up two folders to the bundle root, where
        // the icon path is expected to start.
        const std::filesystem::path bundle =
            std::filesystem::path(HALVEX_HUB_EXECUTABLE).parent_path().parent_path();
        EXPECT_EQ(notice.at("icon"),
                  (bundle / "Resources" / "icons" / "hicolor" / "256x256" / "apps" / "com.halvex.hub.png")
                      .string());
    }
    // SIGTERM must give exit status 0 and release the lock, shown by holder returning nullopt.
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_EQ(AgentLock::holder(data / "Halvex"), std::nullopt);
    // The skip comes after stop, so the install and lock checks above still count when the
    // notification server is missing.
    if (!desktop.started()) HALVEX_SKIP_OUTSIDE_CI("dunst could not start: the notice was not checked");
    EXPECT_EQ(desktop.received().size(), 1u) << "one notice for the cycle";
}

}  // namespace
}  // namespace halvex::app
