/*
 * Exercises the plugin installer end to end: releases are built, sealed and packed by a
 * ReleaseBuilder, published to the fixture's local service, then downloaded and installed into
 * folders under the test directory. The fixture signs in and builds an installer whose
 * running-audio-application list comes from the hostsAt callback (counted in hostQueries) and
 * whose elevation runner fails any test that reaches it. Most tests snapshot the plugin folders
 * before a failure and compare afterwards, proving that tampered bundles, damaged archives, a
 * size-limited helper process, a failure after the swap, running hosts or a held update lock leave
 * them unchanged. Others stage pending updates while hosts run and finish them later.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "core/foundation/halvex_error.h"
#include "core/install/plugin_installer.h"
#include "core/install/update_lock.h"
#include "core/service/api_client.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace halvex {
namespace {

using Result = PluginInstaller::InstallResult;

// Settings for one test release; the defaults give a stable 1.0.0 release with VST3, Audio Unit
// and CLAP bundles that requires hub 1.0.5.
struct ReleaseOptions {
    std::string version = "1.0.0";
    bool vst3 = true;
    bool audioUnit = true;
    bool clap = true;
    std::string channel = "stable";
    std::string minimumHubVersion = "1.0.5";
    // Empty by default; only the beta release sets an audience.
    std::optional<std::string> audience{};
    // Runs on the sealed bundles before they are packed (to make damaged releases).
    std::function<void(const std::filesystem::path& source)> tamper{};
};

using test::errorText;

class InstallPipelineTest : public test::ServiceFixture {
  protected:
    // Signing in comes first because installs without a sign-in fail at once. The legacy VST3
    // folder is set after the standard layout so that pluginFolders can snapshot it too.
    InstallPipelineTest() {
        signIn();
        folders = PluginInstaller::Folders::standard(folder / "Support", folder / "Plugins" / "VST3");
        folders.legacyVST3Directory = folder / "Legacy";
        makeInstaller();
    }

    // Rebuilds the installer from the current folders, so tests that change folders call it again.
    // The host callback increments hostQueries before consulting hostsAt, so queries are numbered
    // from 1 and a test can make hosts appear from the nth check; a null hostsAt means no running
    // hosts.
    void makeInstaller() {
        installer =
            std::make_unique<PluginInstaller>(test::trustingConfiguration(service.baseURL()), folders);
        installer->setAudioApplications([this] {
            ++hostQueries;
            return hostsAt ? hostsAt(hostQueries) : std::vector<std::string>{};
        });
        // Any elevation request fails the test and returns status 126, because only the
        // managed-directory tests expect a prompt and they install their own runner.
        installer->setElevationRunner([](const std::filesystem::path&) -> ElevationResult {
            ADD_FAILURE() << "no prompt was expected";
            return {126, ""};
        });
    }

    // The builder packs the release and publishes its archive to the service; the name is "Aurora
    // " plus the version, which finishPendingUpdates later reports, e.g. "Aurora 1.1.0".
    maker::PackagedRelease package(const ReleaseOptions& options) {
        return builder.plugin({.version = options.version,
                               .name = "Aurora " + options.version,
                               .channel = options.channel,
                               .audience = options.audience,
                               .minimumHubVersion = options.minimumHubVersion,
                               .vst3 = options.vst3,
                               .audioUnit = options.audioUnit,
                               .clap = options.clap,
                               .tamper = options.tamper});
    }
    // Turns the packaged form into the Release record a client would receive from the service.
    Release makeRelease(const ReleaseOptions& options) { return test::releaseOf(package(options)); }

    // The fourth argument is always false here; with prepareWhileDAWRunning true, an install that
    // finds running hosts is staged as pending instead of refused.
    Result install(const Release& release, bool prepareWhileDAWRunning = false) {
        return installer->downloadAndInstall(release, client(), verifier, false, prepareWhileDAWRunning);
    }

    // Snapshot of every file under the plugin root and the legacy VST3 folder, keyed by path; two
    // equal snapshots are how the tests show that a failure changed no bundle.
    std::map<std::string, std::string> pluginFolders() const {
        return test::treeSnapshot({folder / "Plugins", folders.legacyVST3Directory});
    }

    // Where a downloaded archive is kept between attempts, named from the release ID plus
    // ".zip.partial"; tests use its presence to tell whether the archive was kept for a retry or
    // discarded.
    std::filesystem::path partial(const Release& release) const {
        return folders.applicationSupport / "Downloads" / (release.releaseID + ".zip.partial");
    }

    // A missing staging folder counts as empty, so the check holds whether or not the install got
    // far enough to create one.
    bool stagingEmpty() const {
        const auto staging = folders.applicationSupport / "Staging";
        return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging);
    }

    PluginInstaller::Folders folders;
    std::unique_ptr<PluginInstaller> installer;
    // Paired with the trusting configuration in makeInstaller so that signatures made with the
    // test trust set are accepted.
    SignedMetadataVerifier verifier = test::trustingVerifier();
    // Given the 1-based query number, returns the host names to report; tests reassign it between
    // calls to simulate hosts starting and quitting.
    std::function<std::vector<std::string>(int query)> hostsAt;
    int hostQueries = 0;
    // Each archive the builder packs is added to the fixture's service so that downloads by the
    // release URL find it.
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

// The first install replaces nothing, so no Rollback folder appears. The update then archives each
// of the three previous bundles under Rollback by bundle identifier, writes a receipt decodable as
// a Release, keeps InstalledReleases at mode 0700 and leaves no ".hvx-" names in the plugin
// folders.
TEST_F(InstallPipelineTest, FirstInstallThenUpdateOfAThreeFormatRelease) {
    const auto first = makeRelease({.version = "1.0.0"});
    EXPECT_EQ(install(first), Result::installed());
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.0.0");
    EXPECT_TRUE(installer->isComplete(first));
    EXPECT_EQ(installer->installedChannel("com.halvex.aurora", verifier), "stable");
    EXPECT_TRUE(std::filesystem::exists(folder / "Plugins" / "VST3" / "Aurora.vst3"));
    EXPECT_TRUE(std::filesystem::exists(folder / "Plugins" / "Components" / "Aurora.component"));
    EXPECT_TRUE(std::filesystem::exists(folder / "Plugins" / "CLAP" / "Aurora.clap"));
    EXPECT_FALSE(std::filesystem::exists(partial(first)));
    EXPECT_FALSE(std::filesystem::exists(folders.applicationSupport / "Rollback")) << "nothing was replaced";
    EXPECT_TRUE(stagingEmpty());

    const auto second = makeRelease({.version = "1.1.0"});
    // Checked before installing: an installed 1.0.0 does not make the 1.1.0 release complete.
    EXPECT_FALSE(installer->isComplete(second));
    EXPECT_EQ(install(second), Result::installed());
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.1.0");
    for (const char* id : {"com.halvex.aurora", "com.halvex.aurora.au", "com.halvex.aurora.clap"}) {
        EXPECT_TRUE(
            std::filesystem::exists(folders.applicationSupport / "Rollback" / (std::string(id) + ".zip")))
            << id;
    }
    // The receipt is read with a 1 MiB cap (1 << 20).
    const auto receipt =
        json::decodeRecord<Release>(platform::readFile(installer->receiptURL("com.halvex.aurora"), 1 << 20));
    EXPECT_EQ(receipt.version, "1.1.0");
    EXPECT_EQ(std::filesystem::status(folders.applicationSupport / "InstalledReleases").permissions(),
              std::filesystem::perms(0700));
    for (const auto& [path, digest] : pluginFolders()) {
        EXPECT_EQ(std::filesystem::path(path).filename().string().find(".hvx-"), std::string::npos) << path;
    }
    EXPECT_TRUE(stagingEmpty());
}

// A release may carry only some formats: a VST3-only install creates no CLAP folder, and a later
// CLAP-only beta becomes the installed version and records the beta channel.
TEST_F(InstallPipelineTest, VST3OnlyAndClapOnlyBetaReleases) {
    const auto vst3Only = makeRelease({.audioUnit = false, .clap = false});
    EXPECT_EQ(install(vst3Only), Result::installed());
    EXPECT_TRUE(installer->isComplete(vst3Only));
    EXPECT_FALSE(std::filesystem::exists(folder / "Plugins" / "CLAP"));

    const auto clapOnly = makeRelease({.version = "1.1.0-beta.1",
                                       .vst3 = false,
                                       .audioUnit = false,
                                       .channel = "beta",
                                       .audience = "internal"});
    EXPECT_EQ(install(clapOnly), Result::installed());
    EXPECT_TRUE(installer->isComplete(clapOnly));
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.1.0-beta.1");
    EXPECT_EQ(installer->installedChannel("com.halvex.aurora", verifier), "beta");
}

// A release's VST3 bundle swapped for another sealed one before packing.
std::function<void(const std::filesystem::path&)> replaceVST3(test::BundleSpec spec) {
    // Captures spec by value so the hook outlives the caller's argument; the old bundle is removed
    // first so the new sealed bundle is not merged into it.
    return [spec](const std::filesystem::path& source) {
        std::filesystem::remove_all(source / "Aurora.vst3");
        test::writeSealedBundle(source, "Aurora.vst3", spec);
    };
}

// Each table row damages one thing before packing and names the exact error text. Every row must
// leave the plugin folders equal to the 1.0.0 snapshot and staging empty, and the partial download
// is kept because the archive still matched its signed checksum.
TEST_F(InstallPipelineTest, DamagedReleasesNeverChangeThePluginFolders) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();

    // Overwrites the byte at offset 40 with 'Z'; opening for both input and output does not
    // truncate, so the file keeps its length and only a signature or checksum check reveals the
    // change.
    const auto flipByte = [](const std::filesystem::path& file) {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(40);
        stream.put('Z');
    };
    const std::vector<std::pair<ReleaseOptions, std::string>> table = {
        {{.version = "1.1.0",
          .tamper = [&](const auto& s) { flipByte(s / "Aurora.vst3/Contents/MacOS/Aurora"); }},
         "The plugin is not signed by HALVEX."},
        {{.version = "1.1.0",
          .tamper =
              [&](const auto& s) {
                  // Damages the executable of a bundle nested inside the CLAP bundle, so nested
                  // content must be checked as well.
                  flipByte(s / "Aurora.clap/Contents/Resources/plugin.bundle/Contents/MacOS/Aurora");
              }},
         "The plugin is not signed by HALVEX."},
        {{.version = "1.1.0",
          .tamper = [](const auto& s) { std::filesystem::remove_all(s / "Aurora.component"); }},
         "The Audio Unit format does not match the signed release."},
        {{.version = "1.1.0",
          .tamper =
              [](const auto& s) {
                  // An extra bundle inside the VST3 format makes that format's contents differ
                  // from what was signed.
                  std::filesystem::copy(s / "Aurora.vst3", s / "Extra.vst3",
                                        std::filesystem::copy_options::recursive);
              }},
         "The VST3 format does not match the signed release."},
        {{.version = "1.1.0",
          .tamper = replaceVST3({.identifier = "com.halvex.aurora",
                                 .version = "1.0.9",
                                 .executable = "Aurora",
                                 .payload = "engine 1.1.0"})},
         "The plugin identity or version does not match this release."},
        {{.version = "1.1.0",
          .tamper = replaceVST3({.identifier = "com.halvex.aurora",
                                 .version = "1.1.0",
                                 .executable = "Aurora",
                                 .cpuTypes = {maker::cpuTypeX86_64},
                                 .payload = "engine 1.1.0"})},
         "The bundle executable is missing the required arm64 architecture."},
    };
    // Each row builds a fresh 1.1.0 release, so one row's damage cannot carry over into the next.
    for (const auto& [options, message] : table) {
        const auto release = makeRelease(options);
        EXPECT_EQ(errorText([&] { install(release); }), message);
        EXPECT_EQ(pluginFolders(), before) << message;
        EXPECT_TRUE(stagingEmpty());
        EXPECT_TRUE(std::filesystem::exists(partial(release))) << "the archive stays for the next attempt";
    }

    // The served archive changes after signing: the digest no longer matches and the archive goes.
    const auto served = package({.version = "1.2.0"});
    // The release record is taken before the archive is damaged, so its checksum describes the
    // original bytes; this failure discards the partial download instead of keeping it.
    auto release = test::releaseOf(served);
    flipByte(served.archive);
    EXPECT_EQ(errorText([&] { install(release); }),
              "The downloaded update did not match its signed checksum.");
    EXPECT_FALSE(std::filesystem::exists(partial(release)));
    // Another release's archive under this release's URL: its size already gives it away in the download.
    auto other = makeRelease({.version = "1.3.0", .audioUnit = false});
    // Only the URL is swapped; the record keeps 1.3.0's own expectations, and the failure is the
    // generic invalid-response text rather than the checksum message.
    other.downloadURL = release.downloadURL;
    EXPECT_EQ(errorText([&] { install(other); }), "The server returned an invalid response.");
    EXPECT_EQ(pluginFolders(), before);
}

// Each case rewrites bytes of a packed archive. When signedAsChanged is set, both records get the
// new SHA-256 and a freshly signed manifest, so the damage passes the checksum and must be caught
// while expanding. An empty message means the expected text is whatever expandArchive reports for
// that archive.
TEST_F(InstallPipelineTest, ArchivesDamagedWhereOnlyTheirEndShowsItLeaveNothingBehind) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();
    using Change = std::function<void(std::string&)>;
    // first edits the earliest match and last the latest; both need the pattern to occur, because
    // a not-found position makes std::string::replace throw.
    const auto first = [](std::string from, std::string to) -> Change {
        return [=](std::string& bytes) { bytes.replace(bytes.find(from), from.size(), to); };
    };
    const auto last = [](std::string from, std::string to) -> Change {
        return [=](std::string& bytes) { bytes.replace(bytes.rfind(from), from.size(), to); };
    };
    const std::string disagreement =
        "Update tool failed: The archive's central directory does not match its entries.";
    // signedAsChanged says whether the checksum and manifest signature are recomputed over the
    // edited bytes.
    struct Case {
        const char* name;
        Change change;
        bool signedAsChanged;
        std::string message;  // empty: what expanding the complete archive says
    };
    const std::vector<Case> table = {
        {"a damaged end the signature does not cover", last("PK\x05\x06", "PK\x05\x07"), false,
         "The downloaded update did not match its signed checksum."},
        {"a signed archive whose central directory is damaged", first("PK\x01\x02", "PK\x01\x09"), true, ""},
        {"a central directory naming a file no entry has", last("Contents/Info.plist", "Contents/Info.plisT"),
         true, disagreement},
        {"an entry whose header names a file the central directory does not",
         first("Contents/Info.plist", "Contents/Info.plisT"), true, disagreement},
    };
    for (const auto& [name, change, signedAsChanged, message] : table) {
        auto packaged = package({.version = "1.1.0"});
        // Reads at most 256 MiB (1 << 28); the edited bytes are written back with mode 0644.
        auto bytes = platform::readFile(packaged.archive, 1 << 28);
        change(bytes);
        platform::writeFileAtomically(packaged.archive, bytes, 0644);
        // Both records carry the checksum, and the release embeds the manifest as a token signed
        // with the test service key, so the token must be signed again after the manifest changes.
        if (signedAsChanged) {
            for (auto* record : {&packaged.manifest, &packaged.release}) {
                (*record)["sha256"] = platform::sha256Hex(bytes);
            }
            packaged.release["manifest"] =
                maker::signToken(packaged.manifest.dump(), test::trust().service.privatePEM);
        }
        const auto scratch = folder / "Scratch";
        std::filesystem::create_directories(scratch);
        // For an empty message the expectation comes from the installer's own expansion of the
        // damaged archive, so the test follows its wording. The scratch folder is removed
        // afterwards so that cases do not share it.
        const auto expected =
            message.empty() ? errorText([&] { PluginInstaller::expandArchive(packaged.archive, scratch); })
                            : message;
        std::filesystem::remove_all(scratch);
        // Damage covered by a new signature must surface as an expansion tool failure; unsigned
        // damage may fail earlier, as the first case does at the checksum.
        EXPECT_TRUE(expected.starts_with("Update tool failed: ") || !signedAsChanged)
            << name << ": " << expected;

        EXPECT_EQ(errorText([&] { install(test::releaseOf(packaged)); }), expected) << name;
        EXPECT_EQ(pluginFolders(), before) << name;
        EXPECT_TRUE(stagingEmpty()) << name;
        // For the damaged central directory, the log must also show the second expansion from the
        // complete archive together with its reason.
        if (message.empty()) {
            EXPECT_NE(platform::readFile(installer->logURL(), 1 << 20)
                          .find(": expanded again from the complete archive: The archive's central directory "
                                "is damaged."),
                      std::string::npos)
                << name;
        }
    }
}

// Signing out after the release is built makes the install fail with the sign-in message, leaving
// no staging and no installed version.
TEST_F(InstallPipelineTest, WithoutASignInTheInstallationEndsAtOnceWithNothingBehind) {
    const auto release = makeRelease({.version = "1.0.0"});
    client().signOut();
    EXPECT_EQ(errorText([&] { install(release); }), "Sign in to HALVEX HUB first.");
    EXPECT_TRUE(stagingEmpty());
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), std::nullopt);
}

TEST_F(InstallPipelineTest, AFullDiskLeavesEverythingAsItWas) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    // Both bundles get 256 KiB of extra content and are sealed again with the test leaf identity
    // after their old signatures are removed, so they stay validly signed but outgrow the helper's
    // 128 KiB file limit.
    const auto update = makeRelease(
        {.version = "1.1.0", .tamper = [](const auto& source) {
             // Sealed content large enough to hit the file-size limit below.
             for (const char* bundle : {"Aurora.vst3", "Aurora.clap"}) {
                 std::ofstream(source / bundle / "Contents" / "Resources.bin")
                     << std::string(256 * 1024, 'r');
             }
             for (const char* bundle : {"Aurora.vst3", "Aurora.clap"}) {
                 std::filesystem::remove_all(source / bundle / "Contents" / "_CodeSignature");
             }
             maker::sealBundle(source / "Aurora.vst3", "com.halvex.aurora", test::trust().leaf);
             maker::sealBundle(source / "Aurora.clap", "com.halvex.aurora.clap", test::trust().leaf);
         }});
    const auto archive = folder / "update.zip";
    // The archive is downloaded here, in the test process, so the helper's size limit applies only
    // to the install.
    client().download(update, archive);
    const auto before = pluginFolders();
    // The install runs in a helper process whose files may not grow past 128 KiB, as on a nearly full disk.
    maker::writeTrustSet(test::trust(), folder / "Trust");
    platform::writeFileAtomically(folder / "update.json", update.encode().dump(), 0600);
    const auto result = test::runProcess(
        {HALVEX_TEST_HELPER, "install", std::to_string(128 * 1024), (folder / "Trust").string(),
         service.baseURL(), folders.applicationSupport.string(), folders.pluginDirectory.string(),
         folders.legacyVST3Directory.string(), (folder / "update.json").string(), archive.string()});
    // The helper's output streams are printed if the exit status is not the expected 3.
    EXPECT_EQ(result.exitStatus, 3) << result.standardOutput << result.standardError;
    EXPECT_EQ(pluginFolders(), before);
    EXPECT_TRUE(stagingEmpty());
    // Retrying in-process without the limit succeeds, so the failed attempt left nothing that
    // blocks the same release.
    EXPECT_EQ(install(update), Result::installed()) << "the same release installs once there is room";
}

TEST_F(InstallPipelineTest, AFailureAfterTheSwapRestoresEveryBundle) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();
    // A folder where the receipt belongs makes the last validation fail after all three swaps.
    std::filesystem::remove(installer->receiptURL("com.halvex.aurora"));
    std::filesystem::create_directories(installer->receiptURL("com.halvex.aurora") / "blocker");
    const auto update = makeRelease({.version = "1.1.0"});
    EXPECT_THROW(install(update), std::system_error);
    EXPECT_EQ(pluginFolders(), before);
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.0.0");
    EXPECT_TRUE(stagingEmpty());
}

// With two hosts always running, a plain install is refused with the host list and keeps the
// partial download. With staging allowed it returns pendingRestart, saves the archive and release
// record in the pending directory, and pendingVersions reports it by product ID while the plugins
// stay unchanged.
TEST_F(InstallPipelineTest, RunningHostsRefuseOrKeepAPendingUpdate) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();
    hostsAt = [](int) { return std::vector<std::string>{"Bitwig Studio", "REAPER"}; };

    const auto update = makeRelease({.version = "1.1.0"});
    EXPECT_EQ(errorText([&] { install(update); }),
              "Close these audio applications before installing: Bitwig Studio, REAPER.");
    EXPECT_TRUE(std::filesystem::exists(partial(update)));

    EXPECT_EQ(install(update, true), Result::pendingRestart({"Bitwig Studio", "REAPER"}));
    const auto pending = installer->pendingDirectory(update);
    EXPECT_TRUE(std::filesystem::exists(pending / "update.zip"));
    EXPECT_TRUE(std::filesystem::exists(pending / "release.json"));
    EXPECT_TRUE(std::filesystem::exists(partial(update)));
    EXPECT_EQ(installer->pendingVersions(verifier),
              (std::map<std::string, std::string>{{"prod_aurora", "1.1.0"}}));
    EXPECT_EQ(pluginFolders(), before);

    // A bad archive is refused even though it would only have been kept.
    const auto damaged = makeRelease({.version = "1.2.0", .tamper = [](const auto& s) {
                                          std::ofstream(s / "Aurora.vst3" / "extra") << "x";
                                      }});
    // Even with staging allowed, the damaged bundle is rejected with the same signature error as a
    // direct install.
    EXPECT_EQ(errorText([&] { install(damaged, true); }), "The plugin is not signed by HALVEX.");

    // Nothing is finished while the hosts run; once they quit the update goes in.
    EXPECT_TRUE(installer->finishPendingUpdates(verifier, "1.0.5").empty());
    hostsAt = nullptr;
    EXPECT_EQ(installer->finishPendingUpdates(verifier, "1.0.5"), std::vector<std::string>{"Aurora 1.1.0"});
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.1.0");
    EXPECT_FALSE(std::filesystem::exists(pending));
}

TEST_F(InstallPipelineTest, AHostAppearingBeforeTheSwapKeepsTheFoldersUnchanged) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();
    // Resetting the counter makes query numbers start at 1 for this install alone, not after the
    // 1.0.0 install's queries.
    hostQueries = 0;
    hostsAt = [](int query) {
        // Queries 1 and 2 see no host and query 3 sees one; the pendingRestart result and
        // unchanged folders show that the third check happens before any bundle moves.
        return query >= 3 ? std::vector<std::string>{"REAPER"} : std::vector<std::string>{};
    };
    const auto update = makeRelease({.version = "1.1.0"});
    EXPECT_EQ(install(update, true), Result::pendingRestart({"REAPER"}));
    EXPECT_EQ(pluginFolders(), before);
    // The rollback archive changes only with a swap.
    EXPECT_FALSE(std::filesystem::exists(folders.applicationSupport / "Rollback" / "com.halvex.aurora.zip"));
}

TEST_F(InstallPipelineTest, AHostAppearingWithoutStagingAllowedKeepsNoPendingUpdate) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto before = pluginFolders();
    // No host at the first check, one at every check after it. Without staging allowed there is no
    // pending decision, so the second check is the last one before the swap.
    hostQueries = 0;
    hostsAt = [](int query) {
        return query >= 2 ? std::vector<std::string>{"REAPER"} : std::vector<std::string>{};
    };
    const auto update = makeRelease({.version = "1.1.0"});
    EXPECT_EQ(errorText([&] { install(update); }),
              "Close these audio applications before installing: REAPER.");
    // A refusal at the last check without staging allowed leaves no pending folder behind.
    EXPECT_FALSE(std::filesystem::exists(installer->pendingDirectory(update)));
    EXPECT_EQ(pluginFolders(), before);
}

TEST_F(InstallPipelineTest, AnUnreadablePendingRecordIsReportedAndTheOthersStillFinish) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    hostsAt = [](int) { return std::vector<std::string>{"REAPER"}; };
    const auto update = makeRelease({.version = "1.1.0"});
    // Only the kind is compared because the host list is not under test here.
    EXPECT_EQ(install(update, true).kind, Result::Kind::pendingRestart);
    hostsAt = nullptr;
    // Listed before the good one.
    const auto broken = folders.applicationSupport / "PendingUpdates" / "0000";
    std::filesystem::create_directories(broken);
    // The record is not valid JSON; pendingVersions skips it, and finishPendingUpdates passes its
    // path and error to the callback, still finishes the good update and leaves the broken folder
    // in place.
    std::ofstream(broken / "release.json") << "{broken";

    EXPECT_EQ(installer->pendingVersions(verifier),
              (std::map<std::string, std::string>{{"prod_aurora", "1.1.0"}}));
    std::vector<std::filesystem::path> reported;
    EXPECT_EQ(installer->finishPendingUpdates(verifier, "1.0.5",
                                              [&](const std::filesystem::path& entry, const std::exception&) {
                                                  reported.push_back(entry);
                                              }),
              std::vector<std::string>{"Aurora 1.1.0"});
    EXPECT_EQ(reported, std::vector<std::filesystem::path>{broken});
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.1.0");
    EXPECT_TRUE(std::filesystem::exists(broken)) << "an unreadable record is left as it is";
}

TEST_F(InstallPipelineTest, TheAdministratorPromptMayBeReplacedWhileAnInstallationUsesIt) {
    // A managed system directory sends installs through the elevation runner; the other thread
    // keeps swapping in a runner that returns 126 until the jthread's destructor requests stop and
    // joins it.
    folders.usesManagedSystemDirectory = true;
    folders.pluginDirectory = folder / "Plugins" / "Shared" / "Halvex";
    makeInstaller();
    const auto release = makeRelease({.version = "1.0.0"});
    const auto archive = folder / "release.zip";
    client().download(release, archive);
    std::jthread replacing([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            installer->setElevationRunner([](const std::filesystem::path&) {
                return ElevationResult{126, ""};
            });
        }
    });
    // Each of three direct installs from the downloaded archive runs while the runner is being
    // replaced, and each must still end with the cancellation message.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto text = errorText([&] { installer->install(release, archive, verifier, true, false); });
        EXPECT_TRUE(text.ends_with("Administrator authorization was cancelled.")) << text;
    }
}

// Pending updates that need a newer hub are kept, while those already applied or older than the
// installed version are dropped without installing.
TEST_F(InstallPipelineTest, FinishingSkipsObsoleteAppliedAndTooNewUpdates) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    hostsAt = [](int) { return std::vector<std::string>{"REAPER"}; };
    const auto needsNewerHub = makeRelease({.version = "1.1.0", .minimumHubVersion = "2.0.0"});
    EXPECT_EQ(install(needsNewerHub, true).kind, Result::Kind::pendingRestart);
    hostsAt = nullptr;
    // Hub 1.9.0 is below the 2.0.0 minimum, so nothing is finished and the pending folder stays.
    EXPECT_TRUE(installer->finishPendingUpdates(verifier, "1.9.0").empty());
    EXPECT_TRUE(std::filesystem::exists(installer->pendingDirectory(needsNewerHub)))
        << "waits for a newer hub";

    // Applied meanwhile: the same release was installed directly, which also removes the pending update.
    EXPECT_EQ(install(needsNewerHub), Result::installed());
    EXPECT_FALSE(std::filesystem::exists(installer->pendingDirectory(needsNewerHub)));

    // Staged over 1.1.0; then 1.3.0 was installed directly: the staged 1.2.0 is obsolete.
    hostsAt = [](int) { return std::vector<std::string>{"REAPER"}; };
    const auto staged = makeRelease({.version = "1.2.0"});
    EXPECT_EQ(install(staged, true).kind, Result::Kind::pendingRestart);
    hostsAt = nullptr;
    const auto pendingFolder = installer->pendingDirectory(staged);
    // The pending folder is copied aside and put back after the direct 1.3.0 install, so a pending
    // 1.2.0 exists beside an installed 1.3.0 whatever that install did to it.
    const auto keep = folder / "kept-pending";
    std::filesystem::copy(pendingFolder, keep, std::filesystem::copy_options::recursive);
    EXPECT_EQ(install(makeRelease({.version = "1.3.0"})), Result::installed());
    std::filesystem::copy(keep, pendingFolder, std::filesystem::copy_options::recursive);
    EXPECT_TRUE(installer->finishPendingUpdates(verifier, "1.0.5").empty());
    EXPECT_FALSE(std::filesystem::exists(pendingFolder));
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.3.0");

    // An update already in place is dropped without installing.
    hostsAt = [](int) { return std::vector<std::string>{"REAPER"}; };
    const auto current = makeRelease({.version = "1.4.0"});
    EXPECT_EQ(install(current, true).kind, Result::Kind::pendingRestart);
    hostsAt = nullptr;
    // A copy of the 1.4.0 pending folder is kept under keep/again and restored after it was
    // finished, so the second finish meets an update that is already installed.
    std::filesystem::copy(installer->pendingDirectory(current), keep / "again",
                          std::filesystem::copy_options::recursive);
    EXPECT_EQ(installer->finishPendingUpdates(verifier, "1.0.5"), std::vector<std::string>{"Aurora 1.4.0"});
    std::filesystem::copy(keep / "again", installer->pendingDirectory(current),
                          std::filesystem::copy_options::recursive);
    EXPECT_TRUE(installer->finishPendingUpdates(verifier, "1.0.5").empty());
    EXPECT_FALSE(std::filesystem::exists(installer->pendingDirectory(current)));

    // A pending folder that is not at its product's hash is refused.
    std::filesystem::copy(keep, folders.applicationSupport / "PendingUpdates" / "elsewhere",
                          std::filesystem::copy_options::recursive);
    std::string reason;
    EXPECT_TRUE(installer
                    ->pendingUpdates(verifier,
                                     [&](const auto&, const std::exception& error) { reason = error.what(); })
                    .empty());
    EXPECT_EQ(reason, "Invalid pending plugin update.");
}

// A legacy 0.9.0 VST3 with the same identifier survives a failed install (this release lacks its
// CLAP bundle). After a successful first install it is archived under Rollback and removed, and
// the new VST3 lands in the managed directory.
TEST_F(InstallPipelineTest, ALegacyCopyIsArchivedLeftDuringTheSwapAndRemovedAfterSuccess) {
    folders.usesManagedSystemDirectory = true;
    folders.pluginDirectory = folder / "Plugins" / "Shared" / "Halvex";
    std::filesystem::create_directories(folders.pluginDirectory);
    makeInstaller();
    test::writeSealedBundle(folders.legacyVST3Directory, "Aurora Old.vst3",
                            {.identifier = "com.halvex.aurora", .version = "0.9.0", .executable = "Aurora"});

    // A failed installation leaves it where it is.
    const auto damaged = makeRelease({.version = "1.0.0", .tamper = [](const auto& s) {
                                          std::filesystem::remove_all(s / "Aurora.clap");
                                      }});
    // The tampered release fails as a HalvexError, unlike the system_error of the receipt failure.
    EXPECT_THROW(install(damaged), HalvexError);
    EXPECT_TRUE(std::filesystem::exists(folders.legacyVST3Directory / "Aurora Old.vst3"));

    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    EXPECT_TRUE(std::filesystem::exists(folders.applicationSupport / "Rollback" / "com.halvex.aurora.zip"));
    EXPECT_FALSE(std::filesystem::exists(folders.legacyVST3Directory / "Aurora Old.vst3"));
    EXPECT_TRUE(std::filesystem::exists(folders.pluginDirectory / "Aurora.vst3"));
}

// A child process takes the update lock and writes "locked" to a file, which waitUntil polls. A
// second install must then fail in under two seconds rather than wait, while read-only queries
// still work; once the holder is killed, the same update installs.
TEST_F(InstallPipelineTest, ASecondInstallerFailsAtOnceWhileQueriesGoOn) {
    EXPECT_EQ(install(makeRelease({.version = "1.0.0"})), Result::installed());
    const auto update = makeRelease({.version = "1.1.0"});
    const auto said = folder / "holder.out";
    test::ChildProcess holder({HALVEX_TEST_HELPER, "hold-update-lock", folders.applicationSupport.string()},
                              {}, std::nullopt, said.string());
    ASSERT_TRUE(test::waitUntil([&] {
        std::ifstream output(said);
        std::string line;
        return std::getline(output, line) && line == "locked";
    }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorText([&] { install(update); }), "Another HALVEX update is already running.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(installer->installedVersion("com.halvex.aurora"), "1.0.0");
    EXPECT_TRUE(installer->isComplete(makeRelease({.version = "1.0.0"})));
    EXPECT_NO_THROW(installer->pendingVersions(verifier));
    holder.stop(SIGKILL);
    EXPECT_EQ(install(update), Result::installed());
}

}  // namespace
}  // namespace halvex
