/*
 * Tests for the HALVEX HUB self-updater. They cover which releases it offers, how it prepares a
 * ticketed staging folder, installs with a rollback archive, uses deltas, survives kills and I/O
 * faults, and hands off to a finisher process. HubUpdaterTest writes a sealed 1.0.0 bundle into an
 * in-memory temporary folder. publish() packages each new image with the ReleaseBuilder and makes
 * it the service's current release. updater() builds a fresh HubUpdater on every call, so anything
 * seen across calls, such as a ticket prepared by one instance and installed by another, lives in
 * the fixture's folders. Tests set the fixture's windowOpen and afterReplace fields to drive the
 * updater's callbacks.
 */
#include "core/hub_update/hub_updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/background_agent_status.h"
#include "app/hub_update_restart.h"
#include "core/foundation/halvex_error.h"
#include "core/hub_update/hub_update_process_wait.h"
#include "core/service/network_error.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

using JSON = nlohmann::json;
using Result = HubUpdater::Result;

using test::errorText;

// Only the version and the payload vary. A different payload gives different bundle contents, so
// tree snapshots of the old and new hub differ.
test::BundleSpec hubSpec(const std::string& version, const std::string& payload = "hub") {
    return {
        .identifier = "com.halvex.hub", .version = version, .executable = "HalvexHub", .payload = payload};
}

// The default version 1.1.0 is one step above the installed 1.0.0, so publish({}) yields an
// offerable update.
struct ImageOptions {
    std::string version = "1.1.0";
    // Changes the image's folder before it is zipped.
    std::function<void(const std::filesystem::path& image)> tamper{};
    // Changes the catalogue record and the signed manifest after packaging.
    std::function<void(JSON& release, JSON& manifest)> change{};
};

// The constructor installs a sealed 1.0.0 bundle named "HALVEX HUB.app" under Applications before
// any test body runs.
class HubUpdaterTest : public test::ServiceFixture {
  protected:
    // Where the finisher's status file goes.
    const test::ScopedEnvironment dataHome{{{"XDG_DATA_HOME", (folder / "data").string()}}};

    // In memory: the kill and error loops repeat the installation's file operations many times.
    HubUpdaterTest() : ServiceFixture({}, test::TemporaryDirectory::Medium::memory) {
        // installed keeps the bundle's full path, which updater() uses as the application URL
        // unless a test passes another one.
        installed = test::writeSealedBundle(applications, "HALVEX HUB.app", hubSpec("1.0.0", "old hub"));
    }

    // Each call packages a separate image folder, Images/1, Images/2 and so on, because images is
    // pre-incremented. tamper edits the folder before packaging, and change edits the JSON after
    // it. The result replaces the service's previous Hub release. The returned record is decoded
    // from the same JSON the service serves.
    HubRelease publish(const ImageOptions& options) {
        const auto image = folder / "Images" / std::to_string(++images);
        test::writeSealedBundle(image, "HALVEX HUB.app", hubSpec(options.version, "hub " + options.version));
        if (options.tamper) options.tamper(image);
        const auto packaged = builder.hub(image, {.version = options.version, .change = options.change});
        service.setHubRelease(packaged.release);
        return json::decodeRecord<HubRelease>(packaged.release.dump());
    }

    // An empty version makes the updater read the current version from the bundle (checked in the
    // first test). isHubUIRunning reads windowOpen each time it is called. afterReplace is copied
    // when the updater is built, so tests must assign it before calling updater().
    HubUpdater updater(std::optional<std::string> version = std::nullopt, std::filesystem::path at = {}) {
        HubUpdater::Options options;
        options.applicationSupport = folder / "Support";
        options.applicationURL = at.empty() ? installed : at;
        options.currentVersion = std::move(version);
        options.applicationsFolder = applications;
        options.isHubUIRunning = [this] { return windowOpen; };
        options.afterReplace = afterReplace;
        return HubUpdater(test::trustingConfiguration(service.baseURL()), client(), test::trustingVerifier(),
                          options);
    }

