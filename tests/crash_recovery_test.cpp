// Installations cut short at every file operation, by a kill or by a failing disk, end wholly old or
// wholly new after recovery, with nothing left over.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <system_error>

#include "app/background_agent_status.h"
#include "core/foundation/halvex_error.h"
#include "core/install/plugin_installer.h"
#include "core/install/transaction_journal.h"
#include "core/service/api_client.h"
#include "core/service/keychain_store.h"
#include "platform/credential_store.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/temporary_directory.h"

namespace halvex {
namespace {

namespace fs = std::filesystem;
using Result = PluginInstaller::InstallResult;

using test::hiddenItems;
using test::KilledRun;

using test::treeSnapshot;

// Fixture for the crash and disk-error tests. It builds a 1.0.0 and a 2.0.0 package of one plugin,
// plus a delta between them, in a memory-backed temporary folder. It records the plugin trees each
// release leaves behind. Every round of the loops below starts from a fresh copy of the saved
// start tree.
class CrashRecoveryTest : public ::testing::Test {
  protected:
    CrashRecoveryTest() {
        // The starting state of every round: 1.0.0 installed, 2.0.0 downloaded.
        install(oldRelease, oldArchive);
        copy(newArchive, live / "Support" / "Downloads" / "new.zip");
        // The copy to start is taken before 2.0.0 is installed, so every reset gives the old
        // installation with the new archive already in Downloads.
        platform::copyTree(live, start);
        oldPlugins = treeSnapshot(live / "Plugins");
        // 2.0.0 is installed here only to learn the plugin tree it produces. That tree is what the
        // checks compare against.
        install(newRelease, live / "Support" / "Downloads" / "new.zip");
        newPlugins = treeSnapshot(live / "Plugins");
        // live is removed so no test sees this setup run's state. Tests that use live outside the
        // loops call resetLive first.
        fs::remove_all(live);
    }

    static void copy(const fs::path& from, const fs::path& to) {
        // copy_file does not create missing folders, so the parent is made first. Overwriting lets
        // a later round copy onto a file an earlier round left.
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }

    // Builds a new installer on each call, so no in-memory state passes from one call to the next;
    // only the files under live do. The hosts list is captured by value, so that installer always
    // reports the same running audio applications. The legacy VST3 folder is placed inside live so
    // that resets clear it too.
    std::unique_ptr<PluginInstaller> installer(std::vector<std::string> hosts = {}) const {
        auto folders = PluginInstaller::Folders::standard(live / "Support", live / "Plugins" / "VST3");
        folders.legacyVST3Directory = live / "Legacy";
        auto result = std::make_unique<PluginInstaller>(test::trustingConfiguration(), folders);
        result->setAudioApplications([hosts] { return hosts; });
        return result;
    }

    Result install(const Release& release, const fs::path& archive, std::vector<std::string> hosts = {}) {
        // Uses a new installer for every installation, as a restarted process would.
        return installer(std::move(hosts))->install(release, archive, verifier, false, true);
    }

    void resetLive() {
        // The old tree is removed before the copy, so files left by an earlier round cannot
        // survive into the next one.
        fs::remove_all(live);
        platform::copyTree(start, live);
    }

    // kills counts the kill points the work had before one run completed. recoveryKills is the
    // total, over all rounds, of the times recovery was killed before it finished.
    struct Points {
        int kills = 0;
        int recoveryKills = 0;
    };

    // Runs `work` in a child killed at file operation 1, 2, 3, … until one run completes. After each kill,
    // recovery runs in children killed at their operation 1, 2, 3, … until one completes (so recovery is
    // itself cut short and re-run), and `check` judges the state.
    Points killLoop(const std::function<void()>& prepare, const std::function<void()>& work,
                    const std::function<void()>& check) {
        Points points;
        // The loop has no bound of its own; it ends only when a run is not killed or when a check
        // fails.
        for (int point = 1;; ++point) {
            resetLive();
            if (prepare) prepare();
            const auto run = test::runKilledAt(point, work);
            // A run that was not killed either completed or failed by itself. Only completion is
            // acceptable. Example: work with 30 file operations is killed at points 1 to 30,
            // completes at point 31, and reports 30 kills.
            if (run != KilledRun::killed) {
                EXPECT_EQ(run, KilledRun::completed) << "the uninterrupted run failed";
                points.kills = point - 1;
                return points;
            }
            SCOPED_TRACE("killed at file operation " + std::to_string(point));
            // A reboot after the crash may give the file systems other device numbers.
            renumberJournalDevices();
            const auto recoveryKills = test::recoverThroughKills([&] {
                // _exit turns a false result from recovery into a failing exit of the child,
                // without running destructors or exit handlers in that child.
                if (!installer()->recoverInterruptedWork()) ::_exit(5);
            });
            EXPECT_TRUE(recoveryKills.has_value()) << "recovery failed";
            // A failed recovery has already been reported above, so value_or(0) only keeps the
            // count going.
            points.recoveryKills += recoveryKills.value_or(0);
            check();
            // HasFailure covers the whole test so far. After one round fails, the loop stops
            // instead of repeating the same failure at every later point.
            if (::testing::Test::HasFailure()) return points;
        }
    }

