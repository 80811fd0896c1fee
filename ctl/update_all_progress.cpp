/*
 * Shows the progress of several concurrent installs on one output stream. Each report or print
 * takes the mutex and updates the row for its key. It then prints a full line for a step change
 * or, on a terminal, redraws one carriage-return status line listing every downloading row with
 * its percentage and the summed download rate. The status line is erased before any full line is
 * written and redrawn after it, so the two never mix. The destructor erases it for good.
 */
#include "ctl/update_all_progress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "ctl/download_progress.h"

namespace halvex::ctl {

namespace {

constexpr auto redrawInterval = std::chrono::milliseconds(200);

}  // namespace

UpdateAllProgress::UpdateAllProgress(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

UpdateAllProgress::~UpdateAllProgress() {
    const std::lock_guard lock(mutex_);
    clear();
}

std::string UpdateAllProgress::statusLine(const std::vector<Download>& downloads, double bytesPerSecond) {
    std::string line;
    for (const auto& download : downloads) {
        // A row whose total is unknown shows 100%. Otherwise done/total is clamped, so 512 of 2048
        // bytes shows 25% and an overshoot shows 100%.
        const double share =
            download.total > 0
                ? std::clamp(static_cast<double>(download.done) / static_cast<double>(download.total), 0.0,
                             1.0)
                : 1.0;
        char percent[8];
        // The percentage is truncated, not rounded: 99.9% shows 99%.
        std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(share * 100));
        line += (line.empty() ? "" : "  ") + download.label + " " + percent;
    }
    if (bytesPerSecond > 0) line += "  " + DownloadProgress::bytesText(bytesPerSecond) + "/s";
    return line;
}

UpdateAllProgress::Row& UpdateAllProgress::row(const std::string& key) {
    const auto found =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.key == key; });
    if (found != rows_.end()) return *found;
    // Rows are added on first report and never removed; a row that is no longer downloading is
    // simply left out of the status line.
    rows_.push_back({key, {}, std::nullopt, {}, 0});
    return rows_.back();
}

void UpdateAllProgress::clear() {
    if (drawnWidth_ == 0) return;
    // Overwrites the drawn width with spaces and returns to column 0 so the next text starts
    // clean; nothing is written when nothing is drawn.
    out_ << "\r" << std::string(drawnWidth_, ' ') << "\r" << std::flush;
    drawnWidth_ = 0;
}

void UpdateAllProgress::draw(std::chrono::steady_clock::time_point now) {
    std::vector<Download> downloads;
    double rate = 0;
    for (const auto& row : rows_) {
        if (row.step != PluginInstaller::Progress::Step::downloading) continue;
        downloads.push_back(row.download);
        // Resumed bytes arrived before this run: the rate counts only what this run received.
        const double elapsed = std::chrono::duration<double>(now - row.started).count();
        // A row adds to the rate only after half a second. For example, 3 MB received over 2 s
        // adds 1.5 MB/s.
        if (elapsed > 0.5) rate += static_cast<double>(row.download.done - row.firstBytes) / elapsed;
    }
    if (downloads.empty()) return clear();
    drawn_ = now;
    auto line = statusLine(downloads, rate);
    const auto width = line.size();
    // A shorter line is padded with spaces to cover the end of the previous one; the width
    // recorded is the unpadded length.
    if (width < drawnWidth_) line += std::string(drawnWidth_ - width, ' ');
    drawnWidth_ = width;
    out_ << "\r" << line << std::flush;
}

void UpdateAllProgress::report(const std::string& key, const std::string& label,
                               const PluginInstaller::Progress& progress) {
    using Step = PluginInstaller::Progress::Step;
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto& current = row(key);
    current.download.label = label;
    const bool newStep = current.step != progress.step;
    if (progress.step != Step::downloading) {
        // Repeated reports of the same verifying or installing step print nothing.
        if (!newStep) return;
        current.step = progress.step;
        clear();
        out_ << (progress.step == Step::verifying ? "Verifying " : "Installing ") << label << "\u2026\n"
             << std::flush;
        if (terminal_) draw(now);
        return;
    }
    current.download.done = progress.bytesDone;
    current.download.total = progress.bytesTotal;
    if (newStep) {
        current.step = progress.step;
        current.started = now;
        // Bytes already present when the download started, as when it resumes, are kept out of the
        // rate.
        current.firstBytes = progress.bytesDone;
        // Without a terminal, each download is announced once with its total size and no status
        // line is drawn.
        if (!terminal_) {
            out_ << "Downloading " << label << " ("
                 << DownloadProgress::bytesText(static_cast<double>(progress.bytesTotal)) << ")\u2026\n"
                 << std::flush;
        }
    }
    // Redraws happen at most once per 200 ms, except that a newly started download is drawn at
    // once.
    if (!terminal_ || (!newStep && now - drawn_ < redrawInterval)) return;
    draw(now);
}

void UpdateAllProgress::print(const std::function<void()>& write) {
    const std::lock_guard lock(mutex_);
    clear();
    // The caller's text is written while the status line is erased, and the status line is then
    // redrawn beneath it.
    write();
    out_ << std::flush;
    if (terminal_) draw(std::chrono::steady_clock::now());
}

}  // namespace halvex::ctl
