/*
 * Builds signed release records for tests. plugin() writes sealed bundles for each requested
 * format into a source folder, and hub() takes an existing image folder. Both hand their sorted
 * entries to package(), which zips and signs them. Names share one counter, so every archive and
 * release id differs. delta() and serveDelta() make delta records between two packaged releases,
 * and withDeltas() re-signs a manifest carrying a list of them.
 */
#include "tests/support/release_builder.h"

#include <algorithm>
#include <cctype>

#include "core/foundation/json_decoding.h"
#include "platform/sha256.h"
#include "tests/support/plugin_fixtures.h"

namespace halvex::test {
namespace {

std::string capitalised(std::string text) {
    // Upper-cases only the first character: "reverb" becomes "Reverb".
    if (!text.empty())
        text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    return text;
}

// Writes the release's sealed bundles into `source`.
void writeBundles(const PluginReleaseSpec& spec, const std::filesystem::path& source,
                  const maker::TrustSet& trust) {
    const std::string id = "com.halvex." + spec.product;
    const std::string stem = capitalised(spec.product);
    // The VST3 bundle is this engine itself; the AU and CLAP bundles wrap it, each with its own
    // identifier and executable.
    const BundleSpec engine{
        .identifier = id,
        .version = spec.version,
        .executable = stem,
        .payload = spec.enginePayload.empty() ? "engine " + spec.version : spec.enginePayload};
    if (spec.vst3) writeSealedBundle(source, stem + ".vst3", engine, trust.leaf);
    if (spec.audioUnit) {
        platform::PropertyValue::Array components = {
            platform::PropertyValue::Dictionary{{"type", std::string("aufx")},
                                                {"subtype", std::string("Aurd")},
                                                {"manufacturer", std::string("Hlvx")}}};
        writeSealedWrapper(source, stem + ".component",
                           {.identifier = id + ".au",
                            .version = spec.version,
                            .executable = stem + "AU",
                            .payload = "au " + spec.version,
                            .extraInfo = {{"AudioComponents", components}}},
                           engine, trust.leaf);
    }
    if (spec.clap) {
        writeSealedWrapper(source, stem + ".clap",
                           {.identifier = id + ".clap",
                            .version = spec.version,
                            .executable = stem + "CLAP",
                            .payload = "clap " + spec.version,
                            .extraInfo = {{"HVXCLAPPluginID", id}}},
                           engine, trust.leaf);
    }
    // Runs after every bundle is written, so it can alter finished bundles.
    if (spec.tamper) spec.tamper(source);
}

std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path());
    // Sorted, because directory iteration order is unspecified.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The served folder of a packaged archive: the path of its address below "/files/".
std::string servedFolderOf(const maker::PackagedRelease& release) {
    const auto address = release.release.at("download_url").get<std::string>();
    const auto files = address.find("/files/");
    // ".../files/releases/reverb-1.0.0-1.zip" gives "releases". Without "/files/", the address is
    // kept whole up to its last slash.
    const auto folder = address.substr(files == std::string::npos ? 0 : files + 7);
    return folder.substr(0, folder.rfind('/'));
}

}  // namespace

ReleaseBuilder::ReleaseBuilder(std::filesystem::path folder, Publish publish)
    : folder_(std::move(folder)), publish_(std::move(publish)) {}

std::string ReleaseBuilder::nextName(const std::string& stem) {
    // Pre-increment, so the first name from stem "reverb-1.0.0" is "reverb-1.0.0-1".
    return stem + "-" + std::to_string(++count_);
}

maker::PackagedRelease ReleaseBuilder::plugin(const PluginReleaseSpec& spec) {
    // The spec's own trust set wins; otherwise trust() supplies the signer.
    const auto& signer = spec.trust ? *spec.trust : trust();
    const auto name = nextName(spec.product + "-" + spec.version);
    const auto source = folder_ / "Source" / name;
    writeBundles(spec, source, signer);

    maker::ReleaseSpec release;
    release.releaseID = "rel_" + name;
    release.productID = "prod_" + spec.product;
    release.slug = spec.product;
    release.name = spec.name.empty() ? capitalised(spec.product) : spec.name;
    release.bundleID = "com.halvex." + spec.product;
    release.version = spec.version;
    release.channel = spec.channel;
    release.audience = spec.audience;
    release.minimumOS = "1.0";
    release.minimumHubVersion = spec.minimumHubVersion;
    // Set only to turn VST3 off; otherwise ReleaseSpec's own value stands.
    if (!spec.vst3) release.vst3 = false;
    if (spec.audioUnit) {
        release.audioUnit = nlohmann::json{{"bundle_id", release.bundleID + ".au"},
                                           {"type", "aufx"},
                                           {"subtype", "Aurd"},
                                           {"manufacturer", "Hlvx"}};
    }
    if (spec.clap)
        release.clap =
            nlohmann::json{{"bundle_id", release.bundleID + ".clap"}, {"plugin_id", release.bundleID}};
    release.bundles = entriesOf(source);
    return package(std::move(release), "releases", name, signer);
}