    // Runs `work` with `error` thrown at file operation 1, 2, 3, … until a run completes. A failed run
    // must report that error and leave `expectUnchanged` true with nothing left over; a run that got past
    // the fault (a removal after the outcome was decided) leaves its work files to the next recovery.
    int errorLoop(int error, const std::function<void()>& prepare, const std::function<void()>& work,
                  const std::function<void()>& expectUnchanged, const std::function<void()>& expectDone) {
        for (int point = 1;; ++point) {
            SCOPED_TRACE("errno " + std::to_string(error) + " at file operation " + std::to_string(point));
            resetLive();
            if (prepare) prepare();
            // A failed transaction keeps the rollback archive it found, whatever it had archived anew.
            const auto archived = treeSnapshot(live / "Support" / "Rollback");
            std::error_code thrown;
            bool reached = false;
            {
                // The failing operation lives only in this block, and reached() is read before the
                // block ends.
                const test::FailingOperation failing(point, error);
                try {
                    work();
                } catch (const std::system_error& failure) {
                    // Only system errors are caught; any other exception leaves the loop and fails
                    // the test.
                    thrown = failure.code();
                }
                reached = failing.reached();
            }
            // A thrown error is the failed case: it must carry exactly the injected errno and
            // leave the earlier state and the rollback folder as they were.
            if (thrown) {
                EXPECT_EQ(thrown.value(), error);
                expectUnchanged();
                EXPECT_EQ(treeSnapshot(live / "Support" / "Rollback"), archived);
            } else {
                // No error reached the caller, either because the fault point was never hit or
                // because it hit a removal after the outcome was settled. Recovery must finish
                // from there.
                EXPECT_TRUE(installer()->recoverInterruptedWork());
                expectDone();
            }
            EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
            EXPECT_TRUE(journalsSettled());
            // A run that neither threw nor hit the fault point did all its work in fewer
            // operations. Example: with 12 file operations, points 1 to 12 are reached and point
            // 13 returns 12. A run that hit the fault without throwing goes on to the next point.
            if (!thrown && !reached) return point - 1;
            if (::testing::Test::HasFailure()) return point;
        }
    }

    // Adds 7 to the device number of each item's old and new record, so recovery cannot rely on
    // device numbers matching after a crash. Items whose old or new is null are skipped.
    void renumberJournalDevices() const {
        for (const auto& file : journals()) {
            auto journal = nlohmann::json::parse(platform::readFile(file, 1 << 22));
            for (auto& item : journal.at("items")) {
                for (const char* key : {"old", "new"}) {
                    if (!item.at(key).is_null())
                        item[key]["device"] = item[key]["device"].get<std::uint64_t>() + 7;
                }
            }
            // Written atomically, so a journal is never left half-rewritten between the kill and
            // the recovery.
            platform::writeFileAtomically(file, journal.dump(), 0600);
        }
    }

    // Lists only the .json files directly in the Journal folder. The list is empty when that
    // folder does not exist.
    std::vector<fs::path> journals() const {
        std::vector<fs::path> files;
        const auto folder = live / "Support" / "Journal";
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".json") files.push_back(entry.path());
        }
        return files;
    }

    bool journalsSettled() const {
        const auto journals = live / "Support" / "Journal";
        // Stricter than journals(): any entry at all, not only a .json file, counts as unsettled.
        return !fs::exists(journals) || fs::is_empty(journals);
    }

