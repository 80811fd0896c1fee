/*
 * Turns a product's library state into the words and controls the window shows: the status line,
 * the main action button, an optional link to switch channel, download progress and the management
 * controls. Each function only reads LibraryState: the catalog, per-product facts such as the
 * installed, held, pending and revert versions, the public and test releases, and the update
 * phase. The choice of case is left to productStatus, nextAction and primaryRelease, and this code
 * adds the wording. When the state has no catalog, an empty static Catalog is passed to those
 * decisions. None of these functions change any state.
 */
#include "app/presentation/product_presentation.h"

#include <cstdio>
#include <vector>

#include "app/library/product_outlook.h"
#include "app/library/product_rules.h"
#include "core/foundation/semantic_version.h"

namespace halvex::app {

namespace {

// A missing or unrecognised access source falls back to "Access active".
std::string accessLabel(const Product& product) {
    const auto source = product.accessSource.value_or("");
    if (source == "private_beta") return "Private beta";
    if (source == "complimentary") return "Complimentary access";
    if (source == "subscription") return "Included with NOVA ACCESS";
    if (source == "purchase_and_subscription") return "Purchased + NOVA ACCESS";
    if (source == "purchase") return "Purchased";
    return "Access active";
}

// Names the channel of the installed version. When it matches both the public and the test
// release, no word is given. Test wins over public. A public release is called "Public" only on
// the stable channel, and a non-stable public release on a private product is called "Private
// beta". For example, with installed 2.1.0, test 2.1.0 and public 2.0.0, the result is "Test".
std::optional<std::string> channelWord(const Product& product, const std::optional<Release>& publicRelease,
                                       const std::optional<Release>& testRelease,
                                       const std::string& installed) {
    const bool publicInstalled = publicRelease && publicRelease->version == installed;
    const bool testInstalled = testRelease && testRelease->version == installed;
    if (publicInstalled && testInstalled) return std::nullopt;
    if (testInstalled) return "Test";
    if (publicInstalled && publicRelease->channel == "stable") return "Public";
    if (publicInstalled && product.isPrivate()) return "Private beta";
    return std::nullopt;
}

bool isUpdating(const LibraryState& state, const Product& product) {
    return state.phase.isUpdating(product.productID);
}

// Releases are compared by releaseID, not by version; an empty release never matches.
bool sameRelease(const std::optional<Release>& release, const Release& other) {
    return release && release->releaseID == other.releaseID;
}

}  // namespace

std::string statusText(const LibraryState& state, const Product& product) {
    static const Catalog noCatalog;
    const auto& facts = state.product(product.productID);
    const auto& installed = facts.installedVersion;
    const auto label = accessLabel(product);
    // Statuses that are fully described by themselves return here. Incomplete, updateAvailable and
    // upToDate go on to the installed-version wording below, which dereferences installed, so
    // those statuses are expected to come with an installed version.
    switch (productStatus(state.catalog ? *state.catalog : noCatalog, product, facts)) {
        case ProductStatus::notOwned:
            // For example, an unowned product with 1.2.0 on disk reads "Installed 1.2.0 · Access
            // required".
            return installed ? "Installed " + *installed + " \u00b7 Access required"
                             : "Available to purchase";
        case ProductStatus::held:
            return label + " \u00b7 " +
                   (facts.heldVersion->empty() ? std::string("Held") : "Held at " + *facts.heldVersion);
        case ProductStatus::updateStaged:
            return *facts.pendingVersion + " ready \u00b7 Restart your DAW to finish";
        case ProductStatus::notInstalled:
            return label + " \u00b7 Not installed";
        case ProductStatus::incomplete:
        case ProductStatus::updateAvailable:
        case ProductStatus::upToDate:
            break;
    }
    const auto word =
        channelWord(product, state.publicRelease(product), state.testRelease(product), *installed);
    // For example, "Purchased · Public 2.0.0 installed", or without a channel word, "Purchased ·
    // 2.0.0 installed".
    if (word) return label + " \u00b7 " + *word + " " + *installed + " installed";
    return label + " \u00b7 " + *installed + " installed";
}

// Builds the install button title. The channel word is "public" for stable, "private beta" for a
// beta release of a private product, and "test" otherwise. The verb is "Install" with nothing
// installed, "Repair" when the installed version equals the release, and "Update to" otherwise.
// For example, installed 1.0.0 and stable 1.1.0 give "Update to public 1.1.0".
std::string releaseActionTitle(const LibraryState& state, const Release& release,
                               const std::optional<std::string>& installed) {
    std::string word = "test";
    if (release.channel == "stable") {
        word = "public";
    } else if (release.channel == "beta" && state.catalog != nullptr) {
        for (const auto& product : state.catalog->products) {
            if (product.productID == release.productID && product.isPrivate()) word = "private beta";
            // Stops at the first catalog product with the release's ID, whether or not it is
            // private.
            if (product.productID == release.productID) break;
        }
    }
    const std::string verb = !installed                      ? "Install "
                             : *installed == release.version ? "Repair "
                                                             : "Update to ";
    return verb + word + " " + release.version;
}

ProductAction productAction(const LibraryState& state, const Product& product) {
    using Kind = ProductAction::Kind;
    if (!product.owned) {
        // Parsed once per process from storeProductPagePrefix; the Purchase button is enabled only
        // for an https link on that host.
        static const auto storeHost = Url::parse(storeProductPagePrefix)->host();
        const bool purchasable = product.purchaseURL && product.purchaseURL->scheme() == "https" &&
                                 product.purchaseURL->host() == storeHost;
        return {Kind::purchase, "Purchase", std::nullopt, purchasable};
    }
    // While this product is updating, the action is an untitled installing state, whatever
    // nextAction would say.
    if (isUpdating(state, product)) return {Kind::installing, "", std::nullopt};

    static const Catalog noCatalog;
    const auto& facts = state.product(product.productID);
    const auto next = nextAction(state.catalog ? *state.catalog : noCatalog, product, facts);
    switch (next.kind) {
        case NextAction::Kind::releaseHold:
            return {Kind::releaseHold, "Release", std::nullopt};
        case NextAction::Kind::restartHosts:
            return {Kind::restartDAW, "Restart DAW", std::nullopt};
        case NextAction::Kind::install:
        case NextAction::Kind::update:
        case NextAction::Kind::repair:
            // Install, update and repair all map to one install action; only the title and the
            // release it carries differ.
            return {Kind::install, releaseActionTitle(state, *next.release, facts.installedVersion),
                    next.release};
        case NextAction::Kind::purchase:
        case NextAction::Kind::none:
            break;
    }
    // No action is due and nothing is installed, so the product is waiting for a release.
    if (!facts.installedVersion) return {Kind::releasePending, "Release pending", std::nullopt};
    const auto publicRelease = state.publicRelease(product);
    const auto testRelease = state.testRelease(product);
    const auto& installed = *facts.installedVersion;
    // "Up to date" when the installed version equals either the test or the public release
    // version, and "Installed" otherwise.
    const bool current = (testRelease && testRelease->version == installed) ||
                         (publicRelease && publicRelease->version == installed);
    return {Kind::installed, current ? "Up to date" : "Installed", std::nullopt};
}

// Offers a link to switch channel. No link is given when the product is unowned, updating, has a
// staged update or is held, and a link never repeats the release the main action already points
// to.
std::optional<SecondaryLink> secondaryLink(const LibraryState& state, const Product& product) {
    if (!product.owned || isUpdating(state, product) || state.product(product.productID).pendingVersion ||
        state.product(product.productID).heldVersion) {
        return std::nullopt;
    }
    const auto installed = state.product(product.productID).installedVersion;
    const auto publicRelease = state.publicRelease(product);
    const auto testRelease = state.testRelease(product);
    const auto primary = primaryRelease(publicRelease, testRelease, state.product(product.productID));

    if (product.isPrivate()) {
        // A private product only offers a way back to its test release, when
        // SemanticVersion::isNewer reports the installed version newer than that release.
        if (testRelease && installed && SemanticVersion::isNewer(*installed, testRelease->version) &&
            !sameRelease(primary, *testRelease)) {
            return SecondaryLink{"Return to private beta " + testRelease->version, "", *testRelease};
        }
        return std::nullopt;
    }
    // A stable public release older than the installed build is offered as a return path, with an
    // explanation that the test build is replaced.
    if (publicRelease && publicRelease->channel == "stable" && installed &&
        SemanticVersion::isNewer(*installed, publicRelease->version) &&
        !sameRelease(primary, *publicRelease)) {
        return SecondaryLink{"Return to public " + publicRelease->version,
                             "Replaces the installed test build with the public release", *publicRelease};
    }
    // A test release is offered when it is newer than the public release (or there is none) and
    // newer than the installed version (or nothing is installed). For example, public 1.0.0, test
    // 1.1.0 and installed 1.0.0 give "Use test 1.1.0".
    if (testRelease &&
        (!publicRelease || SemanticVersion::isNewer(testRelease->version, publicRelease->version)) &&
        (!installed || SemanticVersion::isNewer(testRelease->version, *installed)) &&
        !sameRelease(primary, *testRelease)) {
        return SecondaryLink{"Use test " + testRelease->version, "", *testRelease};
    }
    return std::nullopt;
}

std::string installProgressText(const PluginInstaller::Progress& progress, double bytesPerSecond) {
    using Step = PluginInstaller::Progress::Step;
    if (progress.step == Step::verifying) return "Verifying\u2026";
    if (progress.step == Step::installing) return "Installing\u2026";
    // With a total of zero the byte counts mean nothing yet, so a preparing label is shown instead
    // of a zero-of-zero line.
    if (progress.bytesTotal == 0) return "Preparing\u2026";
    auto text = megabytes(static_cast<double>(progress.bytesDone)) + " of " +
                megabytes(static_cast<double>(progress.bytesTotal)) + " MB";
    // Speed is appended only when it is positive; the text reads, for example, "12 of 40 MB · 3
    // MB/s" in the form given by megabytes.
    if (bytesPerSecond > 0) text += " \u00b7 " + megabytes(bytesPerSecond) + " MB/s";
    return text;
}

std::vector<ManagementControl> managementControls(const LibraryState& state, const Product& product) {
    using Kind = ManagementControl::Kind;
    // Controls are disabled while any update runs, not only one for this product.
    const bool enabled = !state.phase.is(Phase::Kind::updating);
    const auto& name = product.name;
    const auto installed = state.product(product.productID).installedVersion;
    const auto held = state.product(product.productID).heldVersion;
    std::vector<ManagementControl> controls;
    // In order: Revert when a revert version is kept, then Release when held or Hold when
    // installed, then Uninstall when installed. The revert wording depends on whether a version is
    // installed now.
    if (const auto previous = state.product(product.productID).revertVersion) {
        const auto replaced = installed ? name + " " + *installed + " is replaced by " + *previous + ", "
                                        : name + " " + *previous + " is installed again, ";
        controls.push_back({Kind::revert, "Revert to " + *previous, enabled, "Revert " + name + "?",
                            replaced + "the version kept on this computer. Automatic updates skip " + name +
                                " until you release it.",
                            "Revert"});
    }
    if (held) {
        controls.push_back({Kind::releaseHold, "Release", enabled, "", "", ""});
    } else if (installed) {
        controls.push_back(
            {Kind::hold, "Hold at " + *installed, enabled, "Hold " + name + " at " + *installed + "?",
             "Automatic updates and Update All skip " + name + " until you release it.", "Hold"});
    }
    if (installed) {
        controls.push_back({Kind::uninstall, "Uninstall", enabled, "Uninstall " + name + "?",
                            "Every format of " + name + " " + *installed +
                                " is removed from this computer. It is kept, so Revert can bring it back.",
                            "Uninstall"});
    }
    return controls;
}

}  // namespace halvex::app
