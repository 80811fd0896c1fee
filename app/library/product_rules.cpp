/*
 * Implements the shared product rules as free functions that keep no state. dueUpdate asks the
 * catalogue for the release matching the installed version and channel and keeps it only when it
 * is newer or repairs missing formats. offeredUpdate adds the ownership, hold and staged checks
 * before it. requireInstallable layers the hub-version check over requireMayInstall. The text
 * helpers build the sentences the front ends show.
 */
#include "app/library/product_rules.h"

#include <algorithm>
#include <cstdio>

#include "core/foundation/halvex_error.h"
#include "core/foundation/semantic_version.h"
#include "core/library/search_key.h"

namespace halvex::app {

std::optional<Release> dueUpdate(const Catalog& catalog, const Product& product, const ProductState& state) {
    if (!state.installedVersion) return std::nullopt;
    auto release = catalog.updateRelease(product, state.installedVersion, state.installedChannel);
    if (!release) return std::nullopt;
    const bool newer = SemanticVersion::isNewer(release->version, *state.installedVersion);
    // A repair reinstalls the same version: installed 1.2.0, catalogue 1.2.0 and incomplete gives
    // 1.2.0; not incomplete gives none.
    const bool repair = release->version == *state.installedVersion && state.incomplete;
    if (!newer && !repair) return std::nullopt;
    return release;
}

std::optional<Release> offeredUpdate(const Catalog& catalog, const Product& product,
                                     const ProductState& state) {
    // A staged update (pendingVersion) blocks the offer, because it finishes on its own once the
    // hosts quit.
    if (!product.owned || state.held() || state.pendingVersion) return std::nullopt;
    return dueUpdate(catalog, product, state);
}

std::vector<Release> offeredUpdates(const Catalog& catalog, const ProductStates& states) {
    std::vector<Release> updates;
    for (const auto& product : catalog.products) {
        // A product missing from `states` gets stateOf's empty record, so it is not installed and
        // nothing is offered for it.
        if (auto update = offeredUpdate(catalog, product, stateOf(states, product.productID)))
            updates.push_back(std::move(*update));
    }
    return updates;
}

bool needsNewerHub(const Release& release, const std::string& hubVersion) {
    // True when the release's minimum is newer than the running hub: minimum 2.1.0 against hub
    // 2.0.4 gives true.
    return SemanticVersion::isNewer(release.minimumHubVersion, hubVersion);
}

void requireMayInstall(const Product* product, const ProductState& state) {
    // The null check comes before any dereference. Ownership is refused before a hold is
    // considered.
    if (product == nullptr || !product->owned)
        throw HalvexError::backgroundService("Purchase this plugin before installing it.");
    if (state.held()) {
        // An empty heldVersion means the hold record could not be read, so the sentence names no
        // version.
        const auto& version =
            state.heldVersion->empty() ? std::string("its installed version") : *state.heldVersion;
        throw HalvexError::backgroundService(product->name + " is held at " + version +
                                             ". Release the hold to install another version.");
    }
}

void requireInstallable(const Product* product, const ProductState& state, const Release& release,
                        const std::string& hubVersion) {
    // Ownership and hold refusals take precedence over the hub-version refusal.
    requireMayInstall(product, state);
    if (needsNewerHub(release, hubVersion)) {
        throw HalvexError::backgroundService("Update HALVEX HUB before installing " + release.name + " " +
                                             release.version + ".");
    }
}

std::string hostText(const std::vector<std::string>& runningHosts) {
    // Helper processes of the hosts ("… Audio Engine") are no host to restart. Matched without regard to
    // case or accents, the same in every locale.
    const auto engine = searchKey("engine");
    std::vector<std::string> hosts;
    for (const auto& name : runningHosts) {
        // Both sides go through searchKey, so "Audio ENGINE" and "audio engine" match alike and
        // are dropped.
        if (searchKey(name).find(engine) == std::u32string::npos) hosts.push_back(name);
    }
    // Sorting lets unique drop every duplicate, and leaves the names in byte order: {"Reaper",
    // "Ableton Live", "Reaper"} gives "Ableton Live and Reaper".
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    if (hosts.empty()) return "your DAW";
    std::string text;
    // Three hosts read "A and B and C".
    for (const auto& host : hosts) text += (text.empty() ? "" : " and ") + host;
    return text;
}

std::string stagedUpdateNotice(const Release& release, const std::vector<std::string>& runningHosts) {
    return release.name + " " + release.version + " is downloaded and verified. Restart " +
           hostText(runningHosts) + " to finish the update and use the latest version.";
}

std::string megabytes(double bytes) {
    char text[32];
    // Decimal megabytes: 48,000,000 bytes gives "48.0".
    std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
    return text;
}

std::string deliveryNote(const Release& release, const PluginInstaller::Delivery& delivery) {
    const auto downloaded = megabytes(static_cast<double>(delivery.downloadedBytes)) + " MB";
    const auto subject = release.name + " " + release.version + ": ";
    if (!delivery.usedDelta) return subject + downloaded + " downloaded.";
    return subject + downloaded + " downloaded as a delta, " +
           megabytes(static_cast<double>(delivery.bytesSaved())) + " MB saved.";
}

std::string updateAllSummary(int installed, int staged) {
    // With nothing staged it reports the installed count: installed 3 and staged 0 gives "3 plugin
    // updates installed."; staged 1 gives "1 update downloaded and verified…".
    if (staged == 0) return std::to_string(installed) + " plugin updates installed.";
    return std::to_string(staged) + (staged == 1 ? " update" : " updates") +
           " downloaded and verified. Close your DAW to finish installing.";
}

}  // namespace halvex::app
