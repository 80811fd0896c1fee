#pragma once

// What the background agent tells the user through a desktop notification, decided in one place: after
// each cycle (and each batch of staged updates it finished) at most one notice, and only when it has news.
// The agent shows the notice only while no window is open; the window shows the same state itself.
//
// Threads: an AgentNotices object serialises nothing itself; its owner calls it from one thread at a
// time.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::app {

struct AgentNotice {
    std::string summary;
    std::string body;
    bool operator==(const AgentNotice&) const = default;
};

// What one cycle of the agent did that the user may want to hear about. Names are products' display
// names as the catalogue gives them, with the version where one is meant ("Aurora Delay 1.3.0").
struct AgentCycleEvents {
    std::optional<std::string> hubInstalledVersion;
    std::vector<std::string> installed;
    // Updates that wait for the audio hosts in `runningHosts` to quit.
    std::vector<std::string> waitingForHosts;
    std::vector<std::string> runningHosts;
    // Updates that failed in this cycle for a reason the user may have to look into (not a running host or
    // another update in progress); "HALVEX HUB" stands for the hub's own update.
    std::vector<std::string> failed;
    bool signedOut = false;
};

class AgentNotices {
  public:
    // Consecutive cycles an update must fail in before the user hears of it: a single failure is usually
    // a network hiccup the next cycle mends.
    static constexpr int failuresBeforeNotice = 3;

    // Counts this cycle's failures and returns the notice for it, or nothing when the cycle has nothing to
    // say or would say exactly what the last notice said (a waiting update is not announced again every
    // ten minutes).
    std::optional<AgentNotice> afterCycle(const AgentCycleEvents& events);

    // The notice for staged updates the agent finished once their hosts quit (display names with
    // versions); absent for none. Leaves the failure counts alone.
    std::optional<AgentNotice> afterStagedUpdates(const std::vector<std::string>& installed);

    // The notice a cycle with these events gives, counting nothing and comparing with nothing.
    static std::optional<AgentNotice> noticeFor(const AgentCycleEvents& events);

  private:
    std::map<std::string, int> failures_;
    std::optional<AgentNotice> lastNotice_;
};

}  // namespace halvex::app