    // Puts 2.0.0's delta and its full archive where their downloads leave them, so that an installation
    // from the delta downloads nothing (and one that falls back finds the archive).
    void deltaDownloaded() const {
        // The installer is asked where its partial downloads go, so the files land exactly where
        // downloadAndInstall will look for them.
        const auto where = installer();
        const ManifestDelta delta{deltaRecord.fromVersion, deltaRecord.fromManifestSHA256, deltaRecord.url,
                                  deltaRecord.sizeBytes, deltaRecord.sha256};
        copy(folder / "Releases" / "Deltas" / deltaRecord.url, where->partialDeltaURL(deltaRelease, delta));
        copy(newArchive, where->partialDownloadURL(deltaRelease));
    }

    // A sign-in kept in memory: the loops count the installation's file operations, not the keychain's.
    struct SignedIn : platform::CredentialStore {
        // Every read finds a token, and writes and removals succeed without storing anything.
        platform::CredentialRead read(const std::string&, const std::string&) override {
            return {platform::CredentialRead::Outcome::found, "token", 0};
        }
        platform::CredentialStatus write(const std::string&, const std::string&, std::string_view) override {
            return platform::CredentialStatus::success();
        }
        platform::CredentialStatus remove(const std::string&, const std::string&) override {
            return platform::CredentialStatus::success();
        }
    };

    Result installFromDelta() const {
        // The API client's keychain is backed by the in-memory sign-in, so the only file
        // operations counted are the installer's.
        const APIClient client(test::trustingConfiguration(),
                               KeychainStore("com.halvex.hub", std::make_shared<SignedIn>()));
        return installer()->downloadAndInstall(deltaRelease, client, verifier, false, true);
    }

    void savePending() {
        // ASSERT_EQ returns only from this void helper, not from the test. With REAPER reported as
        // running, the installation is expected to be saved as pending rather than applied.
        ASSERT_EQ(install(newRelease, live / "Support" / "Downloads" / "new.zip", {"REAPER"}),
                  Result::pendingRestart({"REAPER"}));
    }

    // The plugin folders hold 1.0.0 or 2.0.0 as a whole, the receipt and installed version agree, nothing
    // hidden is left, and the installation can be run (again) to the end.
    void expectWholeReleaseAndNoLeftovers() {
        const auto plugins = treeSnapshot(live / "Plugins");
        // Which release is expected is decided from the plugin tree alone. The receipt and
        // installed version must then agree with that choice.
        const bool isNew = plugins == newPlugins;
        EXPECT_TRUE(isNew || plugins == oldPlugins) << "a mix of old and new bundles";
        const auto expected = isNew ? newRelease : oldRelease;
        const auto receipt = json::decodeRecord<Release>(
            platform::readFile(installer()->receiptURL(expected.bundleID), 1 << 20));
        EXPECT_EQ(receipt.version, expected.version);
        EXPECT_EQ(installer()->installedVersion(expected.bundleID), expected.version);
        EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
        EXPECT_TRUE(journalsSettled());
        const auto staging = live / "Support" / "Staging";
        // Staging may be absent or empty, but it must hold nothing.
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

        // Each check installs from a fresh copy outside live, so the next installation does not
        // depend on the downloaded archive still being there.
        copy(newArchive, folder / "again.zip");
        // A second installation must complete even after a rolled-back or recovered one. It ends
        // on 2.0.0 whichever state the round was in.
        EXPECT_EQ(install(newRelease, folder / "again.zip"), Result::installed());
        EXPECT_EQ(treeSnapshot(live / "Plugins"), newPlugins);
    }

    // Members are initialised in declaration order. live, start and releases need folder; the
    // archives need their packages; the delta needs both packages; and deltaRelease needs the
    // delta. Moving a declaration above what it uses breaks construction.
    test::TemporaryDirectory folder{test::TemporaryDirectory::Medium::memory};
    fs::path live = folder / "Live";
    fs::path start = folder / "Start";
    test::ReleaseBuilder releases{folder / "Releases"};
    maker::PackagedRelease oldPackage = releases.plugin({.version = "1.0.0", .name = "Aurora 1.0.0"});
    maker::PackagedRelease newPackage = releases.plugin({.version = "2.0.0", .name = "Aurora 2.0.0"});
    fs::path oldArchive = oldPackage.archive;
    fs::path newArchive = newPackage.archive;
    SignedMetadataVerifier verifier = test::trustingVerifier();
    Release oldRelease = test::releaseOf(oldPackage);
    Release newRelease = test::releaseOf(newPackage);
    maker::DeltaRecord deltaRecord = releases.delta(oldPackage, newPackage);
    Release deltaRelease = test::releaseOf(test::withDeltas(newPackage, {deltaRecord}));
    Product aurora{.productID = "prod_aurora",
                   .name = "Aurora",
                   .bundleID = "com.halvex.aurora",
                   .iconURL = *Url::parse("https://cdn.example/aurora.png")};
    // Snapshots taken in the constructor. Every round compares the whole plugin tree with one of
    // them.
    std::map<std::string, std::string> oldPlugins, newPlugins;
};

