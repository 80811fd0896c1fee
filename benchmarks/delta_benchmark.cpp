// Measures updates through deltas, driven by scripts/benchmark-delta:
//
//   delta_benchmark prepare <work folder> <megabytes>
//       writes keys and two sealed three-format releases of about <megabytes> MiB: from.zip (1.0.0) and
//       to.zip (1.1.0), in which each format's binary (8 MiB; the wrappers also embed the VST3's) changed
//       in places and everything else is the same; with their catalogue records from.json and to.json
//   delta_benchmark sign <work folder> <delta record JSON file>
//       writes to-delta.json: to.json with the delta signed into its manifest
//   delta_benchmark update <work folder> <service base URL> <record file>
//       installs from.zip, then times downloadAndInstall of the release in <record file>; prints seconds
//       and the bytes it downloaded

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "benchmarks/signed_in_installer.h"
#include "platform/file_io.h"
#include "tools/maker/maker.h"

namespace {

using namespace halvex;

// A universal binary carries its code once per architecture: two slices of 4 MiB make the 8 MiB binary.
constexpr std::size_t sliceBytes = 4 << 20;
constexpr std::size_t binaryBytes = 2 * sliceBytes;

std::string randomBytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (std::size_t index = 0; index + 8 <= count; index += 8) {
        const auto value = random();
        std::memcpy(bytes.data() + index, &value, 8);
    }
    return bytes;
}

// Version 1.1.0 of a binary: one 4 KiB stretch in every 128 KiB rewritten, and 64 bytes inserted after it,
// as a rebuild with a few changed functions shifts everything behind them.
std::string changedBinary(const std::string& binary) {
    std::string changed;
    std::uint64_t seed = 7;
    for (std::size_t offset = 0; offset < binary.size(); offset += 128 << 10) {
        auto piece = binary.substr(offset, 128 << 10);
        piece.replace(0, std::min<std::size_t>(4096, piece.size()), randomBytes(4096 + 64, ++seed));
        changed += piece;
    }
    return changed;
}

void writeBundle(const std::filesystem::path& bundle, const std::string& identifier,
                 const std::string& version, const platform::PropertyValue::Dictionary& extra,
                 const std::string& binary, std::size_t resourceBytes, std::uint64_t seed) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    auto info = extra;
    info.emplace("CFBundleIdentifier", identifier);
    info.emplace("CFBundleShortVersionString", version);
    info.emplace("CFBundleExecutable", std::string("Engine"));
    std::ofstream(bundle / "Contents" / "Info.plist")
        << platform::xmlPropertyList(platform::PropertyValue(info));
    std::ofstream(bundle / "Contents" / "MacOS" / "Engine", std::ios::binary)
        << maker::machOExecutable({maker::cpuTypeARM64, maker::cpuTypeX86_64}, binary);
    // Sample content in 16 MiB files, the same in both versions.
    for (std::size_t index = 0; index * (16 << 20) < resourceBytes; ++index) {
        const auto size = std::min<std::size_t>(16 << 20, resourceBytes - index * (16 << 20));
        std::ofstream(bundle / "Contents" / "Resources" / ("samples-" + std::to_string(index) + ".bin"),
                      std::ios::binary)
            << randomBytes(size, seed * 100 + index);
    }
}