    // Yields an empty string when the Info.plist has no CFBundleShortVersionString.
    std::string installedVersion() const {
        return platform::readPropertyList(installed / "Contents" / "Info.plist")
            .stringMember("CFBundleShortVersionString")
            .value_or("");
    }

    // Lists only dot-prefixed entries directly inside Applications. The tests expect none after
    // every install, failed install or recovery.
    std::vector<std::string> hiddenInApplications() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(applications)) {
            if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
        }
        return names;
    }

    // True when the HubUpdates folder is absent or empty. The tests use it to show that prepared
    // tickets were discarded or never created.
    bool noTickets() const {
        const auto tickets = folder / "Support" / "HubUpdates";
        return !std::filesystem::exists(tickets) || std::filesystem::is_empty(tickets);
    }

    std::filesystem::path applications = folder / "Applications";
    std::filesystem::path installed;
    bool windowOpen = false;
    std::function<void(const std::filesystem::path&)> afterReplace;
    int images = 0;
    // Every packaged archive or delta is registered with the service, so the updater can download
    // it from the service's base URL.
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

// A release equal to the installed 1.0.0 is not offered. An unparsable current version such as
// "banana" gives no offer rather than an error.
TEST_F(HubUpdaterTest, OffersOnlyANewerVerifiedRelease) {
    publish({.version = "1.0.0"});
    EXPECT_EQ(updater().currentVersion(), "1.0.0") << "read from the installed bundle";
    EXPECT_EQ(updater().availableRelease(), std::nullopt);
    EXPECT_EQ(updater("banana").availableRelease(), std::nullopt);
    // Only the catalogue record's architectures are rewritten here, as x86_64 then arm64, and the
    // release is still offered.
    publish({.version = "1.1.0", .change = [](JSON& r, JSON&) { r["architectures"] = {"x86_64", "arm64"}; }});
    EXPECT_EQ(updater().availableRelease()->version, "1.1.0");

    // Three unrelated disagreements between the record and the signed manifest all produce this
    // one message: an extra architecture, schema 2 and a foreign product_id.
    const char* mismatch = "The signed Hub metadata does not match the release.";
    publish({.change = [](JSON& r, JSON&) { r["architectures"] = {"arm64", "x86_64", "ppc"}; }});
    EXPECT_EQ(errorText([&] { updater().availableRelease(); }), mismatch);
    publish({.change = [](JSON&, JSON& m) { m["schema"] = 2; }});
    EXPECT_EQ(errorText([&] { updater().availableRelease(); }), mismatch);
    publish({.change = [](JSON&, JSON& m) { m["product_id"] = "prod_other"; }});
    EXPECT_EQ(errorText([&] { updater().availableRelease(); }), mismatch);
}

// The tampered image carries an extra hidden bundle at version 9.9.9. The prepared folder still
// holds only Update.app and release.json, and it is private to the owner (0700).
TEST_F(HubUpdaterTest, PreparesExactlyTheApplicationAndTicket) {
    auto hub = updater();
    const auto ticket = hub.prepare(publish(
        {.tamper = [](const auto& image) { test::writeBundle(image, ".Hidden.app", hubSpec("9.9.9")); }}));
    EXPECT_TRUE(HubUpdater::isValidTicket(ticket));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(hub.preparedDirectory(ticket))) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Update.app", "release.json"}));
    EXPECT_EQ(std::filesystem::status(hub.preparedDirectory(ticket)).permissions(),
              std::filesystem::perms(0700));
    EXPECT_NO_THROW(hub.validatePrepared(ticket));

    // The lowercased ticket is rejected as invalid, and discarding with it leaves the real
    // prepared folder in place, so tickets are matched case-sensitively.
    std::string lower = ticket;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(errorText([&] { hub.validatePrepared(lower); }), "Invalid HUB update request.");
    hub.discardPrepared(lower);
    EXPECT_TRUE(std::filesystem::exists(hub.preparedDirectory(ticket)));
    // An updater that already reports 1.1.0 refuses the ticket as unneeded but does not delete it;
    // only discardPrepared with the exact ticket removes it.
    EXPECT_EQ(errorText([&] { updater("1.1.0").validatePrepared(ticket); }),
              "The prepared HUB update is no longer needed.");
    EXPECT_TRUE(std::filesystem::exists(hub.preparedDirectory(ticket)));
    hub.discardPrepared(ticket);
    EXPECT_TRUE(noTickets());
}