TEST_F(CrashRecoveryTest, AThreeFormatInstallationKilledAtEveryFileOperation) {
    const auto points = killLoop(
        {}, [&] { install(newRelease, live / "Support" / "Downloads" / "new.zip"); },
        [&] { expectWholeReleaseAndNoLeftovers(); });
    // Both bounds check that the loop really exercised many kill points, in the installation and
    // in its recovery.
    EXPECT_GT(points.kills, 20);
    EXPECT_GT(points.recoveryKills, 20);
    std::cout << "installation: " << points.kills << " kill points, recovery killed " << points.recoveryKills
              << " times\n";
}

TEST_F(CrashRecoveryTest, AnInstallationFromADeltaKilledAtEveryFileOperation) {
    const auto points = killLoop([&] { deltaDownloaded(); }, [&] { installFromDelta(); },
                                 [&] { expectWholeReleaseAndNoLeftovers(); });
    EXPECT_GT(points.kills, 20);
    // The last round of the loop was the uninterrupted run, so this reads its delivery record. It
    // expects the value built from true, the delta's size and the release size; the message treats
    // any other value as the full archive having been taken.
    EXPECT_EQ(installer()->lastDelivery(deltaRelease.bundleID),
              (PluginInstaller::Delivery{true, deltaRecord.sizeBytes, deltaRelease.sizeBytes}))
        << "the uninterrupted run took the full archive";
    std::cout << "installation from a delta: " << points.kills << " kill points, recovery killed "
              << points.recoveryKills << " times\n";
}

TEST_F(CrashRecoveryTest, SavingAndFinishingAPendingUpdateKilledAtEveryFileOperation) {
    // Read through a new installer each time, so the answer comes from the files on disk.
    const auto pending = [&] { return installer()->pendingVersions(verifier); };
    const auto saves = killLoop(
        {}, [&] { install(newRelease, live / "Support" / "Downloads" / "new.zip", {"REAPER"}); },
        [&] {
            EXPECT_EQ(treeSnapshot(live / "Plugins"), oldPlugins) << "a pending save never touches plugins";
            const auto versions = pending();
            // A kill may land before or after the pending record is saved, so either no pending
            // version or exactly 2.0.0 is acceptable.
            EXPECT_TRUE(versions.empty() || versions.at("prod_aurora") == "2.0.0");
            EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
            EXPECT_TRUE(journalsSettled());
        });
    EXPECT_GT(saves.kills, 5);

    // The pending save happens in prepare, outside the killed child, so only the finishing step is
    // cut short.
    const auto finishes = killLoop([&] { savePending(); },
                                   [&] {
                                       // Exiting with code 4 makes a finish that returns the wrong
                                       // list count as a failed run rather than a completed one.
                                       if (installer()->finishPendingUpdates(verifier, "9.0.0") !=
                                           std::vector<std::string>{"Aurora 2.0.0"})
                                           ::_exit(4);
                                   },
                                   [&] {
                                       const bool finished = treeSnapshot(live / "Plugins") == newPlugins;
                                       EXPECT_EQ(pending().empty(), finished)
                                           << "the pending update goes exactly when it is installed";
                                       // An interrupted finish that was rolled back must still be
                                       // pending, and finishing it again must install 2.0.0.
                                       if (!finished) {
                                           EXPECT_EQ(installer()->finishPendingUpdates(verifier, "9.0.0"),
                                                     std::vector<std::string>{"Aurora 2.0.0"});
                                       }
                                       expectWholeReleaseAndNoLeftovers();
                                   });
    EXPECT_GT(finishes.kills, 20);
    std::cout << "pending save: " << saves.kills << " kill points (recovery killed " << saves.recoveryKills
              << " times), finishing: " << finishes.kills << " kill points (recovery killed "
              << finishes.recoveryKills << " times)\n";
}

