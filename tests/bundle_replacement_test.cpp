/*
 * Exercises the all-or-nothing replacement of plugin bundles by BundleReplacement::install. Each
 * test stages candidate bundles, runs an installation, and then checks the files on disk. The
 * result must be one of two states: every destination holds the new content, or every destination
 * is back as it was. The fixture gives item 0 an existing destination holding "old A" and item 1
 * an absent one, and expectUntouched describes the rolled-back state. A platform fault hook makes
 * one exchange fail so the journal-based recovery can be checked, and the last test covers both
 * ways of exchanging two paths.
 */
#include "core/install/bundle_replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/foundation/halvex_error.h"
#include "platform/fault_injection.h"
#include "platform/path_exchange.h"
#include "tests/support/temporary_directory.h"

namespace halvex {
namespace {

// Reads the whole version.txt of a bundle. A file that cannot be opened yields an empty string,
// which never equals an expected version, so a missing or moved bundle shows up as a mismatch.
std::string contentOf(const std::filesystem::path& bundle) {
    std::ifstream file(bundle / "version.txt");
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each bundle is a directory with a version file and a relative symlink inside Contents that
// points back to it. Later checks can then see that a move or swap keeps the link as a link
// instead of following it. The path is returned so callers can keep it.
std::filesystem::path makeBundle(const std::filesystem::path& path, const std::string& version) {
    std::filesystem::create_directories(path / "Contents");
    std::ofstream(path / "version.txt") << version;
    std::filesystem::create_symlink("../version.txt", path / "Contents" / "link");
    return path;
}

// Lists the names in folder that start with a dot; tests require an empty result so that no hidden
// leftovers stay beside the destinations after an install or a rollback.
std::vector<std::string> hiddenEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
    }
    return names;
}

class BundleReplacementTest : public testing::Test {
  protected:
    // Only the clap folder is created for B, so item 0 replaces an existing bundle while item 1
    // fills a destination that does not exist yet.
    BundleReplacementTest() {
        stageCandidates();
        makeBundle(folder / "plugins" / "A.vst3", "old A");
        std::filesystem::create_directories(folder / "clap");
        items = {{folder / "staging" / "A.vst3", folder / "plugins" / "A.vst3"},
                 {folder / "staging" / "B.clap", folder / "clap" / "B.clap"}};
    }

    // Candidates are used up by an installation (moved when they share the destination's file system).
    void stageCandidates() {
        // The old staging folder is removed first because a previous install may have consumed it
        // fully or in part. Without this, makeBundle's create_symlink would throw on a link that
        // is still there.
        std::filesystem::remove_all(folder / "staging");
        makeBundle(folder / "staging" / "A.vst3", "new A");
        makeBundle(folder / "staging" / "B.clap", "new B");
    }

    // The rolled-back state: A keeps its old content and its symlink, B stays absent, and neither
    // destination folder holds a dot-named leftover.
    void expectUntouched() {
        EXPECT_EQ(contentOf(folder / "plugins" / "A.vst3"), "old A");
        EXPECT_EQ(std::filesystem::read_symlink(folder / "plugins" / "A.vst3" / "Contents" / "link"),
                  "../version.txt");
        EXPECT_FALSE(std::filesystem::exists(folder / "clap" / "B.clap")) << "a new destination ends absent";
        EXPECT_TRUE(hiddenEntries(folder / "plugins").empty());
        EXPECT_TRUE(hiddenEntries(folder / "clap").empty());
    }

    test::TemporaryDirectory folder;
    // Each item pairs a candidate with its destination; a callback's index refers to a position in
    // this list.
    std::vector<BundleReplacement::Item> items;
};

// The validator receives each index in list order, together with a path equal to that item's
// destination. A staging bundle that no longer exists shows the candidate was moved.
TEST_F(BundleReplacementTest, SwapsEveryItemAndLeavesNoBackup) {
    std::vector<std::size_t> validated;
    BundleReplacement::install(items, [&](std::size_t index, const std::filesystem::path& installed) {
        validated.push_back(index);
        EXPECT_EQ(installed, items[index].destination);
    });
    EXPECT_EQ(validated, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(contentOf(folder / "plugins" / "A.vst3"), "new A");
    EXPECT_EQ(contentOf(folder / "clap" / "B.clap"), "new B");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "clap" / "B.clap" / "Contents" / "link"));
    EXPECT_TRUE(hiddenEntries(folder / "plugins").empty());
    EXPECT_TRUE(hiddenEntries(folder / "clap").empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "staging" / "A.vst3")) << "moved, not copied";
}

TEST_F(BundleReplacementTest, AFailedValidationOfAnyItemRestoresAll) {
    // Candidates are restaged on every pass because the previous pass used them up; the
    // validator's exception must reach the caller unchanged.
    for (const std::size_t failing : {std::size_t{0}, std::size_t{1}}) {
        stageCandidates();
        try {
            BundleReplacement::install(items, [&](std::size_t index, const std::filesystem::path&) {
                if (index == failing) throw std::runtime_error("validation failed");
            });
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "validation failed");
        }
        expectUntouched();
    }
}