// The delta source is packaged from a copy of the installed bundle, so the 1.0.0 delta applies to
// what is actually installed.
TEST_F(HubUpdaterTest, AnUpdateFromTheInstalledVersionTakesItsDeltaOrFallsBackToTheImage) {
    const auto imageOf = [&](const std::string& version, const std::string& payload) {
        const auto image = folder / "Images" / version;
        test::writeSealedBundle(image, "HALVEX HUB.app", hubSpec(version, payload));
        return image;
    };
    const auto installedImage = folder / "Images" / "installed";
    std::filesystem::create_directories(installedImage);
    std::filesystem::copy(installed, installedImage / "HALVEX HUB.app",
                          std::filesystem::copy_options::recursive);
    const auto from = builder.hub(installedImage, {.version = "1.0.0"});
    const auto to = builder.hub(imageOf("1.1.0", "hub 1.1.0"), {.version = "1.1.0"});
    const auto archivePath = "/files/hub/" + to.archive.filename().string();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        bool usesDelta;
    };
    // Case one uses the delta alone. Case two truncates the delta to 100 bytes, so it is fetched,
    // found unusable, and then the full archive is fetched once.
    for (const auto& [name, damage, usesDelta] : std::vector<Case>{
             {"a delta from the installed version", {}, true},
             {"a damaged delta",
              [](const std::filesystem::path& delta) { std::filesystem::resize_file(delta, 100); }, false}}) {
        SCOPED_TRACE(name);
        const auto delta = builder.delta(from, to, damage);
        service.setHubRelease(test::withDeltas(to, {delta}).release);
        // The service keeps every request across loop passes, so counts are taken before the
        // update and compared as differences.
        const auto archiveRequests = service.requestsTo(archivePath).size();
        const auto deltaRequests = service.requestsTo("/files/hub/" + delta.url).size();
        EXPECT_EQ(updater().checkAndInstallIfAvailable(),
                  (HubUpdater::Result{HubUpdater::Result::Kind::installed, "1.1.0"}));
        EXPECT_EQ(installedVersion(), "1.1.0");
        EXPECT_EQ(service.requestsTo(archivePath).size() - archiveRequests, usesDelta ? 0u : 1u);
        EXPECT_EQ(service.requestsTo("/files/hub/" + delta.url).size() - deltaRequests, 1u);
        EXPECT_TRUE(noTickets());
        EXPECT_EQ(hiddenInApplications(), std::vector<std::string>{});
        // Back to the installed 1.0.0 for the next case.
        std::filesystem::remove_all(installed);
        std::filesystem::copy(installedImage / "HALVEX HUB.app", installed,
                              std::filesystem::copy_options::recursive);
    }
    // Reads at most 1 MiB (1 << 20 bytes) of the installer log, which must record the fallback
    // from the damaged delta.
    const auto log = platform::readFile(folder / "Support" / "Logs" / "installer.log", 1 << 20);
    EXPECT_NE(log.find("the delta from 1.0.0 could not be used; downloading the full image instead"),
              std::string::npos)
        << log;
}