// A full disk or an I/O error at each file operation of an installation, a pending save, the finishing
// of a pending update, a revert and an uninstallation: the caller hears the disk's error, and the plugins,
// the receipt, the pending update and the folders are as before.
TEST_F(CrashRecoveryTest, ADiskErrorAtEveryFileOperationLeavesTheOldState) {
    // Each case below gives its setup, its work, what a failed run must leave, and what a run that
    // got past its fault must leave.
    const auto pending = [&] { return installer()->pendingVersions(verifier); };
    const auto oldInstalled = [&] {
        EXPECT_EQ(treeSnapshot(live / "Plugins"), oldPlugins);
        EXPECT_EQ(installer()->installedVersion(oldRelease.bundleID), "1.0.0");
        EXPECT_EQ(installer()->installedChannel(oldRelease.bundleID, verifier), "stable");
    };
    const auto newInstalled = [&] {
        EXPECT_EQ(treeSnapshot(live / "Plugins"), newPlugins);
        EXPECT_EQ(installer()->installedVersion(newRelease.bundleID), "2.0.0");
        EXPECT_TRUE(pending().empty());
    };
    const auto downloaded = live / "Support" / "Downloads" / "new.zip";
    struct Case {
        const char* name;
        std::function<void()> prepare, work, expectUnchanged, expectDone;
    };
    // In the revert case, prepare installs 2.0.0 first, so the revert goes back to 1.0.0 and holds
    // it. In the uninstall case, a completed run keeps 1.0.0 as the revertible version.
    const std::vector<Case> cases = {
        {"installation",
         {},
         [&] { EXPECT_EQ(install(newRelease, downloaded), Result::installed()); },
         [&] {
             oldInstalled();
             EXPECT_TRUE(pending().empty());
         },
         newInstalled},
        // A fault while the delta is applied falls back to the full archive; one in the swap fails it.
        {"installation from a delta", [&] { deltaDownloaded(); },
         [&] { EXPECT_EQ(installFromDelta(), Result::installed()); },
         [&] {
             oldInstalled();
             EXPECT_TRUE(pending().empty());
         },
         newInstalled},
        {"pending save",
         {},
         [&] { EXPECT_EQ(install(newRelease, downloaded, {"REAPER"}), Result::pendingRestart({"REAPER"})); },
         [&] {
             oldInstalled();
             EXPECT_TRUE(pending().empty());
         },
         [&] {
             oldInstalled();
             EXPECT_EQ(pending(), (std::map<std::string, std::string>{{"prod_aurora", "2.0.0"}}));
         }},
        {"finishing", [&] { savePending(); },
         [&] {
             EXPECT_EQ(installer()->finishPendingUpdates(verifier, "9.0.0"),
                       std::vector<std::string>{"Aurora 2.0.0"});
         },
         [&] {
             oldInstalled();
             EXPECT_EQ(pending(), (std::map<std::string, std::string>{{"prod_aurora", "2.0.0"}}));
         },
         newInstalled},
        {"revert", [&] { EXPECT_EQ(install(newRelease, downloaded), Result::installed()); },
         [&] { installer()->revert(aurora, verifier, false); },
         [&] {
             newInstalled();
             EXPECT_FALSE(installer()->holds().isHeld(aurora.productID));
         },
         [&] {
             oldInstalled();
             EXPECT_EQ(installer()->holds().heldVersion(aurora.productID), "1.0.0");
         }},
        {"uninstall",
         {},
         [&] { installer()->uninstall(aurora); },
         oldInstalled,
         [&] {
             EXPECT_EQ(installer()->installedVersion(aurora.bundleID), std::nullopt);
             EXPECT_FALSE(fs::exists(installer()->receiptURL(aurora.bundleID)));
             EXPECT_EQ(installer()->revertibleVersion(aurora), "1.0.0");
         }},
    };
    // Each case runs twice, once for a full disk and once for an I/O error.
    for (const auto& kind : cases) {
        for (const int error : {ENOSPC, EIO}) {
            SCOPED_TRACE(kind.name);
            const int points =
                errorLoop(error, kind.prepare, kind.work, kind.expectUnchanged, kind.expectDone);
            // Stops the whole test at the first failing case, so one fault is not reported again
            // by every later case.
            if (HasFailure()) return;
            // More than 5 reached points shows the fault really landed inside the work.
            EXPECT_GT(points, 5);
            std::cout << kind.name << ": errno " << error << " at " << points << " file operations\n";
        }
    }
}