maker::PackagedRelease writeRelease(const std::filesystem::path& work, const maker::TrustSet& trust,
                                    const std::string& version, const std::string& name,
                                    std::size_t megabytes) {
    const auto source = work / ("source-" + version);
    const std::string id = "com.halvex.bench";
    // Five binaries in all: each format's own, and the VST3's engine embedded in both wrappers.
    const std::size_t resources = (megabytes * 1024 * 1024 - 5 * binaryBytes) / 3;
    const auto binary = [&](std::uint64_t seed) {
        auto bytes = randomBytes(sliceBytes, seed);
        return version == "1.0.0" ? bytes : changedBinary(bytes);
    };
    const platform::PropertyValue::Array components = {
        platform::PropertyValue::Dictionary{{"type", std::string("aufx")},
                                            {"subtype", std::string("Bnch")},
                                            {"manufacturer", std::string("Hlvx")}}};
    const auto wrapper = [&](const std::string& bundleName, const std::string& suffix,
                             const platform::PropertyValue::Dictionary& extra, std::uint64_t seed) {
        const auto bundle = source / bundleName;
        writeBundle(bundle, id + suffix, version, extra, binary(seed), resources, seed);
        // The wrapper embeds the VST3's engine, byte for byte.
        const auto engine = bundle / "Contents" / "Resources" / "plugin.bundle";
        writeBundle(engine, id, version, {}, binary(1), 0, seed);
        maker::sealBundle(engine, id, trust.leaf);
        maker::sealBundle(bundle, id + suffix, trust.leaf);
    };
    writeBundle(source / "Bench.vst3", id, version, {}, binary(1), resources, 1);
    maker::sealBundle(source / "Bench.vst3", id, trust.leaf);
    wrapper("Bench.component", ".au", {{"AudioComponents", components}}, 2);
    wrapper("Bench.clap", ".clap", {{"HVXCLAPPluginID", id}}, 3);

    maker::ReleaseSpec spec;
    spec.releaseID = "rel_bench_" + version;
    spec.productID = "prod_bench";
    spec.bundleID = id;
    spec.version = version;
    spec.minimumOS = "1.0";
    spec.downloadURL = "http://placeholder/files/releases/" + name;
    spec.audioUnit = nlohmann::json{
        {"bundle_id", id + ".au"}, {"type", "aufx"}, {"subtype", "Bnch"}, {"manufacturer", "Hlvx"}};
    spec.clap = nlohmann::json{{"bundle_id", id + ".clap"}, {"plugin_id", id}};
    spec.bundles = {source / "Bench.vst3", source / "Bench.component", source / "Bench.clap"};
    auto packaged = maker::packageRelease(spec, work / name, trust.service.privatePEM);
    std::filesystem::remove_all(source);
    return packaged;
}

int prepare(const std::filesystem::path& work, std::size_t megabytes) {
    const auto trust = maker::makeTrustSet("HALVEXDEV1");
    maker::writeTrustSet(trust, work / "keys");
    const auto from = writeRelease(work, trust, "1.0.0", "from.zip", megabytes);
    const auto to = writeRelease(work, trust, "1.1.0", "to.zip", megabytes);
    std::ofstream(work / "from.json") << from.release.dump();
    std::ofstream(work / "to.json") << to.release.dump();
    std::ofstream(work / "to-manifest.json") << to.manifest.dump();
    return 0;
}

int sign(const std::filesystem::path& work, const std::filesystem::path& recordFile) {
    const auto trust = maker::readTrustSet(work / "keys");
    auto manifest = nlohmann::json::parse(platform::readFile(work / "to-manifest.json", 1 << 20));
    auto release = nlohmann::json::parse(platform::readFile(work / "to.json", 1 << 20));
    manifest["deltas"] =
        nlohmann::json::array({nlohmann::json::parse(platform::readFile(recordFile, 1 << 20))});
    release["manifest"] = maker::signToken(manifest.dump(), trust.service.privatePEM);
    std::ofstream(work / "to-delta.json") << release.dump();
    return 0;
}

Release releaseAt(const std::filesystem::path& file, const std::string& baseURL) {
    return benchmarks::releaseServedAt(platform::readFile(file, 1 << 20), baseURL);
}

int update(const std::filesystem::path& work, const std::string& baseURL,
           const std::filesystem::path& recordFile) {
    const auto run = work / "run";
    benchmarks::SignedInInstaller session(maker::readTrustSet(work / "keys"), baseURL, run);
    auto& client = session.client;
    auto& installer = session.installer;
    const auto& verifier = session.verifier;
    // An installation removes the archive it installed from.
    std::filesystem::copy_file(work / "from.zip", run / "from.zip");
    installer.install(releaseAt(work / "from.json", baseURL), run / "from.zip", verifier, false, false);
    ::sync();

    const auto release = releaseAt(recordFile, baseURL);
    const auto started = std::chrono::steady_clock::now();
    installer.downloadAndInstall(release, client, verifier, false, false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const auto delivery = installer.lastDelivery(release.bundleID);
    std::cout << "seconds " << elapsed.count() << "\ndelta " << (delivery && delivery->usedDelta)
              << "\ndownloaded_bytes " << (delivery ? delivery->downloadedBytes : 0) << "\narchive_bytes "
              << release.sizeBytes << "\n";
    std::filesystem::remove_all(run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "prepare" && argc == 4) return prepare(argv[2], std::stoul(argv[3]));
        if (mode == "sign" && argc == 4) return sign(argv[2], argv[3]);
        if (mode == "update" && argc == 5) return update(argv[2], argv[3], argv[4]);
    } catch (const std::exception& error) {
        std::cerr << "delta_benchmark: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: delta_benchmark prepare <work> <megabytes> | sign <work> <record> | update <work> "
                 "<base URL> <record>\n";
    return 2;
}