// Each row publishes a tampered or altered release and checks the exact error from prepare and
// that no ticket is left.
TEST_F(HubUpdaterTest, AFailedPreparationLeavesNothingBehind) {
    const std::vector<std::pair<ImageOptions, std::string>> table = {
        {{.tamper =
              [](const auto& image) { test::writeSealedBundle(image, "Second.app", hubSpec("1.1.0")); }},
         "A HUB update must contain exactly one application."},
        {{.tamper =
              [](const auto& image) {
                  // One extra file inside Contents breaks the bundle seal, and this is reported as
                  // a signature failure.
                  std::ofstream(image / "HALVEX HUB.app" / "Contents" / "extra") << "x";
              }},
         "The plugin is not signed by HALVEX."},
        {{.tamper =
              [](const auto& image) {
                  std::filesystem::remove(image / "HALVEX HUB.app" / "Contents" / "Info.plist");
              }},
         "The Hub application identity or version is invalid."},
        {{.tamper =
              [](const auto& image) {
                  std::filesystem::remove_all(image / "HALVEX HUB.app");
                  // A 1.0.9 bundle inside a 1.1.0 release fails the identity and version check,
                  // just as a missing Info.plist does.
                  test::writeSealedBundle(image, "HALVEX HUB.app", hubSpec("1.0.9"));
              }},
         "The Hub application identity or version is invalid."},
        {{.tamper = [](const auto& image) { std::filesystem::create_symlink("/etc", image / "escape"); }},
         "The Hub disk image could not be mounted."},
        {{.change =
              [](JSON& r, JSON& m) {
                  // The uppercased digest is written to both the record and the manifest, so they
                  // agree with each other. The download is still rejected, so the checksum
                  // comparison is case-sensitive.
                  auto digest = r["sha256"].get<std::string>();
                  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
                  r["sha256"] = m["sha256"] = digest;
              }},
         "The downloaded update did not match its signed checksum."},
        {{.change = [](JSON& r, JSON& m) { r["minimum_os"] = m["minimum_os"] = "999"; }},
         "HALVEX HUB 1.1.0 requires macOS 999 or later."},
        {{.version = "1.0.0"}, "This HUB update is no longer newer than the installed version."},
    };
    for (const auto& [options, message] : table) {
        const auto release = publish(options);
        EXPECT_EQ(errorText([&] { updater().prepare(release); }), message);
        EXPECT_TRUE(noTickets()) << message;
    }
    // An application outside the Applications folder is refused before anything is downloaded or
    // staged.
    const auto release = publish({});
    EXPECT_EQ(
        errorText([&] { updater(std::nullopt, folder / "Downloads" / "HALVEX HUB.app").prepare(release); }),
        "Move HALVEX HUB to Applications before updating it.");
    // The download is cut after 100 bytes. prepare throws a NetworkError, and no partial ticket
    // remains.
    service.injectFault(release.downloadURL.path(), tools::Fault{.truncateAfterBytes = 100});
    EXPECT_THROW(updater().prepare(release), NetworkError);
    EXPECT_TRUE(noTickets());
}