// Revert and uninstall cut short at every file operation: the product is wholly at one version with its
// receipt and hold, or wholly removed with its rollback archive, and nothing is left over.
TEST_F(CrashRecoveryTest, RevertAndUninstallKilledAtEveryFileOperation) {
    // Returns nullopt when there is no receipt file, which is the expected state after an
    // uninstallation.
    const auto receiptVersion = [&]() -> std::optional<std::string> {
        const auto receipt = installer()->receiptURL(aurora.bundleID);
        if (!fs::exists(receipt)) return std::nullopt;
        return json::decodeRecord<Release>(platform::readFile(receipt, 1 << 20)).version;
    };
    const auto held = [&] { return installer()->holds().heldVersion(aurora.productID); };
    const auto settled = [&] {
        EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
        EXPECT_TRUE(journalsSettled());
    };
    using Version = std::optional<std::string>;

    // prepare installs 2.0.0, so each round reverts from the new release to the old one.
    const auto reverts =
        killLoop([&] { install(newRelease, live / "Support" / "Downloads" / "new.zip"); },
                 [&] { installer()->revert(aurora, verifier, false); },
                 [&] {
                     const auto plugins = treeSnapshot(live / "Plugins");
                     const bool reverted = plugins == oldPlugins;
                     // The receipt, the hold and the revertible version must all follow whichever
                     // tree the bundles show.
                     EXPECT_TRUE(reverted || plugins == newPlugins) << "a mix of old and new bundles";
                     EXPECT_EQ(receiptVersion(), reverted ? "1.0.0" : "2.0.0");
                     EXPECT_EQ(held(), reverted ? Version("1.0.0") : std::nullopt);
                     // The archive changes with the bundles.
                     EXPECT_EQ(installer()->revertibleVersion(aurora), reverted ? "2.0.0" : "1.0.0");
                     settled();
                 });
    EXPECT_GT(reverts.kills, 10);

    const auto uninstalls = killLoop(
        [&] { installer()->holds().hold(aurora.productID, "1.0.0"); },
        [&] { installer()->uninstall(aurora); },
        [&] {
            // The product counts as removed when no installed version is found. Every other record
            // must then agree with that.
            const bool removed = !installer()->installedVersion(aurora.bundleID);
            if (removed) {
                EXPECT_EQ(receiptVersion(), std::nullopt);
                EXPECT_EQ(held(), std::nullopt);
                EXPECT_EQ(installer()->revertibleVersion(aurora), "1.0.0") << "removed but not kept";
                EXPECT_TRUE(installer()->installedAudioUnit(aurora.bundleID + ".au") == std::nullopt);
                EXPECT_TRUE(installer()->installedClap(aurora.bundleID + ".clap") == std::nullopt);
            } else {
                EXPECT_EQ(treeSnapshot(live / "Plugins"), oldPlugins);
                EXPECT_EQ(receiptVersion(), "1.0.0");
                EXPECT_EQ(held(), "1.0.0");
            }
            settled();
        });
    EXPECT_GT(uninstalls.kills, 5);
    std::cout << "revert: " << reverts.kills << " kill points, uninstall: " << uninstalls.kills
              << " kill points\n";
}

// Every file the hub writes atomically in its folder (the status file, holds, the file keychain, receipts,
// pending records) leaves nothing behind when its writer is killed before the rename: recovery removes it.
TEST_F(CrashRecoveryTest, AtomicWritesKilledBeforeTheirRenameLeaveNothingAfterRecovery) {
    const auto support = live / "Support";
    // Each writer below is killed at every one of its file operations. After each kill, recovery
    // must leave no hidden file under live.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"status file",
         [&] {
             app::BackgroundAgentStatusStore(support).write({1.0, "All current.", {}});
         }},
        {"hold", [&] { installer()->holds().hold(aurora.productID, "1.0.0"); }},
        {"file keychain",
         [&] {
             platform::makeFileCredentialStore(support / "Keychain")->write("com.halvex.hub", "device", "x");
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        int killed = 0;
        for (int point = 1;; ++point) {
            resetLive();
            // The first point at which the writer is not killed ends that writer's loop.
            if (test::runKilledAt(point, write) != KilledRun::killed) break;
            ++killed;
            EXPECT_TRUE(installer()->recoverInterruptedWork());
            EXPECT_EQ(hiddenItems(live), std::vector<std::string>{}) << "killed at file operation " << point;
        }
        // More than one kill point is required, so that at least one kill falls after the write
        // has begun.
        EXPECT_GT(killed, 1);
    }
}

