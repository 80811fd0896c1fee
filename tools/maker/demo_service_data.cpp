/*
 * Writes the demo service's data folder: a catalogue of products and signed plugin releases, their
 * zipped archives and deltas under files/, icons and artwork, single release records under
 * extras/, and optionally a hub release record. writeDemoServiceData builds everything in a
 * sibling "-making" folder, walks demoProducts in order and asks DemoWriter for each product's
 * record and then each of its releases, and only then replaces the output folder. DemoWriter
 * writes and seals bundles under a .work folder with the trust set's leaf, packages them with the
 * service's private key, and keeps each packaged release by "<slug>-<version>". A release listed
 * in deltaBases looks up its base there, so each base must be written before the release that
 * names it.
 */
#include "tools/maker/demo_service_data.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "platform/file_io.h"
#include "platform/property_list.h"
#include "platform/sha256.h"
#include "tools/maker/demo_images.h"

namespace halvex::maker {

namespace {

using platform::PropertyValue;

// A null audioUnitType means the release has no Audio Unit wrapper.
struct Formats {
    bool vst3 = true;
    std::optional<std::string> audioUnitType = "aufx";  // "aumu" for instruments
    bool clap = true;
};

// Defaults to all three formats, with an effect-type Audio Unit.
struct DemoRelease {
    std::string version;
    std::string channel = "stable";
    Formats formats{};
    bool artwork = false;
    std::optional<std::string> audience{};
    // Served but left out of the catalogue (written to extras/).
    bool extra = false;
};

// accent is the colour handed to demoIcon and demoInterface; the optional fields reach the product
// record only when set.
struct DemoProduct {
    std::string slug;
    std::string name;
    std::string subtype;  // the Audio Unit subtype code
    std::uint32_t accent;
    bool owned;
    std::optional<std::string> accessSource;
    std::optional<std::string> visibility;
    std::optional<bool> betaAccess;
    std::vector<DemoRelease> releases;
};

// Releases served with a signed delta from an earlier version of their product, which an update from that
// version downloads instead of the whole archive.
const std::map<std::string, std::string> deltaBases = {{"aurora-delay-1.3.0", "1.2.0"},
                                                       {"aurora-delay-1.4.0", "1.3.0"}};

// Aggregate order is VST3, Audio Unit type, CLAP.
const Formats vst3Only{true, std::nullopt, false};
const Formats vst3AndClap{true, std::nullopt, true};
const Formats vst3AndAudioUnit{true, "aufx", false};
const Formats instrument{true, "aumu", true};
const Formats clapOnly{false, std::nullopt, true};

// The catalogue a signed-in demo user sees. Aurora Delay lists 1.2.0 before 1.3.0, so the install action
// takes 1.2.0 and an update to 1.3.0 follows; 1.4.0 waits in extras/.
std::vector<DemoProduct> demoProducts() {
    // One product per row reads as the table it is.
    // clang-format off
    return {
        {"aurora-delay", "Aurora Delay", "Aurd", 0x59c3ff, true, "purchase", {}, {},
         {{"1.2.0"}, {"1.3.0"}, {.version = "1.4.0", .extra = true}}},
        {"basalt-compressor", "Basalt Compressor", "Bslt", 0xff8a5b, true, "subscription", {}, {},
         {{.version = "2.0.1", .formats = vst3Only}}},
        {"cinder-drive", "Cinder Drive", "Cndr", 0xff5b6e, true, "purchase", {}, true,
         {{"1.4.0"}, {.version = "1.5.0-beta.2", .channel = "beta", .artwork = true}}},
        {"drift-chorus", "Drift Chorus", "Drft", 0x7fe0b6, true, "subscription", {}, {},
         {{.version = "1.0.3", .formats = vst3AndClap}}},
        {"ember-synth", "Ember Synth", "Embr", 0xffb347, false, {}, {}, {},
         {{.version = "1.1.0", .formats = instrument}}},
        {"fjord-reverb", "Fjord Reverb", "Fjrd", 0x6fa8ff, true, "purchase_and_subscription", {}, {},
         {{"3.2.0"}}},
        {"glacier-eq", "Glacier EQ", "Glcr", 0x9be7ff, true, "subscription", {}, {},
         {{.version = "1.0.0", .formats = vst3AndAudioUnit}}},
        {"harbor-limiter", "Harbor Limiter", "Hrbr", 0xc3a6ff, false, {}, {}, {}, {{"2.1.0"}}},
        {"iris-filter", "Iris Filter", "Iris", 0xe07fff, true, "private_beta", "private", true,
         {{.version = "0.9.0-beta.3",
           .channel = "beta",
           .formats = clapOnly,
           .artwork = true,
           .audience = "internal"}}},
        {"juniper-keys", "Juniper Keys", "Jnpr", 0x8fd16a, true, "complimentary", {}, {},
         {{.version = "1.2.2", .formats = instrument}}},
        {"kestrel-gate", "Kestrel Gate", "Kstr", 0xf2d35b, true, "subscription", {}, {},
         {{.version = "1.1.0", .formats = vst3Only}}},
        {"lumen-shimmer", "Lumen Shimmer", "Lumn", 0xfff1a8, false, {}, {}, {}, {{"1.0.0"}}},
    };
    // clang-format on
}

// Written literally into every served address.
constexpr const char* baseURL = "{{BASE_URL}}";
// Store pages open in the user's own browser, which the stand-in reaches over plain http.
constexpr const char* browserURL = "{{BROWSER_URL}}";
// 3 × 1024 × 1024 = 3,145,728 bytes, a multiple of 8, so the preset loop fills every byte.
constexpr std::size_t presetBytes = 3 * 1024 * 1024;

// Drops the hyphens: "aurora-delay" gives "auroradelay", used in bundle, product and release
// identifiers.
std::string wordOf(const std::string& slug) {
    std::string word;
    for (const char c : slug) {
        if (c != '-') word += c;
    }
    return word;
}

// "1.5.0-beta.2" gives "1_5_0_beta_2".
std::string idSafe(const std::string& version) {
    std::string text = version;
    for (auto& c : text) {
        if (c == '.' || c == '-') c = '_';
    }
    return text;
}

// The first 32 hex digits of the seed's SHA-256, uppercased; the same seed always gives the same
// identifier.
std::string fuid(const std::string& seed) {
    std::string hex = platform::sha256Hex(seed).substr(0, 32);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// uname's result is not checked; the zeroed struct then gives an empty string. "aarch64" is
// renamed "arm64", and any other machine name such as "x86_64" passes through.
std::string thisMachine() {
    utsname name{};
    ::uname(&name);
    const std::string machine = name.machine;
    return machine == "aarch64" ? "arm64" : machine;
}

// Factory presets: incompressible, so that a download takes long enough to show its progress.
std::string presetData(const std::string& seed) {
    // Seeded from the slug, so every release of a product carries the same preset bytes.
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937_64 random(sequence);
    std::string bytes(presetBytes, '\0');
    for (std::size_t index = 0; index + 8 <= bytes.size(); index += 8) {
        const auto value = random();
        std::memcpy(bytes.data() + index, &value, 8);
    }
    return bytes;
}

// Parent folders are created first; a failed open or write throws with the path.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// emplace keeps any of the three keys already in info. The executable is a Mach-O with arm64 and
// x86_64 slices, each holding the payload.
std::filesystem::path writeBundle(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& identifier, const std::string& version,
                                  const std::string& executable, const std::string& payload,
                                  PropertyValue::Dictionary info = {}) {
    const auto bundle = folder / name;
    info.emplace("CFBundleIdentifier", identifier);
    info.emplace("CFBundleShortVersionString", version);
    info.emplace("CFBundleExecutable", executable);
    writeFile(bundle / "Contents" / "Info.plist", platform::xmlPropertyList(PropertyValue(info)));
    writeFile(bundle / "Contents" / "MacOS" / executable,
              machOExecutable({cpuTypeARM64, cpuTypeX86_64}, payload));
    return bundle;
}

class DemoWriter {
  public:
    DemoWriter(const TrustSet& trust, std::filesystem::path out)
        : trust_(trust), out_(std::move(out)), work_(out_ / ".work") {}

    // For Aurora Delay 1.3.0: word "auroradelay", bundle ID "com.halvex.auroradelay", stem
    // "aurora-delay-1.3.0", executable "Aurora", release ID "rel_auroradelay_1_3_0".
    nlohmann::json release(const DemoProduct& product, const DemoRelease& release) {
        const std::string word = wordOf(product.slug);
        const std::string bundleID = "com.halvex." + word;
        const std::string stem = product.slug + "-" + release.version;
        const auto source = work_ / stem;
        const std::string engine = "engine " + product.slug + " " + release.version;
        // A name with no space gives the whole name, since find returns npos and substr then takes
        // everything.
        const std::string executable = product.name.substr(0, product.name.find(' '));

        std::optional<std::filesystem::path> vst3;
        if (release.formats.vst3) {
            vst3 = writeBundle(source, executable + ".vst3", bundleID, release.version, executable, engine);
            // The presets are written before sealing, so the seal covers them.
            writeFile(*vst3 / "Contents" / "Resources" / "factory-presets.bin", presetData(product.slug));
            sealBundle(*vst3, bundleID, trust_.leaf);
        }
        // For ".au", Aurora gets "Aurora.component" with ID "com.halvex.auroradelay.au" and
        // executable "Auroraau". The inner plugin.bundle holding the engine is sealed before the
        // outer bundle, so the outer seal covers the inner one.
        const auto wrapper = [&](const std::string& extension, const std::string& suffix,
                                 PropertyValue::Dictionary info) {
            const auto bundle =
                writeBundle(source, executable + extension, bundleID + suffix, release.version,
                            executable + suffix.substr(1), suffix.substr(1), std::move(info));
            const auto inner = writeBundle(bundle / "Contents" / "Resources", "plugin.bundle", bundleID,
                                           release.version, executable, engine);
            sealBundle(inner, bundleID, trust_.leaf);
            // Without a VST3 (the CLAP-only Iris Filter), the wrapper carries the presets itself.
            if (!vst3)
                writeFile(bundle / "Contents" / "Resources" / "factory-presets.bin",
                          presetData(product.slug));
            sealBundle(bundle, bundleID + suffix, trust_.leaf);
        };

        ReleaseSpec spec;
        spec.releaseID = "rel_" + word + "_" + idSafe(release.version);
        spec.productID = "prod_" + word;
        spec.slug = product.slug;
        spec.name = product.name;
        spec.bundleID = bundleID;
        spec.version = release.version;
        spec.channel = release.channel;
        spec.minimumOS = "5.0";
        spec.minimumHubVersion = "1.0.5";
        spec.downloadURL = std::string(baseURL) + "/files/releases/" + stem + ".zip";
        // Releases are published one day (86,400 s) apart in write order across all products; the
        // first gets 1,760,086,400. The same counter picks the artwork variant.
        spec.publishedAt = 1'760'000'000 + static_cast<std::int64_t>(++published_) * 86'400;
        spec.audience = release.audience;
        // Set only to turn VST3 off; otherwise the spec's own default stands.
        if (!release.formats.vst3) spec.vst3 = false;
        if (release.formats.audioUnitType) {
            PropertyValue::Array components = {
                PropertyValue::Dictionary{{"type", *release.formats.audioUnitType},
                                          {"subtype", product.subtype},
                                          {"manufacturer", std::string("Hlvx")}}};
            wrapper(".component", ".au", {{"AudioComponents", components}});
            spec.audioUnit = nlohmann::json{{"bundle_id", bundleID + ".au"},
                                            {"type", *release.formats.audioUnitType},
                                            {"subtype", product.subtype},
                                            {"manufacturer", "Hlvx"}};
        }
        if (release.formats.clap) {
            wrapper(".clap", ".clap", {{"HVXCLAPPluginID", bundleID}});
            spec.clap = nlohmann::json{{"bundle_id", bundleID + ".clap"}, {"plugin_id", bundleID}};
        }
        // Every top-level bundle in the work folder goes into the archive, sorted so the order
        // doesn't depend on the directory listing.
        for (const auto& entry : std::filesystem::directory_iterator(source))
            spec.bundles.push_back(entry.path());
        std::sort(spec.bundles.begin(), spec.bundles.end());
        const auto archive = out_ / "files" / "releases" / (stem + ".zip");
        auto packaged = packageRelease(spec, archive, trust_.service.privatePEM);
        // Packaged once without deltas; a release with a base then gets its delta against the
        // base's archive and is described again, so the signed record lists the delta.
        if (const auto base = deltaBases.find(stem); base != deltaBases.end()) {
            // at throws when the base was not written earlier. Aurora Delay 1.3.0 uses 1.2.0's
            // archive and names the file "aurora-delay-1.3.0-from-1.2.0.hvxdelta".
            const auto& from = packaged_.at(product.slug + "-" + base->second);
            const auto name = stem + "-from-" + base->second + ".hvxdelta";
            spec.deltas = {
                makeDelta(from.archive, from.release, archive, out_ / "files" / "releases" / name, name)
                    .record};
            packaged = describeRelease(spec, archive, trust_.service.privatePEM);
        }
        // Extras are kept too: 1.4.0 is an extra yet still finds 1.3.0 here.
        packaged_.emplace(stem, packaged);
        if (release.artwork) {
            writeFile(out_ / "artwork" / (spec.releaseID + ".png"),
                      demoInterface(product.accent, published_));
        }
        return packaged.release;
    }

    // The processor and controller identifiers come from different seeds of the same bundle ID, so
    // they differ yet stay fixed from run to run.
    nlohmann::json product(const DemoProduct& product) {
        const std::string word = wordOf(product.slug);
        const std::string bundleID = "com.halvex." + word;
        writeFile(out_ / "files" / "media" / "icons" / (product.slug + ".png"),
                  demoIcon(product.accent, static_cast<unsigned>(product.name.size())));
        nlohmann::json record = {
            {"product_id", "prod_" + word},
            {"slug", product.slug},
            {"name", product.name},
            {"bundle_id", bundleID},
            {"vst3_processor_fuid", fuid(bundleID + ":processor")},
            {"vst3_controller_fuid", fuid(bundleID + ":controller")},
            {"icon_url", std::string(baseURL) + "/files/media/icons/" + product.slug + ".png"},
            {"owned", product.owned},
            {"purchase_url", std::string(browserURL) + "/store/" + product.slug}};
        if (product.accessSource) record["access_source"] = *product.accessSource;
        if (product.visibility) record["visibility"] = *product.visibility;
        if (product.betaAccess) record["beta_access"] = *product.betaAccess;
        return record;
    }

    // Edits a copy of the built app, never the build itself.
    nlohmann::json hubRelease(const std::filesystem::path& built, const std::optional<std::string>& version) {
        const auto bundle = work_ / "hub" / "HALVEX HUB.app";
        std::filesystem::create_directories(bundle.parent_path());
        std::filesystem::copy(
            built, bundle,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        const auto infoPath = bundle / "Contents" / "Info.plist";
        auto info = *platform::readPropertyList(infoPath).dictionary();
        // Without a given version the minor part is raised: a built 1.0.5 gives 1.1.0, archive
        // "HALVEX-HUB-1.1.0.zip" and release ID "hub_1_1_0".
        const std::string newVersion =
            version ? *version : raisedMinor(info.at("CFBundleShortVersionString"));
        info["CFBundleShortVersionString"] = newVersion;
        info["CFBundleVersion"] = newVersion;
        writeFile(infoPath, platform::xmlPropertyList(PropertyValue(info)));
        // The old seal no longer matches the edited Info.plist, so it is removed and the bundle
        // sealed again.
        std::filesystem::remove_all(bundle / "Contents" / "_CodeSignature");
        sealBundle(bundle, "com.halvex.hub", trust_.leaf);

        const std::string name = "HALVEX-HUB-" + newVersion + ".zip";
        ReleaseSpec spec;
        spec.releaseID = "hub_" + idSafe(newVersion);
        spec.productID = "halvex-hub";
        spec.slug = "halvex-hub";
        spec.name = "HALVEX HUB";
        spec.bundleID = "com.halvex.hub";
        spec.version = newVersion;
        // Only the machine running the maker is listed.
        spec.architectures = {thisMachine()};
        spec.minimumOS = "5.0";
        spec.downloadURL = std::string(baseURL) + "/files/hub/" + name;
        spec.publishedAt = 1'770'000'000;
        spec.bundles = {bundle};
        const auto archive = out_ / "files" / "hub" / name;
        auto packaged = packageRelease(spec, archive, trust_.service.privatePEM);
        // The delta from the hub the demo starts with: the built bundle, as its own release would ship it.
        const auto installed = infoVersion(built);
        // The installed hub is packaged into .work only as the delta's base; that archive is not
        // served.
        ReleaseSpec from = spec;
        from.releaseID = "hub_" + idSafe(installed);
        from.version = installed;
        from.bundles = {built};
        const auto fromArchive = work_ / "hub" / ("HALVEX-HUB-" + installed + ".zip");
        const auto fromRelease = packageRelease(from, fromArchive, trust_.service.privatePEM);
        const auto deltaName = "HALVEX-HUB-" + newVersion + "-from-" + installed + ".hvxdelta";
        spec.deltas = {makeDelta(fromArchive, fromRelease.release, archive,
                                 out_ / "files" / "hub" / deltaName, deltaName)
                           .record};
        packaged = describeRelease(spec, archive, trust_.service.privatePEM);
        // Added after describeRelease, so the notes sit outside what it signed.
        packaged.release["release_notes"] = "Faster library search and clearer update notices.";
        return packaged.release;
    }

    void finish() { std::filesystem::remove_all(work_); }

  private:
    // at throws when the key is missing; a value that isn't a string falls back to "1.0.0".
    static std::string infoVersion(const std::filesystem::path& bundle) {
        const auto info = *platform::readPropertyList(bundle / "Contents" / "Info.plist").dictionary();
        const auto* version = info.at("CFBundleShortVersionString").string();
        return version != nullptr ? *version : "1.0.0";
    }

    // "1.4.2" gives "1.5.0"; "2.9" has no second dot, so the rest "9" is the minor and gives
    // "2.10.0"; "3" throws, and a non-numeric minor makes stoi throw.
    static std::string raisedMinor(const PropertyValue& version) {
        const std::string text = version.string() != nullptr ? *version.string() : "1.0.0";
        const auto first = text.find('.');
        const auto second = text.find('.', first + 1);
        if (first == std::string::npos)
            throw std::runtime_error("hub version " + text + " has no minor part");
        const int minor = std::stoi(text.substr(first + 1, second - first - 1));
        return text.substr(0, first) + "." + std::to_string(minor + 1) + ".0";
    }

    const TrustSet& trust_;
    std::map<std::string, PackagedRelease> packaged_;  // by "<slug>-<version>", for the deltas of later ones
    std::filesystem::path out_;
    std::filesystem::path work_;
    unsigned published_ = 0;
};

// Two-space indentation and a closing newline.
void writeJSON(const std::filesystem::path& path, const nlohmann::json& value) {
    writeFile(path, value.dump(2) + "\n");
}

}  // namespace

// The output is absolute and normalised so that its parent and name give the sibling working
// folder, e.g. "/data/demo" builds in "/data/.demo-making".
void writeDemoServiceData(const TrustSet& trust, const DemoServiceOptions& options) {
    const auto out = std::filesystem::absolute(options.out).lexically_normal();
    const auto making = out.parent_path() / ("." + out.filename().string() + "-making");
    // Clears whatever an earlier run left there before building.
    std::filesystem::remove_all(making);
    // Removes the working folder when an exception leaves early; after the rename the path is gone
    // and this does nothing.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{making};

    DemoWriter writer(trust, making);
    nlohmann::json products = nlohmann::json::array();
    nlohmann::json releases = nlohmann::json::array();
    // Products and their releases are written in table order, which puts each delta base before
    // the release that needs it.
    for (const auto& product : demoProducts()) {
        products.push_back(writer.product(product));
        for (const auto& release : product.releases) {
            auto record = writer.release(product, release);
            // An extra is served but written as its own record, e.g.
            // "extras/aurora-delay-1.4.0.json", instead of joining the catalogue.
            if (release.extra) {
                writeJSON(making / "extras" / (product.slug + "-" + release.version + ".json"), record);
            } else {
                releases.push_back(std::move(record));
            }
        }
    }
    writeFile(making / "files" / "media" / "icons" / "nova-access.png", demoIcon(0x7fe0b6, 3));
    const std::string icon = std::string(baseURL) + "/files/media/icons/nova-access.png";
    writeJSON(making / "catalog.json", {{"subscription",
                                         {{"plan_id", "nova-access"},
                                          {"name", "NOVA ACCESS"},
                                          {"status", "active"},
                                          {"access_until", 1'830'297'600},
                                          {"icon_url", icon}}},
                                        {"subscription_offer",
                                         {{"plan_id", "nova-access-annual"},
                                          {"name", "NOVA ACCESS Annual"},
                                          {"purchase_url", std::string(browserURL) + "/store/nova-access"},
                                          {"icon_url", icon}}},
                                        {"products", products},
                                        {"releases", releases}});
    // Without a built hub bundle no hub release is written.
    if (options.hubBundle) {
        writeJSON(making / "hub-latest.json", writer.hubRelease(*options.hubBundle, options.hubVersion));
    }
    // Removes .work so it is not moved along with the output.
    writer.finish();

    // The old output is removed only after everything was built, and the finished folder then
    // takes its place.
    std::filesystem::remove_all(out);
    std::filesystem::rename(making, out);
}

}  // namespace halvex::maker
