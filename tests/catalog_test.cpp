/*
 * Checks how the service catalogue is decoded, encoded and queried. Valid product and release
 * templates are varied one member at a time, and json::decodeRecord<Catalog> must either accept
 * the result or throw DecodingError. For malformed text, a second route (parseJSON into a tree,
 * then json::Decoder<Catalog>) must give the same encoded catalogue or the same message as the
 * direct route. The remaining tests cover Product's purchase and store-page values, Release's VST3
 * flag, and how a Catalog picks the installable, test and update release of one product.
 */
#include "core/service/catalog.h"

#include <gtest/gtest.h>

#include "core/service/hub_release.h"

namespace halvex {
namespace {

using JSON = nlohmann::json;

// A product whose required members are all present and valid; id sets product_id.
JSON productJSON(const std::string& id = "prod_a") {
    return {{"product_id", id},
            {"slug", "aurora-delay"},
            {"name", "Aurora Delay"},
            {"bundle_id", "com.halvex.aurora"},
            {"vst3_processor_fuid", "P"},
            {"vst3_controller_fuid", "C"},
            {"icon_url", "https://cdn.example/icon.png"},
            {"owned", true}};
}

// A valid release whose release_id is built from the version, so "1.2.0" gives "rel_1.2.0". The
// product parameter lets selection tests add a release that belongs to another product.
JSON releaseJSON(const std::string& version = "1.0.0", const std::string& channel = "stable",
                 const std::string& product = "prod_a") {
    return {{"release_id", "rel_" + version},
            {"product_id", product},
            {"slug", "aurora-delay"},
            {"name", "Aurora Delay"},
            {"bundle_id", "com.halvex.aurora"},
            {"version", version},
            {"channel", channel},
            {"platform", "macos"},
            {"architectures", {"arm64", "x86_64"}},
            {"minimum_os", "13.0"},
            {"minimum_hub_version", "1.0.0"},
            {"size_bytes", 5000},
            {"sha256", std::string(64, 'a')},
            {"manifest", "a.b.c"},
            {"download_url", "https://cdn.example/a.zip"},
            {"published_at", 1700000000}};
}

// Dumps the tree to text and decodes that, so every case also runs through the text parser.
Catalog decoded(const JSON& document) {
    return json::decodeRecord<Catalog>(document.dump());
}

// Empty products and releases arrays are enough, and subscription then stays absent. A missing
// releases array, truncated text and a top-level array are each rejected.
TEST(CatalogDecoding, MinimalCatalogueDecodesAndOneWithoutReleasesDoesNot) {
    const auto catalog = decoded({{"products", JSON::array()}, {"releases", JSON::array()}});
    EXPECT_TRUE(catalog.products.empty());
    EXPECT_FALSE(catalog.subscription.has_value());
    EXPECT_THROW(decoded({{"products", JSON::array()}}), DecodingError);
    EXPECT_THROW(json::decodeRecord<Catalog>("{\"products\":[],\"releases\":["), DecodingError);
    EXPECT_THROW(json::decodeRecord<Catalog>("[]"), DecodingError);
}

// One member changed in an otherwise valid product or release: does the whole catalogue still decode?
struct MemberCase {
    const char* record;  // "product" or "release"
    const char* member;
    JSON value;  // JSON() with discard=true removes the member
    // When true the member is erased and value is ignored; otherwise value replaces or adds the
    // member.
    bool remove;
    // The expected outcome for the whole catalogue.
    bool decodes;
};

// Sample rules from the table: a null owned fails, while a null visibility or clap decodes as
// absent. size_bytes accepts 5000.0 but rejects 5000.5, "5000" and 2^64-1. Unknown members are
// ignored, and "Owned" counts as unknown because names match case-sensitively.
TEST(CatalogDecoding, RequiredAndOptionalMembersFollowTheStrictRules) {
    const std::vector<MemberCase> table = {
        {"product", "owned", nullptr, true, false},
        {"product", "owned", nullptr, false, false},
        {"product", "owned", "true", false, false},
        {"product", "owned", 1, false, false},
        {"product", "icon_url", "not a url", false, false},
        {"product", "icon_url", 7, false, false},
        {"product", "visibility", nullptr, false, true},
        {"product", "visibility", 3, false, false},
        {"product", "beta_access", "yes", false, false},
        {"product", "purchase_url", "https://store.example/buy", false, true},
        {"product", "purchase_url", "::bad", false, false},
        {"product",
         "discovery",
         {{"category", "Delay"}, {"tagline", "t"}, {"overview", "o"}, {"features", {"a"}}},
         false,
         true},
        {"product", "discovery", {{"category", "Delay"}, {"tagline", "t"}, {"overview", "o"}}, false, false},
        {"product",
         "discovery",
         {{"category", "D"}, {"tagline", "t"}, {"overview", "o"}, {"features", {1}}},
         false,
         false},
        {"product", "unknown_member", {{"anything", 1}}, false, true},
        {"product", "Owned", true, false, true},  // names match exactly; this one is just unknown
        {"release", "size_bytes", 5000.0, false, true},
        {"release", "size_bytes", 5000.5, false, false},
        {"release", "size_bytes", "5000", false, false},
        {"release", "size_bytes", 18446744073709551615ull, false, false},
        {"release", "architectures", "arm64", false, false},
        {"release", "architectures", {"arm64", nullptr}, false, false},
        {"release", "download_url", nullptr, false, false},
        {"release", "vst3", false, false, true},
        {"release", "vst3", "false", false, false},
        {"release",
         "audio_unit",
         {{"bundle_id", "b"}, {"type", "aufx"}, {"subtype", "Aurd"}, {"manufacturer", "Hlvx"}},
         false,
         true},
        {"release", "audio_unit", {{"bundle_id", "b"}, {"type", "aufx"}}, false, false},
        {"release", "clap", {{"bundle_id", "b"}, {"plugin_id", "com.halvex.aurora"}}, false, true},
        {"release", "clap", nullptr, false, true},
        {"release", "published_at", nullptr, true, false},
    };
    // Fresh templates for every row keep each case to exactly one changed member.
    for (const auto& row : table) {
        JSON product = productJSON();
        JSON release = releaseJSON();
        JSON& target = std::string(row.record) == "product" ? product : release;
        if (row.remove) {
            target.erase(row.member);
        } else {
            target[row.member] = row.value;
        }
        // A catalogue of one product and one release, so any failure comes from the changed
        // member.
        const JSON document = {{"products", {product}}, {"releases", {release}}};
        if (row.decodes) {
            EXPECT_NO_THROW(decoded(document)) << row.record << "." << row.member << " = " << row.value;
        } else {
            EXPECT_THROW(decoded(document), DecodingError)
                << row.record << "." << row.member << " = " << row.value;
        }
    }
}

// What decoding gives: the catalogue's encoding, or the error's text.
template <typename Decode>
std::string outcome(Decode decode) {
    // Turns both decoding routes into one comparable string. A success gives the catalogue's
    // encoded dump, and a DecodingError gives its message. Any other exception escapes and fails
    // the test.
    try {
        return decode().encode().dump();
    } catch (const DecodingError& error) {
        return error.what();
    }
}

// A catalogue of one product and one release, with raw text spliced in after the opening brace (front) or
// before the closing one (back) of either record.
std::string spliced(const char* record, const std::string& front, const std::string& back) {
    // substr(1, size - 2) strips the outer braces of the dumped record before front and back are
    // added. For example "{\"a\":1}" with back ",\"b\":2" becomes "{\"a\":1,\"b\":2}". This is why
    // front must end with a comma and back must start with one.
    std::string product = productJSON().dump();
    std::string release = releaseJSON().dump();
    std::string& target = std::string(record) == "product" ? product : release;
    target = "{" + front + target.substr(1, target.size() - 2) + back + "}";
    return "{\"products\":[" + product + "],\"releases\":[" + release + "]}";
}

// The table pins down several rules. With duplicate members the later one wins, so "yes" placed
// after fails and "yes" placed before is overridden by the template's true. Escaped member names
// are matched after unescaping, and null counts as missing for a required member. size_bytes from
// 2^63 up is not an integer, while -2^63 and anything below it is accepted. 1e400, invalid UTF-8,
// a lone surrogate and a raw tab are invalid JSON. Unknown members are skipped even when huge or
// nested 2000 levels deep, and a leading byte order mark is accepted.
TEST(CatalogDecoding, MalformedBodiesGiveTheSameMessagesAsDecodingNlohmannsTree) {
    const std::string prefix = "The data couldn’t be read because ";
    const std::string invalid = prefix + "it isn’t valid JSON.";
    // Two thousand nested empty arrays, used as the value of an unknown member.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    struct Case {
        const char* name;
        std::string body;
        std::string message;  // empty: the catalogue decodes
    };
    const std::vector<Case> table = {
        {"later duplicate counts", spliced("product", "", R"(,"owned":"yes")"),
         prefix + "“products[0].owned” is not a Boolean."},
        {"earlier duplicate ignored", spliced("product", R"("owned":"yes",)", ""), ""},
        {"escaped member name", spliced("product", "", R"(,"\u006fwned":"yes")"),
         prefix + "“products[0].owned” is not a Boolean."},
        {"null is missing", spliced("product", "", R"(,"slug":null)"),
         prefix + "“products[0].slug” is missing."},
        {"wrong type deep down",
         spliced("product", "",
                 R"(,"discovery":{"category":"D","tagline":"t","overview":"o","features":[1]})"),
         prefix + "“products[0].discovery.features[0]” is not a string."},
        {"null element", spliced("release", "", R"(,"architectures":["arm64",null])"),
         prefix + "“releases[0].architectures[1]” is null."},
        {"2^64", spliced("release", "", R"(,"size_bytes":18446744073709551616)"),
         prefix + "“releases[0].size_bytes” is not an integer."},
        {"2^63", spliced("release", "", R"(,"size_bytes":9223372036854775808)"),
         prefix + "“releases[0].size_bytes” is not an integer."},
        {"-2^63", spliced("release", "", R"(,"size_bytes":-9223372036854775808)"), ""},
        {"below -2^63 rounds to it", spliced("release", "", R"(,"size_bytes":-9223372036854775809)"), ""},
        {"exponent", spliced("release", "", R"(,"size_bytes":5e3)"), ""},
        {"beyond double", spliced("release", "", R"(,"size_bytes":1e400)"), invalid},
        {"huge unknown number", spliced("product", "", R"(,"extra":123456789012345678901234567890)"), ""},
        {"deep unknown member", spliced("product", "", ",\"extra\":" + deep), ""},
        {"invalid UTF-8", spliced("product", "", ",\"name\":\"\xff\""), invalid},
        {"lone surrogate", spliced("product", "", R"(,"name":"\ud800")"), invalid},
        {"raw control character", spliced("product", "", ",\"name\":\"a\tb\""), invalid},
        {"byte order mark", "\xEF\xBB\xBF" + spliced("product", "", ""), ""},
        {"truncated", R"({"products":[],"releases":[)", invalid},
        {"trailing text", R"({"products":[],"releases":[]} x)", invalid},
        {"not an object", "[]", prefix + "“the record” is not an object."},
        {"not an array", R"({"products":{},"releases":[]})", prefix + "“products” is not an array."},
    };
    // Both routes must agree on every row. A row that should decode must not yield text beginning
    // with the decoding prefix; rfind(prefix, 0) looks only at position 0.
    for (const auto& row : table) {
        const auto decoder = outcome([&] { return json::decodeRecord<Catalog>(row.body); });
        const auto tree = outcome([&] {
            const auto document = parseJSON(row.body);
            // The tree route starts at a root Location, so error paths begin at the top level such
            // as "products[0]".
            return json::Decoder<Catalog>::decode(document, json::Location());
        });
        EXPECT_EQ(decoder, tree) << row.name;
        if (row.message.empty()) {
            EXPECT_EQ(decoder.rfind(prefix, 0), std::string::npos) << row.name << ": " << decoder;
        } else {
            EXPECT_EQ(decoder, row.message) << row.name;
        }
    }
}

// Absent optionals are left out of the encoding rather than written as null, and a present
// beta_access survives. Decoding the encoding gives back an equal catalogue, and a HubRelease with
// release notes round-trips the same way.
TEST(CatalogDecoding, EncodingLeavesAbsentOptionalsOutAndRoundTrips) {
    JSON product = productJSON();
    product["beta_access"] = true;
    JSON release = releaseJSON();
    release["clap"] = {{"bundle_id", "b"}, {"plugin_id", "p"}};
    const JSON document = {{"subscription",
                            {{"plan_id", "p"},
                             {"name", "All Access"},
                             {"status", "payment_grace"},
                             {"access_until", 1800000000},
                             {"icon_url", "https://cdn.example/plan.png"}}},
                           {"products", {product}},
                           {"releases", {release}}};
    const auto catalog = decoded(document);
    const auto encoded = catalog.encode();
    EXPECT_FALSE(encoded.contains("subscription_offer"));
    EXPECT_FALSE(encoded["products"][0].contains("visibility"));
    EXPECT_FALSE(encoded["releases"][0].contains("vst3"));
    EXPECT_FALSE(encoded["releases"][0].contains("audio_unit"));
    EXPECT_EQ(encoded["products"][0]["beta_access"], true);
    EXPECT_EQ(decoded(encoded), catalog);

    JSON hub = releaseJSON();
    hub["release_notes"] = "Notes";
    const auto hubRelease = json::decodeRecord<HubRelease>(hub.dump());
    EXPECT_EQ(json::decodeRecord<HubRelease>(hubRelease.encode().dump()), hubRelease);
}

// isPurchased is true only when the access source is "purchase" or "purchase_and_subscription" and
// the product is owned. storeURL is the page prefix plus the slug, and only "my-plugin2" among the
// sample slugs gets one. A private product gets none even with that slug. includesVST3 holds for a
// release without a vst3 member and not once vst3 is false.
TEST(CatalogComputedValues, PurchaseStoreURLAndVST3) {
    auto product = Product::decode(json::JSONObject(productJSON(), ""));
    const std::vector<std::pair<std::optional<std::string>, bool>> purchases = {
        {"purchase", true},
        {"purchase_and_subscription", true},
        {"subscription", false},
        {"complimentary", false},
        {std::nullopt, false}};
    for (const auto& [source, purchased] : purchases) {
        product.accessSource = source;
        EXPECT_EQ(product.isPurchased(), purchased) << source.value_or("(absent)");
    }
    product.accessSource = "purchase";
    // With ownership removed, even a "purchase" source is no longer purchased.
    product.owned = false;
    EXPECT_FALSE(product.isPurchased());

    const std::vector<std::pair<std::string, bool>> slugs = {{"my-plugin2", true}, {"my plugin", false},
                                                             {"my_plugin", false}, {"pl\u00fcgin", false},
                                                             {"", false},          {"../x", false}};
    for (const auto& [slug, hasURL] : slugs) {
        product.slug = slug;
        const auto url = product.storeURL();
        EXPECT_EQ(url.has_value(), hasURL) << slug;
        if (url) {
            EXPECT_EQ(url->string(), std::string(storeProductPagePrefix) + slug);
        }
    }
    product.slug = "my-plugin2";
    product.visibility = "private";
    EXPECT_FALSE(product.storeURL().has_value());

    auto release = Release::decode(json::JSONObject(releaseJSON(), ""));
    EXPECT_TRUE(release.includesVST3());
    release.vst3 = false;
    EXPECT_FALSE(release.includesVST3());
}

// Selection rules over one product's releases.
struct SelectionCase {
    const char* name;
    // Each pair becomes a release of the subject product via releaseJSON.
    std::vector<std::pair<std::string, std::string>> releases;  // version, channel (in catalogue order)
    // An absent value leaves the member out of the product JSON.
    std::optional<std::string> visibility;
    std::optional<bool> betaAccess;
    bool owned;
    // The installed version passed to updateRelease; absent means nothing is installed.
    std::optional<std::string> installed;
    // The recorded channel passed to updateRelease.
    std::optional<std::string> channel;
    // Expected versions of the three picks; an absent value means no release is expected.
    std::optional<std::string> expectedInstallable;
    std::optional<std::string> expectedTest;
    std::optional<std::string> expectedUpdate;
};

// Traced examples from the table. With 1.2.0 and 1.3.0 both stable and 1.2.0 installed, the
// installable pick is the first stable in catalogue order (1.2.0) and the update is the newest
// (1.3.0). When 1.4.0-beta.2 is installed above stable 1.3.0 and beta access is granted, the test
// pick is the first beta, 1.4.0-beta.1, and the update is 1.4.0-beta.3. An unparseable "banana"
// listed first remains both the installable and the update pick.
TEST(CatalogSelection, Table) {
    using Releases = std::vector<std::pair<std::string, std::string>>;
    const Releases stableTwo = {{"1.2.0", "stable"}, {"1.3.0", "stable"}};
    const std::vector<SelectionCase> table = {
        {"first stable installs, newest updates", stableTwo, {}, {}, true, "1.2.0", {}, "1.2.0", {}, "1.3.0"},
        {"not owned: no update", stableTwo, {}, {}, false, "1.2.0", {}, "1.2.0", {}, {}},
        {"nothing installed: no update", stableTwo, {}, {}, true, {}, {}, "1.2.0", {}, {}},
        {"installed beyond stable follows beta, without access nothing",
         {{"1.3.0", "stable"}, {"1.4.0-beta.1", "beta"}},
         {},
         false,
         true,
         "1.4.0-beta.2",
         {},
         "1.3.0",
         {},
         {}},
        {"installed beyond stable follows beta",
         {{"1.3.0", "stable"}, {"1.4.0-beta.1", "beta"}, {"1.4.0-beta.3", "beta"}},
         {},
         true,
         true,
         "1.4.0-beta.2",
         {},
         "1.3.0",
         "1.4.0-beta.1",
         "1.4.0-beta.3"},
        {"beta equal to latest stable stays stable",
         {{"1.3.0", "beta"}, {"1.3.0", "stable"}, {"1.4.0-rc.1", "beta"}},
         {},
         true,
         true,
         "1.3.0",
         {},
         "1.3.0",
         "1.3.0",
         "1.3.0"},
        {"installed exact beta with newer stable elsewhere follows beta",
         {{"1.2.0", "stable"}, {"1.3.0-beta.1", "beta"}, {"1.3.0-beta.2", "beta"}},
         {},
         true,
         true,
         "1.3.0-beta.1",
         {},
         "1.2.0",
         "1.3.0-beta.1",
         "1.3.0-beta.2"},
        {"recorded nightly: nothing", stableTwo, {}, true, true, "1.2.0", "nightly", "1.2.0", {}, {}},
        {"recorded beta without access: nothing",
         stableTwo,
         {},
         false,
         true,
         "1.2.0",
         "beta",
         "1.2.0",
         {},
         {}},
        {"private with stable recorded: nothing",
         {{"1.0.0", "beta"}, {"1.1.0", "stable"}},
         "private",
         true,
         true,
         "1.0.0",
         "stable",
         "1.0.0",
         "1.0.0",
         {}},
        {"private follows beta",
         {{"1.0.0", "beta"}, {"1.1.0", "beta"}},
         "private",
         true,
         true,
         "1.0.0",
         {},
         "1.0.0",
         "1.0.0",
         "1.1.0"},
        {"private without beta access: nothing to install",
         {{"1.0.0", "beta"}},
         "private",
         false,
         true,
         "1.0.0",
         {},
         {},
         {},
         {}},
        {"private unowned: nothing to install",
         {{"1.0.0", "beta"}},
         "private",
         true,
         false,
         {},
         {},
         {},
         {},
         {}},
        {"unparseable first stays the pick",
         {{"banana", "stable"}, {"2.0.0", "stable"}},
         {},
         {},
         true,
         "1.0.0",
         "stable",
         "banana",
         {},
         "banana"},
        {"unparseable later never becomes the pick",
         {{"1.0.0", "stable"}, {"x.y.z", "stable"}},
         {},
         {},
         true,
         "1.0.0",
         {},
         "1.0.0",
         {},
         "1.0.0"},
        {"no releases", {}, {}, true, true, "1.0.0", {}, {}, {}, {}},
    };
    for (const auto& row : table) {
        JSON releases = JSON::array();
        for (const auto& [version, channel] : row.releases) releases.push_back(releaseJSON(version, channel));
        // A newer 9.9.9 release of another product is added to every row; it would win any pick
        // unless selection filtered releases by product.
        releases.push_back(releaseJSON("9.9.9", "stable", "prod_other"));
        JSON product = productJSON();
        // Visibility and beta access are set only when the row gives them, so their absent
        // defaults are also exercised.
        product["owned"] = row.owned;
        if (row.visibility) product["visibility"] = *row.visibility;
        if (row.betaAccess) product["beta_access"] = *row.betaAccess;
        const auto catalog = decoded({{"products", {product}}, {"releases", releases}});
        const auto& subject = catalog.products.front();
        // Reduces an optional release to its optional version so results compare directly with the
        // table and print readably.
        const auto version = [](const std::optional<Release>& release) -> std::optional<std::string> {
            if (!release) return std::nullopt;
            return release->version;
        };
        EXPECT_EQ(version(catalog.installableRelease(subject)), row.expectedInstallable) << row.name;
        EXPECT_EQ(version(catalog.testRelease(subject)), row.expectedTest) << row.name;
        EXPECT_EQ(version(catalog.updateRelease(subject, row.installed, row.channel)), row.expectedUpdate)
            << row.name;
    }
}

}  // namespace
}  // namespace halvex