// The first ticket survives the first two failed installs and is installed at the end, so a failed
// install does not consume it.
TEST_F(HubUpdaterTest, InstallsWithARollbackArchiveAndRestoresAFailedSwap) {
    auto ticket = updater().prepare(publish({}));
    windowOpen = true;
    EXPECT_EQ(errorText([&] { updater().installPrepared(ticket); }),
              "Close HALVEX HUB before installing its update.");
    windowOpen = false;

    // The hook damages the new executable right after the swap. Verification then fails, and the
    // old bundle is put back.
    afterReplace = [](const std::filesystem::path& bundle) {
        std::ofstream(bundle / "Contents" / "MacOS" / "HalvexHub", std::ios::app) << "damage";
    };
    EXPECT_EQ(errorText([&] { updater().installPrepared(ticket); }), "The plugin is not signed by HALVEX.");
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_NO_THROW(updater().verifyApplication(installed, "1.0.0", std::nullopt))
        << "the old bundle is back intact";
    EXPECT_TRUE(hiddenInApplications().empty());

    // When the old bundle cannot be put back either (every file operation fails from the damage on), both
    // failures are reported and the old bundle is kept for recovery, which puts it back.
    struct FailingDisk {
        ~FailingDisk() { platform::setFaultHook(nullptr); }
    } failingDisk;
    afterReplace = [](const std::filesystem::path& bundle) {
        std::ofstream(bundle / "Contents" / "MacOS" / "HalvexHub", std::ios::app) << "damage";
        // From the moment of damage on, every file operation throws EIO, so restoring the old
        // bundle fails too.
        platform::setFaultHook([](platform::FileOperation, const std::filesystem::path&) {
            throw std::system_error(EIO, std::generic_category());
        });
    };
    const auto failure = errorText([&] { updater().installPrepared(ticket); });
    // The hook must be cleared before recovery, which needs working file operations to put the old
    // bundle back.
    platform::setFaultHook(nullptr);
    EXPECT_TRUE(
        failure.starts_with("The HUB update failed (The plugin is not signed by HALVEX.) and the "
                            "previous version could not be put back yet ("))
        << failure;
    EXPECT_TRUE(updater().recoverInterruptedWork());
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_NO_THROW(updater().verifyApplication(installed, "1.0.0", std::nullopt)) << "the only good copy";
    EXPECT_TRUE(hiddenInApplications().empty());

    afterReplace = nullptr;
    EXPECT_NO_THROW(updater().installPrepared(ticket));
    EXPECT_EQ(installedVersion(), "1.1.0");
    EXPECT_TRUE(hiddenInApplications().empty());
    // The rollback archive is named after the version it replaced, here 1.0.0.
    const auto archive = folder / "Support" / "Rollback" / "Hub" / "HALVEX-HUB-1.0.0-macOS.zip";
    ASSERT_TRUE(std::filesystem::exists(archive));

    // Archiving the same version again replaces its archive.
    const auto firstSize = std::filesystem::file_size(archive);
    std::filesystem::remove_all(installed);
    test::writeSealedBundle(applications, "HALVEX HUB.app", hubSpec("1.0.0", "a different old hub build"));
    ticket = updater().prepare(publish({.version = "1.2.0"}));
    EXPECT_NO_THROW(updater().installPrepared(ticket));
    EXPECT_NE(std::filesystem::file_size(archive), firstSize);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive.parent_path()), {}), 1);
}