// A sweep running while a file is written (here: from inside the write, at its first fault point) leaves
// that write's temporary file alone, and the write ends as usual.
TEST_F(CrashRecoveryTest, ASweepNeverTakesTheTemporaryFileOfALiveWrite) {
    // The hook lambda captures nothing, so the folder it sweeps is kept in a static.
    static fs::path swept;
    swept = folder / "Swept";
    fs::create_directories(swept);
    // The sweep runs on every write operation of the atomic write below, while that write's
    // temporary file is in use.
    platform::setFaultHook([](platform::FileOperation operation, const fs::path&) {
        if (operation == platform::FileOperation::write) platform::removeAbandonedTemporaryFiles(swept);
    });
    EXPECT_NO_THROW(platform::writeFileAtomically(swept / "record.json", "{}", 0600));
    // The hook is cleared before the checks, so their reads run without sweeps.
    platform::setFaultHook(nullptr);
    EXPECT_EQ(platform::readFile(swept / "record.json", 16), "{}");
    EXPECT_EQ(hiddenItems(swept), std::vector<std::string>{});
}

// An uninstallation killed after it moved bundles aside leaves them under hidden names that only its
// journal accounts for. A journal recovery cannot read or use must stay, with everything it protects, until
// it can be: recovery fails with the reason and sweeps nothing.
TEST_F(CrashRecoveryTest, AJournalThatCannotBeReadOrUsedIsKeptWithEverythingItProtects) {
    std::optional<std::string> journalText;
    fs::path journalFile;
    // Looks for the first kill point that leaves exactly one journal and at least two hidden items
    // in Plugins. The ASSERT stops the test if the uninstallation completes before such a point is
    // found.
    for (int point = 1; !journalText; ++point) {
        resetLive();
        ASSERT_EQ(test::runKilledAt(point, [&] { installer()->uninstall(aurora); }), KilledRun::killed);
        const auto left = journals();
        const auto hidden = hiddenItems(live / "Plugins");
        if (left.size() == 1 && hidden.size() >= 2) {
            journalFile = left.front();
            journalText = platform::readFile(journalFile, 1 << 22);
        }
    }
    // Rewrites only the first item's field, so every other part of the journal stays valid.
    const auto outside = [&](const std::string& key, const fs::path& path) {
        auto journal = nlohmann::json::parse(*journalText);
        journal["items"][0][key] = path.string();
        return journal.dump();
    };
    const auto plugins = live / "Plugins" / "VST3";
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool unusable;  // refused as HalvexError; otherwise the system's read error
    };
    const std::vector<Case> cases = {
        {"cannot be read",
         [&] {
             // A directory in place of the journal file makes the read itself fail, so a system
             // error is expected rather than a HalvexError.
             fs::remove(journalFile);
             fs::create_directory(journalFile);
         },
         false},
        {"does not parse", [&] { platform::writeFileAtomically(journalFile, "{\"kind\":", 0600); }, true},
        {"names a destination outside the plugin folders",
         [&] {
             platform::writeFileAtomically(journalFile, outside("destination", folder / "Aurora.vst3"), 0600);
         },
         true},
        {"names a hidden copy in another folder",
         [&] {
             platform::writeFileAtomically(journalFile,
                                           outside("rollback", live / "Legacy" / ".hvx-rollback-x"), 0600);
         },
         true},
        {"goes through ..",
         [&] {
             platform::writeFileAtomically(
                 journalFile, outside("destination", plugins / ".." / "VST3" / "Aurora.vst3"), 0600);
         },
         true},
    };
    // The interrupted tree, with its journal intact, is what each case must return to once the
    // journal is restored.
    const auto interrupted = treeSnapshot(live);
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        damaged.damage();
        // Taken after the damage, so the damage itself is not counted as a change made by
        // recovery.
        const auto before = treeSnapshot(live);
        try {
            installer()->recoverInterruptedWork();
            // Reaching this line means recovery returned instead of refusing the journal.
            ADD_FAILURE() << "recovery went on";
        } catch (const HalvexError& error) {
            EXPECT_TRUE(damaged.unusable) << error.what();
            EXPECT_EQ(error.kind(), HalvexError::Case::invalidPackage);
            // The refusal must name the journal file, so the user can find it.
            EXPECT_NE(std::string(error.what()).find(journalFile.string()), std::string::npos)
                << error.what();
        } catch (const std::system_error& error) {
            EXPECT_FALSE(damaged.unusable) << error.what();
        }
        // An unchanged tree shows that recovery swept nothing, including the hidden bundles.
        EXPECT_EQ(treeSnapshot(live), before) << "recovery changed something";
        // remove_all handles the directory left by the unreadable case as well as a plain file.
        fs::remove_all(journalFile);
        platform::writeFileAtomically(journalFile, *journalText, 0600);
        // Restoring the journal must give back the interrupted tree exactly, so each case starts
        // from the same state.
        EXPECT_EQ(treeSnapshot(live), interrupted);
    }
    // With its journal whole again, the uninstallation is finished or undone as a whole.
    EXPECT_TRUE(installer()->recoverInterruptedWork());
    // Recovery may finish the uninstallation or undo it; either way the result must be whole.
    const bool removed = !installer()->installedVersion(aurora.bundleID);
    if (removed) {
        EXPECT_EQ(installer()->revertibleVersion(aurora), "1.0.0");
    } else {
        EXPECT_EQ(treeSnapshot(live / "Plugins"), oldPlugins);
    }
    EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
    EXPECT_TRUE(journalsSettled());
}