// The fourth argument is a per-item check whose shared list is guarded by a mutex. Every check
// must already see both new bundles in place ("new A, new B"), and every check must finish before
// the first validation runs.
TEST_F(BundleReplacementTest, ChecksProveEveryItemInPlaceBeforeTheValidationsRunInOrder) {
    std::mutex mutex;
    std::vector<std::string> checked;
    std::vector<std::size_t> validated;
    BundleReplacement::install(
        items,
        [&](std::size_t index, const std::filesystem::path&) {
            EXPECT_EQ(checked.size(), items.size()) << "every check ends before the first validation";
            validated.push_back(index);
        },
        {},
        [&](std::size_t index, const std::filesystem::path& installed) {
            EXPECT_EQ(installed, items[index].destination);
            const auto inPlace = contentOf(items[0].destination) + ", " + contentOf(items[1].destination);
            const std::lock_guard lock(mutex);
            checked.push_back(inPlace);
        });
    EXPECT_EQ(checked, (std::vector<std::string>{"new A, new B", "new A, new B"}));
    EXPECT_EQ(validated, (std::vector<std::size_t>{0, 1}));
}

// When both checks fail, item 0's error is the one thrown. In every case no validation runs and
// all destinations are restored.
TEST_F(BundleReplacementTest, AFailedCheckOfAnyItemRestoresAllAndTheFirstItemsFailureIsThrown) {
    struct Case {
        std::vector<std::size_t> failing;
        const char* error;
    };
    for (const auto& [failing, error] :
         {Case{{0}, "check 0 failed"}, Case{{1}, "check 1 failed"}, Case{{0, 1}, "check 0 failed"}}) {
        stageCandidates();
        bool validated = false;
        try {
            BundleReplacement::install(
                items, [&](std::size_t, const std::filesystem::path&) { validated = true; }, {},
                [&](std::size_t index, const std::filesystem::path&) {
                    if (std::find(failing.begin(), failing.end(), index) != failing.end())
                        throw std::runtime_error("check " + std::to_string(index) + " failed");
                });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& thrown) {
            EXPECT_STREQ(thrown.what(), error);
        }
        EXPECT_FALSE(validated);
        expectUntouched();
    }
}

// When putting the old bundles back fails too, the caller hears both failures, and the journal lets the
// next recovery finish the restore.
TEST_F(BundleReplacementTest, AFailingRestoreReportsBothFailuresAndRecoveryFinishesIt) {
    // The hook lambda captures nothing, so the flag it reads is static. The flag is reset here,
    // and the hook clears it on its first throw, so exactly the next exchange fails.
    static bool restoreFails;
    restoreFails = false;
    platform::setFaultHook([](platform::FileOperation operation, const std::filesystem::path&) {
        if (restoreFails && operation == platform::FileOperation::exchange) {
            restoreFails = false;
            throw std::system_error(EIO, std::generic_category(), "exchange");
        }
    });
    // The support folder goes in as the first options member and is later handed to recovery,
    // which finds the journal of the interrupted restore there.
    const auto support = folder / "support";
    try {
        BundleReplacement::install(items,
                                   [&](std::size_t index, const std::filesystem::path&) {
                                       if (index == 1) {
                                           // Arming the flag just before validation of item 1
                                           // fails makes the first exchange of the rollback fail.
                                           restoreFails = true;
                                           throw std::runtime_error("validation failed");
                                       }
                                   },
                                   {support, {}, {}});
        ADD_FAILURE() << "no error";
    } catch (const HalvexError& error) {
        // The two failures come back as one invalidPackage error whose message names the
        // validation failure first and the restore failure in the parentheses.
        EXPECT_EQ(error.kind(), HalvexError::Case::invalidPackage);
        EXPECT_TRUE(std::string(error.what())
                        .starts_with("The installation failed (validation failed) and the previous version "
                                     "could not be put back yet ("))
            << error.what();
        EXPECT_TRUE(std::string(error.what()).ends_with("). It is kept and put back automatically."));
    }
    // The hook is removed before recovery so that recovery's exchanges run normally.
    platform::setFaultHook(nullptr);
    TransactionJournal::recoverAll(support, {folder.path()});
    expectUntouched();
}

// A missing candidate for item 1 raises std::system_error before item 0 is touched, and an empty
// list returns without calling the validator.
TEST_F(BundleReplacementTest, AMissingCandidateFailsBeforeAnyChangeAndAnEmptyListDoesNothing) {
    items[1].candidate = folder / "staging" / "Missing.clap";
    EXPECT_THROW(BundleReplacement::install(items, [](std::size_t, const std::filesystem::path&) {}),
                 std::system_error);
    expectUntouched();
    bool called = false;
    BundleReplacement::install({}, [&](std::size_t, const std::filesystem::path&) { called = true; });
    EXPECT_FALSE(called);
}

// Both ways of exchanging: the atomic one the file system offers here, and the two-rename fallback used
// where it offers none. A failed exchange leaves both items where they were.
TEST(PathExchange, BothMethodsSwapTwoItemsAndAFailureMovesNothing) {
    // For each method, a bundle directory is swapped with a regular file. Afterwards b holds the
    // bundle with its symlink intact and a is the file. An exchange with a path that does not
    // exist throws and leaves a in place.
    for (const auto method :
         {platform::ExchangeMethod::bestAvailable, platform::ExchangeMethod::twoRenames}) {
        test::TemporaryDirectory folder;
        const auto a = makeBundle(folder / "A.vst3", "a");
        std::ofstream(folder / "b") << "file b";
        platform::exchangePaths(a, folder / "b", method);
        EXPECT_EQ(contentOf(folder / "b"), "a");
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "b" / "Contents" / "link"));
        EXPECT_TRUE(std::filesystem::is_regular_file(a));
        EXPECT_TRUE(hiddenEntries(folder.path()).empty());

        EXPECT_THROW(platform::exchangePaths(a, folder / "missing", method), std::system_error);
        EXPECT_TRUE(std::filesystem::is_regular_file(a));
        EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
        EXPECT_TRUE(hiddenEntries(folder.path()).empty());
    }
}

}  // namespace
}  // namespace halvex