// Killed at every file operation of the installation (and recovery killed at every operation of its own
// after that), the hub is afterwards wholly the old or wholly the new version, with no hidden bundle or
// journal left, and an interrupted update can be installed again. A full disk or an I/O error at each
// operation instead is reported with the old hub intact and nothing left over.
TEST_F(HubUpdaterTest, AnInstallationKilledOrFailingAtEveryFileOperationLeavesOneWholeHub) {
    // The prepared ticket and the starting Support and Applications trees are copied aside, so
    // every pass starts from the same state.
    const auto ticket = updater().prepare(publish({}));
    const auto support = folder / "Support";
    platform::copyTree(support, folder / "StartSupport");
    platform::copyTree(applications, folder / "StartApplications");
    const auto reset = [&] {
        std::filesystem::remove_all(support);
        std::filesystem::remove_all(applications);
        platform::copyTree(folder / "StartSupport", support);
        platform::copyTree(folder / "StartApplications", applications);
    };
    // oldHub and newHub are snapshots from one uninterrupted install, and every interrupted run
    // must end at exactly one of them.
    const auto oldHub = test::treeSnapshot(installed);
    updater().installPrepared(ticket);
    const auto newHub = test::treeSnapshot(installed);
    const auto expectNoLeftovers = [&] {
        EXPECT_TRUE(hiddenInApplications().empty());
        EXPECT_EQ(test::hiddenItems(support), std::vector<std::string>{});
        EXPECT_TRUE(!std::filesystem::exists(support / "Journal") ||
                    std::filesystem::is_empty(support / "Journal"));
    };

    int point = 1;
    int recoveryKills = 0;
    // Pass N kills the install at its Nth file operation. The loop ends once an install completes
    // without reaching the kill point, so every operation has been tried.
    for (;; ++point) {
        SCOPED_TRACE("killed at file operation " + std::to_string(point));
        reset();
        const auto run = test::runKilledAt(point, [&] { updater().installPrepared(ticket); });
        if (run != test::KilledRun::killed) {
            EXPECT_EQ(run, test::KilledRun::completed);
            break;
        }
        const auto kills = test::recoverThroughKills([&] {
            // A false result exits with status 5 instead of returning; recoverThroughKills then
            // yields no value and the test reports a failed recovery.
            if (!updater().recoverInterruptedWork()) ::_exit(5);
        });
        ASSERT_TRUE(kills.has_value()) << "recovery failed";
        recoveryKills += *kills;
        const auto hub = test::treeSnapshot(installed);
        EXPECT_TRUE(hub == oldHub || hub == newHub) << "a damaged or mixed hub bundle";
        expectNoLeftovers();
        // When the old hub survived, the same ticket must still install cleanly to the exact new
        // tree.
        if (hub == oldHub) {
            EXPECT_NO_THROW(updater().installPrepared(ticket));
            EXPECT_EQ(test::treeSnapshot(installed), newHub);
        }
        // Stops at the first failing point instead of repeating the same failure for every later
        // operation.
        if (HasFailure()) return;
    }
    // The lower bounds show the harness really interrupted more than ten install operations and
    // more than five recovery operations.
    EXPECT_GT(point, 10);
    EXPECT_GT(recoveryKills, 5);
    std::cout << "hub installation: " << point - 1 << " kill points, recovery killed " << recoveryKills
              << " times\n";

    // Each error code is injected at one file operation at a time, from the first operation to
    // past the last.
    for (const int error : {ENOSPC, EIO}) {
        for (point = 1;; ++point) {
            SCOPED_TRACE("errno " + std::to_string(error) + " at file operation " + std::to_string(point));
            reset();
            std::error_code thrown;
            bool reached = false;
            {
                // The failing operation is scoped to the install call. reached is read before it
                // is destroyed and tells whether the install got as far as that operation.
                const test::FailingOperation failing(point, error);
                try {
                    updater().installPrepared(ticket);
                } catch (const std::system_error& failure) {
                    thrown = failure.code();
                }
                reached = failing.reached();
            }
            // A thrown error must carry the injected code and leave the old hub untouched.
            if (thrown) {
                EXPECT_EQ(thrown.value(), error);
                EXPECT_EQ(test::treeSnapshot(installed), oldHub);
            } else {
                // Past the swap, a failing removal only leaves work files to the next recovery.
                EXPECT_TRUE(updater().recoverInterruptedWork());
                EXPECT_EQ(test::treeSnapshot(installed), newHub);
            }
            expectNoLeftovers();
            if (HasFailure()) return;
            // The loop ends only when nothing was thrown and the injected point was never reached,
            // meaning the install had fewer operations than point.
            if (!thrown && !reached) break;
        }
        EXPECT_GT(point, 10);
        std::cout << "hub installation: errno " << error << " at " << point - 1 << " file operations\n";
    }
}

// Outcomes: current when no newer release exists, deferred with a reason, or installed with the
// new version.
TEST_F(HubUpdaterTest, TheUnattendedCheckInstallsOrSaysWhyNot) {
    publish({.version = "1.0.0"});
    EXPECT_EQ(updater().checkAndInstallIfAvailable(), (Result{Result::Kind::current, {}}));
    publish({});
    const auto before = service.requests().size();
    EXPECT_EQ(
        updater(std::nullopt, folder / "Home" / "Applications" / "HALVEX HUB.app")
            .checkAndInstallIfAvailable(),
        (Result{Result::Kind::deferred, "Move HALVEX HUB to Applications to enable automatic HUB updates."}));
    // A bundle outside Applications is deferred after one request for the release record, with no
    // download.
    EXPECT_EQ(service.requests().size(), before + 1) << "only the release was asked for, nothing downloaded";
    windowOpen = true;
    EXPECT_EQ(updater().checkAndInstallIfAvailable(),
              (Result{Result::Kind::deferred,
                      "The HUB update will install after the HALVEX HUB window is closed."}));
    windowOpen = false;
    EXPECT_EQ(updater().checkAndInstallIfAvailable(), (Result{Result::Kind::installed, "1.1.0"}));
    EXPECT_EQ(installedVersion(), "1.1.0");
    EXPECT_TRUE(noTickets());
}

