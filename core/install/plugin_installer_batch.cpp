// PluginInstaller: Update All's batch. Staging threads download, verify and stage releases side by side;
// the calling thread swaps them in, in order, one at a time, while the update lock it took covers the
// whole batch.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/foundation/operation_cancelled.h"
#include "core/install/plugin_installer.h"
#include "core/install/update_lock.h"

namespace halvex {

namespace {

// What the staging threads and the swapping thread share, under one mutex.
template <typename Staged>
struct BatchBoard {
    struct Slot {
        bool ready = false;
        std::optional<Staged> staged;
        std::exception_ptr error;
    };

    explicit BatchBoard(std::size_t count) : slots(count) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::size_t nextToStage = 0;
    // Releases taken by a staging thread and not yet settled by the swapping thread.
    std::size_t inFlight = 0;
    bool ending = false;

    void end() {
        {
            const std::lock_guard lock(mutex);
            ending = true;
        }
        changed.notify_all();
    }
};

}  // namespace

std::vector<PluginInstaller::BatchOutcome> PluginInstaller::downloadAndInstallAll(
    const std::vector<Release>& releases, const APIClient& client, const SignedMetadataVerifier& verifier,
    bool allowDirectoryAuthorization, bool prepareWhileDAWRunning, std::stop_token stop,
    const BatchObserver& observer, std::size_t width) {
    std::vector<BatchOutcome> outcomes(releases.size());
    bool settling = true;
    const auto settle = [&](std::size_t index, BatchOutcome outcome) {
        outcomes[index] = std::move(outcome);
        if (settling && observer.settled) settling = observer.settled(index, outcomes[index]);
        return settling;
    };
    if (releases.empty()) return outcomes;

    // Declared first, so that it is released last: after every staging thread has ended and every
    // staging folder is gone.
    std::optional<UpdateLock> lock;
    try {
        lock.emplace(folders_.applicationSupport);
        recoverUnlocked();
    } catch (const std::exception&) {
        const auto error = std::current_exception();
        for (std::size_t index = 0; index < releases.size(); ++index) settle(index, {std::nullopt, error});
        return outcomes;
    }

    BatchBoard<StagedRelease> board(releases.size());
    // Ends the downloads in flight when the caller stops or `settled` ends the batch.
    std::stop_source cancel;
    const std::stop_callback forward(stop, [&] {
        cancel.request_stop();
        board.end();
    });
    const auto report = [&](std::size_t index) -> ProgressHandler {
        if (!observer.progress) return {};
        return [&observer, index](const Progress& update) { observer.progress(index, update); };
    };

    const auto stageNext = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock held(board.mutex);
                board.changed.wait(held, [&] {
                    return board.ending || board.nextToStage == releases.size() ||
                           board.inFlight < std::max<std::size_t>(width, 1);
                });
                if (board.ending || board.nextToStage == releases.size()) return;
                index = board.nextToStage++;
                ++board.inFlight;
            }
            std::optional<StagedRelease> staged;
            std::exception_ptr error;
            try {
                staged.emplace(downloadAndStage(releases[index], client, verifier, prepareWhileDAWRunning,
                                                cancel.get_token(), report(index)));
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard held(board.mutex);
                auto& slot = board.slots[index];
                if (staged) slot.staged.emplace(std::move(*staged));
                slot.error = error;
                slot.ready = true;
            }
            board.changed.notify_all();
        }
    };

    {
        std::vector<std::jthread> stagers;
        const auto threads = std::min(std::max<std::size_t>(width, 1), releases.size());
        for (std::size_t count = 0; count < threads; ++count) stagers.emplace_back(stageNext);

        for (std::size_t index = 0; index < releases.size(); ++index) {
            std::optional<StagedRelease> staged;
            std::exception_ptr error;
            bool taken = false;
            {
                std::unique_lock held(board.mutex);
                // A release no staging thread took once the batch ends will never be staged.
                board.changed.wait(held, [&] {
                    return board.slots[index].ready || (board.ending && index >= board.nextToStage);
                });
                auto& slot = board.slots[index];
                taken = slot.ready;
                if (slot.staged) staged.emplace(std::move(*slot.staged));
                slot.staged.reset();
                error = slot.error;
            }
            BatchOutcome outcome;
            if (!taken || (cancel.stop_requested() && !error)) {
                outcome.error = std::make_exception_ptr(OperationCancelled());
            } else if (error) {
                outcome.error = error;
            } else {
                const auto& release = releases[index];
                const auto progress = report(index);
                const InstallOptions options{
                    allowDirectoryAuthorization, prepareWhileDAWRunning, [&] {
                        if (progress)
                            progress({Progress::Step::installing, release.sizeBytes, release.sizeBytes});
                    }};
                try {
                    outcome.result = installStaged(release, *staged, options);
                } catch (...) {
                    outcome.error = std::current_exception();
                }
            }
            // The staging folder goes, and the outcome is told, before the next release may be staged in
            // this one's place.
            staged.reset();
            if (!settle(index, std::move(outcome))) {
                cancel.request_stop();
                board.end();
            }
            {
                const std::lock_guard held(board.mutex);
                if (taken) --board.inFlight;
            }
            board.changed.notify_all();
        }
        board.end();
    }
    return outcomes;
}

}  // namespace halvex
