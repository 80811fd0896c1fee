// Update All's batch in the installer: releases downloaded side by side from the stand-in service, paced
// per connection so that the downloads overlap, and swapped in one at a time in the order given.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/foundation/operation_cancelled.h"
#include "core/install/plugin_installer.h"
#include "core/install/update_lock.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace halvex {
namespace {

using Step = PluginInstaller::Progress::Step;

constexpr std::uint64_t bytesPerSecond = 2'000'000;

// Handed to the fixture's base constructor, so every download from the service in this file is
// paced.
tools::StandInService::Options paced() {
    tools::StandInService::Options options;
    options.downloadBytesPerSecond = bytesPerSecond;
    return options;
}

// Rounds the size down to a multiple of 8 (13 bytes gives 8, fewer than 8 gives an empty string).
// Each product's seed differs, so no two engines share bytes.
std::string randomPayload(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string payload(bytes / 8 * 8, '\0');
    for (std::size_t index = 0; index < payload.size(); index += 8) {
        const auto value = random();
        std::memcpy(payload.data() + index, &value, 8);
    }
    return payload;
}

// A result equal to installed() reads "installed" and any other result reads "staged". Without a
// result the stored error is rethrown: a cancel is caught before the general std::exception case
// and reads "cancelled", and any other error reads as its message.
std::string outcomeText(const PluginInstaller::BatchOutcome& outcome) {
    if (outcome.result)
        return outcome.result == PluginInstaller::InstallResult::installed() ? "installed" : "staged";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// What the observer saw: the order outcomes and swaps came in, and how many releases were under way at
// once (from their first report to their outcome).
struct Watch {
    // Held by both callbacks and by downloading(), since the batch reports from its download
    // threads.
    std::mutex mutex;
    std::vector<std::size_t> settled;
    // Appended on every installing report, so the expectations below also show each release
    // reported installing once.
    std::vector<std::size_t> swapped;
    // The last byte count each release reported while downloading; entries stay after the release
    // settles.
    std::map<std::size_t, std::int64_t> downloaded;
    std::set<std::size_t> underWay;
    std::size_t mostUnderWay = 0;

    // The first callback takes progress reports, the second takes outcomes and returns true for
    // every one.
    PluginInstaller::BatchObserver observer() {
        return {[this](std::size_t index, const PluginInstaller::Progress& progress) {
                    const std::lock_guard lock(mutex);
                    // A release counts as under way from its first report of any step; the set
                    // keeps it once however often it reports.
                    underWay.insert(index);
                    mostUnderWay = std::max(mostUnderWay, underWay.size());
                    if (progress.step == Step::downloading) downloaded[index] = progress.bytesDone;
                    if (progress.step == Step::installing) swapped.push_back(index);
                },
                [this](std::size_t index, const PluginInstaller::BatchOutcome&) {
                    const std::lock_guard lock(mutex);
                    // Erased before the outcome is recorded, so mostUnderWay counts only releases
                    // with no outcome yet.
                    underWay.erase(index);
                    settled.push_back(index);
                    return true;
                }};
    }
    // Counts releases that have reported more than zero downloaded bytes, including ones that have
    // since settled.
    std::size_t downloading() {
        const std::lock_guard lock(mutex);
        return std::count_if(downloaded.begin(), downloaded.end(),
                             [](const auto& entry) { return entry.second > 0; });
    }
};

class UpdateAllTest : public test::ServiceFixture {
  protected:
    // The paced service is started before anything else, and the user is signed in before any
    // release is fetched.
    UpdateAllTest() : ServiceFixture(paced()) {
        signIn();
        folders = PluginInstaller::Folders::standard(folder / "Support", folder / "Plugins" / "VST3");
        folders.legacyVST3Directory = folder / "Legacy";
        installer =
            std::make_unique<PluginInstaller>(test::trustingConfiguration(service.baseURL()), folders);
        // An empty list, so the installer sees no audio applications running.
        installer->setAudioApplications([] { return std::vector<std::string>{}; });
    }

    // `products` installed at 1.0.0, and their 1.1.0 releases with `payloads` bytes of incompressible
    // engine each (so that their downloads take a while at the paced rate).
    std::vector<Release> updatesOf(const std::vector<std::string>& products,
                                   const std::vector<std::size_t>& payloads,
                                   const std::set<std::string>& damaged = {}) {
        // Each product gets 1.0.0 installed first, so that its 1.1.0 below is an update rather
        // than a first install.
        std::vector<Release> updates;
        for (std::size_t index = 0; index < products.size(); ++index) {
            const auto installed =
                test::releaseOf(builder.plugin({.product = products[index], .audioUnit = false}));
            installer->downloadAndInstall(installed, client(), verifier, false, false);
            const bool broken = damaged.contains(products[index]);
            updates.push_back(test::releaseOf(builder.plugin(
                {.product = products[index],
                 .version = "1.1.0",
                 .audioUnit = false,
                 .enginePayload = randomPayload(payloads[index], index + 1),
                 .tamper = broken ? std::function<void(const std::filesystem::path&)>(
                                        [slug = products[index]](const std::filesystem::path& source) {
                                            // The bundle's name is the capitalised slug: "boreal"
                                            // gives "Boreal.vst3/Contents/MacOS/Boreal".
                                            auto name = slug;
                                            name.front() = static_cast<char>(std::toupper(name.front()));
                                            std::fstream stream(
                                                source / (name + ".vst3/Contents/MacOS/" + name),
                                                std::ios::in | std::ios::out | std::ios::binary);
                                            // Overwrites one byte inside the executable after it
                                            // was sealed, so the release no longer matches its
                                            // seal.
                                            stream.seekp(40);
                                            stream.put('Z');
                                        })
                                  : nullptr})));
        }
        return updates;
    }

    std::vector<PluginInstaller::BatchOutcome> updateAll(const std::vector<Release>& updates, Watch& watch,
                                                         std::stop_token stop = {}) {
        // A default stop token never requests a stop, so the batch runs to its end.
        return installer->downloadAndInstallAll(updates, client(), verifier, false, false, stop,
                                                watch.observer());
    }

    std::vector<std::string> installedVersions(const std::vector<std::string>& products) const {
        std::vector<std::string> versions;
        for (const auto& product : products)
            versions.push_back(installer->installedVersion("com.halvex." + product).value_or("none"));
        return versions;
    }

    // The entries below a folder of the installer's, by name.
    std::set<std::string> entries(const std::string& name) const {
        std::set<std::string> found;
        const auto root = folders.applicationSupport / name;
        // A folder that doesn't exist yields the same empty set as an empty one.
        if (!std::filesystem::exists(root)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            found.insert(entry.path().filename().string());
        return found;
    }

    PluginInstaller::Folders folders;
    std::unique_ptr<PluginInstaller> installer;
    SignedMetadataVerifier verifier = test::trustingVerifier();
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

// The first release is the slowest: the ones after it are staged first, yet wait for it, and no more than
// three are under way at once.
TEST_F(UpdateAllTest, ThreeSideBySideSwappedInTheGivenOrder) {
    // Aurora's 1,500,000-byte engine takes about 0.75 s at the paced rate against about 0.1 s for
    // the others, so the later releases finish downloading long before it.
    const std::vector<std::string> products = {"aurora", "boreal", "cirrus", "dorado", "eridan"};
    const auto updates = updatesOf(products, {1'500'000, 200'000, 200'000, 200'000, 200'000});
    Watch watch;
    const auto outcomes = updateAll(updates, watch);

    std::vector<std::string> texts;
    for (const auto& outcome : outcomes) texts.push_back(outcomeText(outcome));
    EXPECT_EQ(texts, std::vector<std::string>(5, "installed"));
    EXPECT_EQ(installedVersions(products), std::vector<std::string>(5, "1.1.0"));
    EXPECT_EQ(watch.settled, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(watch.swapped, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // Five releases with at most three under way at once: the expectation is exactly three.
    EXPECT_EQ(watch.mostUnderWay, 3u);
    EXPECT_TRUE(entries("Staging").empty());
    EXPECT_TRUE(entries("Downloads").empty()) << "each installation discards its download";
    EXPECT_TRUE(entries("Journal").empty());
}

// Only boreal's 1.1.0 has its VST3 executable altered after sealing.
TEST_F(UpdateAllTest, OneReleaseFailingVerificationLeavesTheOthersInstalled) {
    const std::vector<std::string> products = {"aurora", "boreal", "cirrus"};
    const auto updates = updatesOf(products, {200'000, 200'000, 200'000}, {"boreal"});
    Watch watch;
    const auto outcomes = updateAll(updates, watch);

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomeText(outcomes[0]), "installed");
    EXPECT_EQ(outcomeText(outcomes[1]), "The plugin is not signed by HALVEX.");
    EXPECT_EQ(outcomeText(outcomes[2]), "installed");
    // Boreal keeps its 1.0.0; the releases on either side of it still swap in.
    EXPECT_EQ(installedVersions(products), (std::vector<std::string>{"1.1.0", "1.0.0", "1.1.0"}));
    EXPECT_EQ(watch.settled, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(entries("Staging").empty());
}

// Cancelled while three download: nothing is installed, no staging or pending folder or journal is left,
// only the three cut-off downloads, from which the next Update All resumes.
TEST_F(UpdateAllTest, ACancelMidWayInstallsNothingAndKeepsOnlyResumableDownloads) {
    // Four 2,000,000-byte engines, about a second each at the paced rate, so three of them are
    // still downloading when the stop comes.
    const std::vector<std::string> products = {"aurora", "boreal", "cirrus", "dorado"};
    const auto updates = updatesOf(products, {2'000'000, 2'000'000, 2'000'000, 2'000'000});
    Watch watch;
    std::stop_source stop;
    std::vector<PluginInstaller::BatchOutcome> outcomes;
    // The batch runs on its own thread so this one can watch and cancel; outcomes is read only
    // after join.
    std::jthread run([&] { outcomes = updateAll(updates, watch, stop.get_token()); });
    // Three is the most releases the batch has under way at once, so the fourth has not started
    // when this holds.
    ASSERT_TRUE(test::waitUntil([&] { return watch.downloading() == 3; }));
    const auto cancelled = std::chrono::steady_clock::now();
    stop.request_stop();
    run.join();
    // The cancel must cut the downloads off rather than let them run to their end.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));

    for (const auto& outcome : outcomes) EXPECT_EQ(outcomeText(outcome), "cancelled");
    EXPECT_EQ(watch.settled, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(installedVersions(products), std::vector<std::string>(4, "1.0.0"));
    EXPECT_TRUE(entries("Staging").empty());
    EXPECT_TRUE(entries("PendingUpdates").empty());
    EXPECT_TRUE(entries("Journal").empty());
    // Only the first three releases leave a partial download; the fourth never began.
    std::set<std::string> resumable;
    for (std::size_t index = 0; index < 3; ++index)
        resumable.insert(updates[index].releaseID + ".zip.partial");
    EXPECT_EQ(entries("Downloads"), resumable);
    // Constructing the lock again succeeds only when the cancelled batch no longer holds it.
    EXPECT_NO_THROW(UpdateLock{folders.applicationSupport}) << "the lock went with the batch";

    Watch again;
    for (const auto& outcome : updateAll(updates, again)) EXPECT_EQ(outcomeText(outcome), "installed");
    EXPECT_EQ(installedVersions(products), std::vector<std::string>(4, "1.1.0"));
    // The last request for each of the three cut-off archives must ask for a byte range.
    for (std::size_t index = 0; index < 3; ++index) {
        const auto requests = service.requestsTo(updates[index].downloadURL.path());
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back().headers.contains("range")) << "resumed where the cancel left it";
    }
}

}  // namespace
}  // namespace halvex