// Rejects -1, 0, 1 and the caller's own process ID before any waiting.
TEST(HubUpdateProcessWait, ReturnsWhenTheProcessIsGoneAndGivesUpOtherwise) {
    for (const platform::ProcessID invalid : {-1, 0, 1, platform::currentProcessID()}) {
        EXPECT_EQ(errorText([&] { HubUpdateProcessWait::waitForExit(invalid); }),
                  "The HUB update was started with an invalid process ID.")
            << invalid;
    }
    // With a 5 ms interval and a limit of 10, waiting on a live sleep process gives up after about
    // 50 ms. Once the child is stopped, waitForExit returns normally.
    test::ChildProcess sleeper({"/bin/sleep", "30"}, {});
    EXPECT_EQ(errorText([&] {
                  HubUpdateProcessWait::waitForExit(sleeper.pid(), {}, std::chrono::milliseconds(5), 10);
              }),
              "The HUB is still open. Its update was cancelled; please try again.");
    sleeper.stop();
    EXPECT_EQ(errorText([&] {
                  HubUpdateProcessWait::waitForExit(sleeper.pid(), {}, std::chrono::milliseconds(5), 10);
              }),
              "(passed)");
}

// Runs the hand-off against small shell scripts that stand in for the finisher. terminations
// counts how often the hand-off asks the HUB to quit.
class HandOffTest : public testing::Test {
  protected:
    // Each script gets a new numbered name and mode 0755, so it can be run directly through its
    // #!/bin/sh line.
    std::filesystem::path script(const std::string& body) {
        const auto path = folder / ("finisher" + std::to_string(++scripts));
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    }

    std::string handOff(const std::filesystem::path& finisher, std::chrono::milliseconds timeout) {
        return errorText([&] {
            app::HubUpdateRestart::handOff("0F0E0D0C-0B0A-4908-8706-050403020100", [&] { ++terminations; },
                                           {finisher, timeout});
        });
    }

    test::TemporaryDirectory folder;
    int scripts = 0;
    int terminations = 0;
};

// A finisher that exits without printing ready fails at once, well under the 30 s timeout.
TEST_F(HandOffTest, TheProtocolSucceedsOnlyOnReady) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(handOff(script("exit 0"), std::chrono::seconds(30)),
              "The HUB updater could not start. Please try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "no waiting for the timeout";

    const auto hangStarted = std::chrono::steady_clock::now();
    // A finisher that never prints anything fails within the 500 ms timeout.
    EXPECT_EQ(handOff(script("exec sleep 60"), std::chrono::milliseconds(500)),
              "The HUB updater could not start. Please try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - hangStarted, std::chrono::seconds(5));

    // Arguments: --finish-hub-update, the ticket and the caller's pid; "ready" may carry blanks.
    const auto arguments = folder / "arguments";
    // The finisher prints ready with trailing blanks, and this is accepted. The termination
    // callback runs once; because this process stays alive, the hand-off reports that the HUB
    // stayed open.
    EXPECT_EQ(
        handOff(script("echo \"$1 $2 $3\" > '" + arguments.string() + "'; printf 'ready  \\n'; sleep 5"),
                std::chrono::seconds(30)),
        "The HUB stayed open. The update was cancelled; please try again.");
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(
        platform::readFile(arguments, 1024),
        "--finish-hub-update 0F0E0D0C-0B0A-4908-8706-050403020100 " + std::to_string(::getpid()) + "\n");
    // Output other than ready fails, and termination is not requested again, so the count stays at
    // 1.
    EXPECT_EQ(handOff(script("echo steady"), std::chrono::seconds(30)),
              "The HUB updater could not start. Please try again.");
    EXPECT_EQ(terminations, 1);
}

// The window may take longer to quit than the hand-off's timeout; a finisher that said ready keeps running.
TEST_F(HandOffTest, AFinisherThatSaidReadyOutlivesTheTimeout) {
    // The quitting callback takes 600 ms, longer than the 200 ms timeout. The marker, written one
    // second after ready, shows the finisher was left running.
    const auto marker = folder / "finished";
    const auto finisher = script("printf 'ready\\n'; sleep 1; echo done > '" + marker.string() + "'");
    EXPECT_EQ(errorText([&] {
                  app::HubUpdateRestart::handOff(
                      "0F0E0D0C-0B0A-4908-8706-050403020100",
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }, {finisher, 200ms});
              }),
              "The HUB stayed open. The update was cancelled; please try again.");
    EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(marker); }, 10s))
        << "the finisher was stopped";
}

