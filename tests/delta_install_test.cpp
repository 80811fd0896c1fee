/*
 * Tests the installer's delta path end to end against the fixture's service. Each test installs
 * Aurora 1.0.0 into its own Place, then serves 1.1.0 with a delta. It checks which files were
 * requested, what delivery the installer records, and that the installed tree ends up equal to
 * what 1.1.0's full archive installs. Fault cases must fall back to the full archive, and the
 * installed bundles must not change before the installing step. A release whose full archive is
 * also refused leaves them as they were.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/foundation/halvex_error.h"
#include "core/install/plugin_installer.h"
#include "platform/file_io.h"
#include "tests/support/crafted_delta.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"

namespace halvex {
namespace {

namespace fs = std::filesystem;
using Result = PluginInstaller::InstallResult;
using Delivery = PluginInstaller::Delivery;

// XOR with 0x20 toggles one bit, so the byte at offset always changes. The second seek is needed
// before switching from reading to writing.
void flipByte(const fs::path& file, std::streamoff offset) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(offset);
    const char byte = static_cast<char>(stream.get() ^ 0x20);
    stream.seekp(offset);
    stream.put(byte);
}

std::uintmax_t fileSize(const fs::path& file) {
    return fs::file_size(file);
}

// Aurora 1.0.0 installed from its full archive; 1.1.0 served with the archive and, per test, deltas.
class DeltaInstallTest : public test::ServiceFixture {
  protected:
    // Members such as a and b are built before this body runs, so b is already served when the
    // reference installs it.
    DeltaInstallTest() {
        signIn();
        // What 1.1.0's full archive installs, for comparing what a delta builds with it.
        Place reference(folder / "Reference");
        EXPECT_EQ(reference.install(test::releaseOf(b), client(), verifier), Result::installed());
        newPlugins = test::treeSnapshot(reference.plugins());
    }

    // One installation's folders and installer, with Aurora 1.0.0 installed.
    struct Place {
        explicit Place(const fs::path& root) : root(root) {
            // All folders sit under root, including the legacy VST3 one, so one place never
            // touches another's files.
            auto folders = PluginInstaller::Folders::standard(root / "Support", root / "Plugins" / "VST3");
            folders.legacyVST3Directory = root / "Legacy";
            installer = std::make_unique<PluginInstaller>(test::trustingConfiguration(), folders);
            // Reports no running audio applications, so installs need not wait for a host to quit.
            installer->setAudioApplications([] { return std::vector<std::string>{}; });
        }
        fs::path plugins() const { return root / "Plugins"; }
        Result install(const Release& release, const APIClient& client,
                       const SignedMetadataVerifier& verifier,
                       const PluginInstaller::ProgressHandler& progress = {}) {
            return installer->downloadAndInstall(release, client, verifier, false, false, {}, progress);
        }
        std::string log() const {
            // Reads at most 1 MiB of the log. If the log file does not exist, the result is empty.
            return fs::exists(installer->logURL()) ? platform::readFile(installer->logURL(), 1 << 20) : "";
        }
        fs::path root;
        std::unique_ptr<PluginInstaller> installer;
    };

    std::unique_ptr<Place> placeWithOldRelease(const std::string& name) {
        auto place = std::make_unique<Place>(folder / name);
        EXPECT_EQ(place->install(test::releaseOf(a), client(), verifier), Result::installed());
        return place;
    }

    // Everything before "/files/" is dropped, leaving the path under which the service counts
    // requests.
    std::string pathOf(const maker::PackagedRelease& release) const {
        const auto url = release.release.at("download_url").get<std::string>();
        return url.substr(url.find("/files/"));
    }
    std::size_t requestsFor(const std::string& path) const { return service.requestsTo(path).size(); }
    // A delta's url is relative to its archive's folder. For example, "/files/r/b.zip" with url
    // "deltas/d.hvxdelta" gives "/files/r/deltas/d.hvxdelta".
    std::string deltaPath(const maker::PackagedRelease& to, const maker::DeltaRecord& delta) const {
        const auto archive = pathOf(to);
        return archive.substr(0, archive.rfind('/') + 1) + delta.url;
    }

    SignedMetadataVerifier verifier = test::trustingVerifier();
    // The builder writes each file under Releases and registers it with the service, so it can be
    // downloaded.
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& file) {
                                     return service.addFileFromDisk(path, file);
                                 }};
    // Declared after verifier and builder, so both exist when these initializers run; a and b
    // differ only in version.
    maker::PackagedRelease a = builder.plugin({.version = "1.0.0", .name = "Aurora"});
    maker::PackagedRelease b = builder.plugin({.version = "1.1.0", .name = "Aurora"});
    std::map<std::string, std::string> newPlugins;
};

TEST_F(DeltaInstallTest, AnUpdateFromTheInstalledVersionDownloadsOnlyItsDelta) {
    auto place = placeWithOldRelease("Live");
    const auto delta = builder.delta(a, b);
    const auto release = test::releaseOf(test::withDeltas(b, {delta}));
    // The fixture's reference install already fetched b's archive once, so counts are compared
    // with this starting value rather than with zero.
    const auto archiveRequests = requestsFor(pathOf(b));
    std::vector<PluginInstaller::Progress> steps;
    EXPECT_EQ(place->install(release, client(), verifier, [&](const auto& step) { steps.push_back(step); }),
              Result::installed());

    EXPECT_EQ(test::treeSnapshot(place->plugins()), newPlugins);
    EXPECT_EQ(requestsFor(deltaPath(b, delta)), 1u);
    EXPECT_EQ(requestsFor(pathOf(b)), archiveRequests) << "the full archive was downloaded";
    // Records that a delta was used, with the delta's size and the full release's size.
    EXPECT_EQ(place->installer->lastDelivery("com.halvex.aurora"),
              (Delivery{true, delta.sizeBytes, release.sizeBytes}))
        << place->log();
    EXPECT_EQ(place->installer->installedChannel("com.halvex.aurora", verifier), "stable");
    ASSERT_FALSE(steps.empty());
    // The first progress step's total is the delta's size, not the archive's.
    EXPECT_EQ(steps.front().bytesTotal, delta.sizeBytes) << "progress shows the bytes actually downloaded";
    EXPECT_EQ(steps.back().step, PluginInstaller::Progress::Step::installing);
    // No hidden leftovers remain, and the download and staging folders are emptied.
    EXPECT_EQ(test::hiddenItems(place->root), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(place->root / "Support" / "Downloads"));
    EXPECT_TRUE(fs::is_empty(place->root / "Support" / "Staging"));
}

TEST_F(DeltaInstallTest, AnUpdateBuiltFromADeltaWaitsForTheHostsAsTheBuiltBundles) {
    auto place = placeWithOldRelease("Live");
    std::vector<std::string> hosts = {"REAPER"};
    // hosts is captured by reference, so clearing it later changes what the installer sees as
    // running.
    place->installer->setAudioApplications([&] { return hosts; });
    const auto delta = builder.delta(a, b);
    const auto release = test::releaseOf(test::withDeltas(b, {delta}));
    const auto archiveRequests = requestsFor(pathOf(b));
    EXPECT_EQ(place->installer->downloadAndInstall(release, client(), verifier, false, true),
              Result::pendingRestart({"REAPER"}));
    // The bundles built from the delta wait in the pending folder, while 1.0.0 stays installed.
    EXPECT_TRUE(fs::is_directory(place->installer->pendingDirectory(release) / "bundles"));
    EXPECT_EQ(place->installer->installedVersion("com.halvex.aurora"), "1.0.0");

    hosts.clear();
    // With no host running, the pending update is swapped in; the call returns the names it
    // finished.
    EXPECT_EQ(place->installer->finishPendingUpdates(verifier, "9.0.0"), std::vector<std::string>{"Aurora"});
    EXPECT_EQ(test::treeSnapshot(place->plugins()), newPlugins);
    EXPECT_EQ(place->installer->lastDelivery("com.halvex.aurora"),
              (Delivery{true, delta.sizeBytes, release.sizeBytes}));
    EXPECT_EQ(requestsFor(pathOf(b)), archiveRequests);
    EXPECT_FALSE(fs::exists(place->installer->pendingDirectory(release)));
}

TEST_F(DeltaInstallTest, EveryFaultFallsBackToTheFullArchiveAndNothingChangesBeforeTheSwap) {
    // Same version as a but a different engine payload, so its manifest digest differs from a's.
    const auto other =
        builder.plugin({.version = "1.0.0", .name = "Aurora", .enginePayload = "another build"});
    // Writes a crafted delta under the two bundle folders and serves it with a record claiming a
    // as its base.
    const auto crafted = [&](const std::string& name, const std::function<void(test::CraftedDelta&)>& fill) {
        test::CraftedDelta delta;
        fill(delta.folder("Aurora.vst3").folder("Aurora.vst3/Contents"));
        const auto file = folder / "Crafted" / (name + ".hvxdelta");
        fs::create_directories(file.parent_path());
        delta.write(file);
        return builder.serveDelta(a, b, file);
    };
    const fs::path binary = "Plugins/VST3/Aurora.vst3/Contents/MacOS/Aurora";
    struct Fault {
        const char* name;
        std::function<maker::DeltaRecord()> delta;
        // Runs on the Place before its snapshot, so the user's change counts as the starting
        // state.
        std::function<void(const fs::path& root)> change = {};  // what the user did to the installed 1.0.0
        bool applies = true;                                    // whether the delta is tried at all
    };
    const std::vector<Fault> faults = {
        {"a wrong digest", [&] { return builder.delta(a, b, [](const fs::path& d) { flipByte(d, 40); }); }},
        {"truncated",
         [&] { return builder.delta(a, b, [](const fs::path& d) { fs::resize_file(d, fileSize(d) / 2); }); }},
        {"a patch against a file the user changed", [&] { return builder.delta(a, b); },
         [&](const fs::path& root) { flipByte(root / binary, 100); }},
        {"a base file the user removed", [&] { return builder.delta(a, b); },
         [&](const fs::path& root) {
             fs::remove(root / "Plugins/CLAP/Aurora.clap/Contents/MacOS/AuroraCLAP");
         }},
        {"made from another build of the installed version",
         [&] {
             // The file is built from the other build but served under a record naming a, so its
             // content cannot match the installed bundles.
             return builder.serveDelta(a, b, folder / "Releases" / "Deltas" / builder.delta(other, b).url);
         }},
        {"an index naming ..",
         [&] { return crafted("dots", [](auto& d) { d.file("Aurora.vst3/Contents/../../escape", "x"); }); }},
        {"an absolute path", [&] { return crafted("absolute", [](auto& d) { d.folder("/tmp/escape"); }); }},
        {"a link out of the bundle",
         [&] { return crafted("link", [](auto& d) { d.link("Aurora.vst3/Contents/out", "../../x"); }); }},
        {"a zstd bomb",
         [&] {
             return crafted("bomb",
                            [](auto& d) { d.file("Aurora.vst3/Contents/bomb", std::string(64 << 20, 0)); });
         }},
        {"a delta from another version",
         [&] {
             auto delta = builder.delta(a, b);
             // No delta names the installed 1.0.0, so the installer never downloads it and goes
             // straight to the archive.
             delta.fromVersion = "0.9.0";
             return delta;
         },
         {},
         false},
    };
    for (std::size_t index = 0; index < faults.size(); ++index) {
        const auto& fault = faults[index];
        SCOPED_TRACE(fault.name);
        // Each case gets a fresh Place, named by its index.
        auto place = placeWithOldRelease("Case" + std::to_string(index));
        if (fault.change) fault.change(place->root);
        const auto before = test::treeSnapshot(place->plugins());
        const auto delta = fault.delta();
        const auto release = test::releaseOf(test::withDeltas(b, {delta}));
        const auto archiveRequests = requestsFor(pathOf(b));
        const auto deltaRequests = requestsFor(deltaPath(b, delta));

        // Each time progress reports installing, the installed tree must still be exactly as
        // before: a fallback may change it only at the swap.
        const auto untilTheSwap = [&](const PluginInstaller::Progress& step) {
            if (step.step == PluginInstaller::Progress::Step::installing) {
                EXPECT_EQ(test::treeSnapshot(place->plugins()), before);
            }
        };
        EXPECT_EQ(place->install(release, client(), verifier, untilTheSwap), Result::installed());
        EXPECT_EQ(test::treeSnapshot(place->plugins()), newPlugins);
        // Exactly one more download of the full archive.
        EXPECT_EQ(requestsFor(pathOf(b)), archiveRequests + 1);
        // The delta is fetched once when it applies, and not at all otherwise.
        EXPECT_EQ(requestsFor(deltaPath(b, delta)) - deltaRequests, fault.applies ? 1u : 0u);
        EXPECT_FALSE(place->installer->lastDelivery("com.halvex.aurora")->usedDelta);
        // The log names which fallback was taken.
        EXPECT_NE(
            place->log().find(fault.applies ? "downloading the full archive instead" : "no delta applies"),
            std::string::npos)
            << place->log();
        EXPECT_EQ(test::hiddenItems(place->root), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(place->root / "Support" / "Staging"));
    }
}

TEST_F(DeltaInstallTest, AReleaseWhoseFullArchiveIsRefusedTooLeavesTheInstalledBundlesAsTheyWere) {
    auto place = placeWithOldRelease("Live");
    // The extra file is added to the clap bundle's source; the test expects this to break its
    // seal.
    const auto unsealed =
        builder.plugin({.version = "1.1.0", .name = "Aurora", .tamper = [](const fs::path& source) {
                            std::ofstream(source / "Aurora.clap" / "Contents" / "extra") << "x";
                        }});
    const auto before = test::treeSnapshot(place->plugins());
    const auto release = test::releaseOf(test::withDeltas(unsealed, {builder.delta(a, unsealed)}));
    // The delta is tried and falls back, and then the full archive is downloaded once. Its
    // rejection must surface as signatureRejected.
    try {
        place->install(release, client(), verifier);
        ADD_FAILURE() << "installed a release whose seal is broken";
    } catch (const HalvexError& error) {
        EXPECT_TRUE(error.is(HalvexError::Case::signatureRejected)) << error.what();
    }
    // Neither the refused delta nor the refused archive may change the installed bundles.
    EXPECT_EQ(test::treeSnapshot(place->plugins()), before);
    EXPECT_EQ(requestsFor(pathOf(unsealed)), 1u);
    EXPECT_NE(place->log().find("downloading the full archive instead"), std::string::npos);
}

}  // namespace
}  // namespace halvex