maker::PackagedRelease ReleaseBuilder::hub(const std::filesystem::path& image, const HubReleaseSpec& spec) {
    const auto& signer = spec.trust ? *spec.trust : trust();
    const auto name = nextName("hub-" + spec.version);
    maker::ReleaseSpec release;
    // nextName has just raised count_, so the id carries the same number as the name.
    release.releaseID = "hub_" + std::to_string(count_);
    release.productID = "halvex-hub";
    release.bundleID = "com.halvex.hub";
    release.version = spec.version;
    release.architectures = spec.architectures;
    release.minimumOS = "1.0";
    release.bundles = entriesOf(image);
    auto packaged = package(std::move(release), "hub", name, signer);
    // Set on the outer record after package() signed the manifest, so the notes are not part of
    // the signed token.
    packaged.release["release_notes"] = spec.releaseNotes;
    if (spec.change) {
        spec.change(packaged.release, packaged.manifest);
        // Re-signs the token from the edited manifest with the same signer's service key.
        packaged.release["manifest"] = maker::signToken(packaged.manifest.dump(), signer.service.privatePEM);
    }
    return packaged;
}

maker::PackagedRelease ReleaseBuilder::package(maker::ReleaseSpec spec, const std::string& servedFolder,
                                               const std::string& name, const maker::TrustSet& signer) {
    const auto archive = folder_ / "Archives" / (name + ".zip");
    const auto path = servedFolder + "/" + name + ".zip";
    std::filesystem::create_directories(archive.parent_path());
    // The address is signed into the record, so it is known before the archive exists.
    spec.downloadURL = publish_ ? publish_(path, archive) : "https://cdn.example/" + path;
    return maker::packageRelease(spec, archive, signer.service.privatePEM);
}

maker::DeltaRecord ReleaseBuilder::delta(const maker::PackagedRelease& from, const maker::PackagedRelease& to,
                                         const std::function<void(const std::filesystem::path&)>& change) {
    // The target archive's stem plus the source version: "reverb-1.1.0-2" from "1.0.0" gives
    // "reverb-1.1.0-2-from-1.0.0".
    const auto name = to.archive.stem().string() + "-from-" + from.manifest.at("version").get<std::string>();
    const auto file = folder_ / "Deltas" / (name + ".hvxdelta");
    std::filesystem::create_directories(file.parent_path());
    auto record = maker::makeDelta(from.archive, from.release, to.archive, file, name + ".hvxdelta").record;
    // The record was taken before this runs, so it describes the delta as made, not as changed.
    if (change) change(file);
    // Served beside the target's archive, under the same folder.
    if (publish_) publish_(servedFolderOf(to) + "/" + name + ".hvxdelta", file);
    return record;
}

maker::DeltaRecord ReleaseBuilder::serveDelta(const maker::PackagedRelease& from,
                                              const maker::PackagedRelease& to,
                                              const std::filesystem::path& file) {
    const auto name = file.filename().string();
    if (publish_) publish_(servedFolderOf(to) + "/" + name, file);
    // Size and hash come from the file as it is now, so a handmade file gets a record that matches
    // it.
    return {from.manifest.at("version").get<std::string>(),
            maker::manifestPayloadSHA256(from.release.at("manifest").get<std::string>()), name,
            static_cast<std::int64_t>(std::filesystem::file_size(file)), platform::sha256HexOfFile(file)};
}

maker::PackagedRelease withDeltas(maker::PackagedRelease release,
                                  const std::vector<maker::DeltaRecord>& deltas,
                                  const maker::TrustSet* signer) {
    auto list = nlohmann::json::array();
    for (const auto& delta : deltas) list.push_back(delta.json());
    // Replaces any earlier list; an empty vector leaves an empty array. The manifest is then
    // re-signed.
    release.manifest["deltas"] = list;
    release.release["manifest"] =
        maker::signToken(release.manifest.dump(), (signer ? *signer : trust()).service.privatePEM);
    return release;
}

Release releaseOf(const maker::PackagedRelease& packaged) {
    // Round-trips the record through its JSON text to decode it as a Release.
    return json::decodeRecord<Release>(packaged.release.dump());
}

}  // namespace halvex::test