// The finisher's dependencies are injected. The counters record agent re-registration and
// reopening, and output captures what the finisher prints.
class FinishTest : public HubUpdaterTest {
  protected:
    app::HubUpdateRestart::FinishEnvironment environment() {
        app::HubUpdateRestart::FinishEnvironment environment;
        environment.makeUpdater = [this] { return std::make_unique<HubUpdater>(updater()); };
        environment.reRegisterAgent = [this] { ++reRegistrations; };
        environment.reopen = [this] { ++reopens; };
        environment.output = &output;
        environment.exitProbeInterval = std::chrono::milliseconds(2);
        return environment;
    }

    // Reads the status record that the finisher leaves, from the data home set by the fixture's
    // XDG_DATA_HOME.
    std::optional<app::BackgroundAgentStatus> status() const {
        return app::BackgroundAgentStatusStore().read();
    }

    std::ostringstream output;
    int reRegistrations = 0;
    int reopens = 0;
};

// Process ID 1 is rejected before ready is printed. The exit code is 1, and the status record
// holds both a retry message and the cause.
TEST_F(FinishTest, FinishesAfterTheParentExitsAndReportsFailures) {
    const auto ticket = updater().prepare(publish({}));

    EXPECT_EQ(app::HubUpdateRestart::finish(ticket, 1, environment()), 1);
    EXPECT_EQ(status()->message, "The HUB update did not finish. Please retry in the HUB.");
    EXPECT_EQ(status()->error, "The HUB update was started with an invalid process ID.");

    // The parent is a live sleep process. ready is printed, the wait gives up, nothing is
    // reopened, and the prepared ticket is discarded.
    test::ChildProcess parent({"/bin/sleep", "30"}, {});
    EXPECT_EQ(app::HubUpdateRestart::finish(ticket, parent.pid(), environment()), 1);
    EXPECT_EQ(output.str(), "ready\n");
    EXPECT_EQ(status()->error, "The HUB is still open. Its update was cancelled; please try again.");
    EXPECT_EQ(reopens, 0);
    EXPECT_TRUE(noTickets()) << "the prepared update was discarded";

    // A new ticket is needed because the failed finish discarded the first one. output is cleared
    // so that only this run's ready is checked.
    const auto second = updater().prepare(publish({.version = "1.2.0"}));
    parent.stop();
    output.str("");
    // With the parent gone, finish installs 1.2.0 and returns 0. It re-registers the agent and
    // reopens the HUB once each.
    EXPECT_EQ(app::HubUpdateRestart::finish(second, parent.pid(), environment()), 0);
    EXPECT_EQ(output.str(), "ready\n");
    EXPECT_EQ(installedVersion(), "1.2.0");
    EXPECT_EQ(reRegistrations, 1);
    EXPECT_EQ(reopens, 1);
    EXPECT_TRUE(noTickets());
}

}  // namespace
}  // namespace halvex
