#pragma once

// Shows how Update All's installations advance while several download side by side, fed by the
// installer's progress reports from their staging threads: on a terminal one status line redrawn in
// place (at most five times a second) with each running download's share and their combined rate,
// cleared for every line printed above it; otherwise one plain line per step of each release, the lines
// a single installation prints. Any thread may call it; one mutex orders everything it writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/install/plugin_installer.h"

namespace halvex::ctl {

class UpdateAllProgress {
  public:
    UpdateAllProgress(std::ostream& out, bool terminal);
    // Clears a status line still drawn.
    ~UpdateAllProgress();
    UpdateAllProgress(const UpdateAllProgress&) = delete;
    UpdateAllProgress& operator=(const UpdateAllProgress&) = delete;

    // A report for the release `key` (one per release), shown as `label` (already escaped).
    void report(const std::string& key, const std::string& label, const PluginInstaller::Progress& progress);
    // Runs `write`, which prints whole lines to the same terminal, with the status line out of its way.
    void print(const std::function<void()>& write);

    // The status line over the downloads running: "<label> <share>%" each, and the combined rate once
    // known.
    struct Download {
        std::string label;
        std::int64_t done = 0;
        std::int64_t total = 0;
    };
    static std::string statusLine(const std::vector<Download>& downloads, double bytesPerSecond);

  private:
    struct Row {
        std::string key;
        Download download;
        std::optional<PluginInstaller::Progress::Step> step;
        std::chrono::steady_clock::time_point started;
        std::int64_t firstBytes = 0;
    };
    Row& row(const std::string& key);
    void clear();
    void draw(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    std::ostream& out_;
    bool terminal_;
    std::vector<Row> rows_;
    std::chrono::steady_clock::time_point drawn_;
    std::size_t drawnWidth_ = 0;
};

}  // namespace halvex::ctl