// What a transaction writes reads back, however its folders were named: through "..", "." or a link.
TEST_F(CrashRecoveryTest, AJournalOfFoldersNamedThroughDotsAndLinksIsRecovered) {
    // The constructor removed live, so it is restored before the alias is made.
    resetLive();
    const auto alias = folder / "alias";
    fs::create_directory_symlink(live / "Plugins", alias);
    // Example: live/Plugins/VST3/Aurora.vst3 becomes alias/./VST3/../VST3/Aurora.vst3, and the
    // CLAP bundle becomes alias/./VST3/../CLAP/Aurora.clap.
    const auto roundabout = [&](const fs::path& destination) {
        return alias / "." / "VST3" / ".." / destination.parent_path().filename() / destination.filename();
    };
    const auto vst3 = live / "Plugins" / "VST3" / "Aurora.vst3";
    const auto clap = live / "Plugins" / "CLAP" / "Aurora.clap";
    // Copies the bundle to a hidden sibling and returns that copy's path in the roundabout form.
    const auto next = [&](const fs::path& destination) {
        const auto copy = destination.parent_path() / ".hvx-next-test";
        platform::copyTree(destination, copy);
        return roundabout(copy);
    };
    // The CLAP item has no new copy, so swapping it in only moves the old bundle to its rollback
    // name.
    const std::vector<TransactionJournal::Item> items = {
        {roundabout(vst3), next(vst3), roundabout(vst3.parent_path() / ".hvx-rollback-test"), {}},
        {roundabout(clap), std::nullopt, roundabout(clap.parent_path() / ".hvx-rollback-test"), {}}};
    {
        auto transaction =
            TransactionJournal::begin(live / "Support" / "x" / ".." / ".", "plugin-install", items,
                                      {{roundabout(live / "Plugins" / "VST3" / "note"), "new"}});
        transaction.swapIn(0);
        transaction.swapIn(1);
        // The process ends here, as a crash would end it.
    }
    // Both swaps happened, which is why the CLAP bundle is gone before recovery.
    EXPECT_FALSE(fs::exists(clap));
    EXPECT_TRUE(installer()->recoverInterruptedWork());
    // Recovery must undo both swaps, even though every path in the journal was written through the
    // alias and dots.
    EXPECT_EQ(treeSnapshot(live / "Plugins"), oldPlugins);
    EXPECT_EQ(hiddenItems(live), std::vector<std::string>{});
    EXPECT_TRUE(journalsSettled());
}

}  // namespace
}  // namespace halvex
