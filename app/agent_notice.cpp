/*
 * Turns what one agent cycle did into at most one desktop notice, keeping just enough state to
 * avoid repeats. noticeFor needs no state: a hub update replaces everything else, and otherwise
 * each kind of event adds one sentence in a fixed order, with the first kind present giving the
 * summary. afterCycle updates each name's failure streak, hides failures still below the
 * threshold, then drops a notice equal to the last one. afterStagedUpdates builds a notice from
 * installed names only and records it as the last one, leaving the streaks alone.
 */
#include "app/agent_notice.h"

#include <algorithm>

namespace halvex::app {

namespace {

// "A", "A and B", "A, B and C", "A, B, C and 2 more".
std::string listed(const std::vector<std::string>& names) {
    constexpr std::size_t shownNames = 3;
    // Copies at most the first three names; with five names, parts becomes those three plus "2
    // more", so the tail counts the rest instead of naming them.
    std::vector<std::string> parts(names.begin(), names.begin() + std::min(names.size(), shownNames));
    if (names.size() > shownNames) parts.push_back(std::to_string(names.size() - shownNames) + " more");
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        // The separator before the last part is " and " and every earlier one is ", ": parts A, B,
        // C, "2 more" give "A, B, C and 2 more"; a single part gets none.
        if (index > 0) text += index + 1 == parts.size() ? " and " : ", ";
        text += parts[index];
    }
    return text;
}

bool plural(const std::vector<std::string>& names) {
    return names.size() > 1;
}

}  // namespace

std::optional<AgentNotice> AgentNotices::noticeFor(const AgentCycleEvents& events) {
    if (events.hubInstalledVersion) {
        return AgentNotice{"HALVEX HUB updated",
                           "HALVEX HUB " + *events.hubInstalledVersion + " is installed and ready."};
    }
    // Each part of the body says one thing; the summary names the most pressing of them.
    std::vector<std::string> sentences;
    std::optional<std::string> summary;
    // Only the first call sets the headline, so the order of the checks below ranks them: sign-in
    // beats failures, failures beat installs, installs beat waiting updates.
    const auto say = [&](std::string headline, std::string sentence) {
        if (!summary) summary = std::move(headline);
        sentences.push_back(std::move(sentence));
    };
    if (events.signedOut) {
        say("Sign in to keep your plugins up to date",
            "HALVEX HUB can\u2019t update your plugins until you sign in. Open HALVEX HUB to sign in.");
    }
    if (!events.failed.empty()) {
        say(plural(events.failed) ? "Updates keep failing" : "An update keeps failing",
            listed(events.failed) +
                " couldn\u2019t be updated after several tries. Open HALVEX HUB to see why.");
    }
    if (!events.installed.empty()) {
        say(plural(events.installed) ? "Plugin updates installed" : "Plugin update installed",
            listed(events.installed) + (plural(events.installed) ? " are" : " is") +
                " installed and ready to use.");
    }
    if (!events.waitingForHosts.empty()) {
        const auto hosts =
            events.runningHosts.empty() ? std::string("your DAW") : listed(events.runningHosts);
        say(plural(events.waitingForHosts) ? "Plugin updates waiting" : "Plugin update waiting",
            listed(events.waitingForHosts) + " will install after you quit " + hosts + ".");
    }
    if (!summary) return std::nullopt;
    std::string body;
    // Joins the sentences with single spaces, with none before the first.
    for (const auto& sentence : sentences) body += (body.empty() ? "" : " ") + sentence;
    return AgentNotice{*summary, body};
}

std::optional<AgentNotice> AgentNotices::afterCycle(const AgentCycleEvents& events) {
    std::map<std::string, int> counted;
    // The map is rebuilt from this cycle's failures alone, so a name that succeeds or is absent
    // loses its count: a name failing in three cycles in a row reaches 3 and is reported, while
    // one gap starts it again at 1.
    for (const auto& name : events.failed) counted[name] = failures_[name] + 1;
    failures_ = std::move(counted);

    // Filters a copy, so the caller's events stay as they were.
    auto reported = events;
    std::erase_if(reported.failed,
                  [&](const std::string& name) { return failures_[name] < failuresBeforeNotice; });
    auto notice = noticeFor(reported);
    // An empty result is not compared and sets lastNotice_ to nothing, so the same notice can
    // appear again after a quiet cycle.
    if (notice && notice == lastNotice_) return std::nullopt;
    lastNotice_ = notice;
    return notice;
}

std::optional<AgentNotice> AgentNotices::afterStagedUpdates(const std::vector<std::string>& installed) {
    auto notice = noticeFor({.installed = installed});
    // Recorded only when present: a cycle that then produces the same words stays silent, and an
    // empty result keeps the previous notice as the last one.
    if (notice) lastNotice_ = notice;
    return notice;
}

}  // namespace halvex::app
