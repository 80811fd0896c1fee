// Measures Update All over a paced network, driven by scripts/benchmark-update-all:
//
//   update_all_benchmark prepare <work folder> <products> <megabytes>
//       writes keys and, for each of <products> products, a sealed VST3 release 1.0.0 (small) and 1.1.0
//       (about <megabytes> MiB of incompressible content); the 1.1.0 archives go to data/files/releases/
//       for the stand-in service, the records to releases.json
//   update_all_benchmark update <work folder> <service base URL> <width>
//       installs every 1.0.0 from its archive, then times the update of all of them to 1.1.0: with width
//       1 as Update All did it one after another (downloadAndInstall in turn), otherwise through the
//       batch with that many side by side; prints seconds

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

// Fills the string from a 64-bit Mersenne Twister seeded with `seed`, eight bytes per draw, so the
// same seed always yields the same content and that content compresses poorly. Both sizes passed
// in this file, 4096 and a multiple of 2^20, are multiples of 8, so every byte is drawn.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (std::size_t index = 0; index + 8 <= count; index += 8) {
        const auto value = random();
        std::memcpy(bytes.data() + index, &value, 8);
    }
    return bytes;
}

// Builds one sealed plug-in bundle in a scratch source folder, packages it signed with the service
// key, then deletes the source. For product 3 and version "1.1.0" the slug is "bench3", the bundle
// is "source-bench3-1.1.0/bench3.vst3", the release ID is "rel_bench3_1.1.0" and the archive is
// data/files/releases/bench3-1.1.0.zip.
maker::PackagedRelease writeRelease(const std::filesystem::path& work, const maker::TrustSet& trust,
                                    std::size_t product, const std::string& version, std::size_t bytes) {
    const auto slug = "bench" + std::to_string(product);
    const auto bundleID = "com.halvex." + slug;
    const auto source = work / ("source-" + slug + "-" + version);
    const auto bundle = source / (slug + ".vst3");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    const platform::PropertyValue::Dictionary info = {{"CFBundleIdentifier", bundleID},
                                                      {"CFBundleShortVersionString", version},
                                                      {"CFBundleExecutable", std::string("Engine")}};
    std::ofstream(bundle / "Contents" / "Info.plist")
        << platform::xmlPropertyList(platform::PropertyValue(info));
    // The executable holds both arm64 and x86_64 slices, and its text includes the version, so the
    // two releases' executables differ.
    std::ofstream(bundle / "Contents" / "MacOS" / "Engine", std::ios::binary)
        << maker::machOExecutable({maker::cpuTypeARM64, maker::cpuTypeX86_64}, "engine " + version);
    std::ofstream(bundle / "Contents" / "Resources" / "samples.bin", std::ios::binary)
        << randomBytes(bytes, product * 1000 + bytes);
    // Sealing comes after every file is written, since anything added later would no longer match
    // the seal.
    maker::sealBundle(bundle, bundleID, trust.leaf);

    maker::ReleaseSpec spec;
    spec.releaseID = "rel_" + slug + "_" + version;
    spec.productID = "prod_" + slug;
    spec.slug = slug;
    spec.name = "Bench " + std::to_string(product);
    spec.bundleID = bundleID;
    spec.version = version;
    spec.minimumOS = "1.0";
    const auto name = slug + "-" + version + ".zip";
    // The archive keeps the same file name in the URL and on disk, under data/files/releases.
    spec.downloadURL = "http://placeholder/files/releases/" + name;
    spec.bundles = {bundle};
    std::filesystem::create_directories(work / "data" / "files" / "releases");
    auto packaged =
        maker::packageRelease(spec, work / "data" / "files" / "releases" / name, trust.service.privatePEM);
    std::filesystem::remove_all(source);
    return packaged;
}

// Writes the key set under keys/, two releases per product, and releases.json, an array with one
// object per product holding the 1.0.0 record, its archive path and the 1.1.0 record. megabytes <<
// 20 turns 3 into 3,145,728 bytes.
int prepare(const std::filesystem::path& work, std::size_t products, std::size_t megabytes) {
    const auto trust = maker::makeTrustSet("HALVEXDEV1");
    maker::writeTrustSet(trust, work / "keys");
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t product = 0; product < products; ++product) {
        const auto installed = writeRelease(work, trust, product, "1.0.0", 4096);
        const auto update = writeRelease(work, trust, product, "1.1.0", megabytes << 20);
        records.push_back({{"installed", installed.release},
                           {"installed_archive", installed.archive.string()},
                           {"update", update.release}});
    }
    std::ofstream(work / "releases.json") << records.dump();
    return 0;
}

// Installs every 1.0.0 archive without timing it, then times only the update step. After stopping
// the clock it checks that each bundle now reports its 1.1.0 version; any failure throws, and main
// turns it into exit status 1.
int update(const std::filesystem::path& work, const std::string& baseURL, std::size_t width) {
    const auto run = work / "run";
    benchmarks::SignedInInstaller session(maker::readTrustSet(work / "keys"), baseURL, run);
    auto& client = session.client;
    auto& installer = session.installer;
    const auto& verifier = session.verifier;

    // releases.json is read with a cap of 16 MiB (1 << 24 bytes).
    const auto records = nlohmann::json::parse(platform::readFile(work / "releases.json", 1 << 24));
    std::vector<Release> updates;
    for (const auto& record : records) {
        const auto installed = benchmarks::releaseServedAt(record["installed"].dump(), baseURL);
        // An installation removes the archive it installed from.
        const auto archive = run / (installed.releaseID + ".zip");
        // copy_file throws if the target already exists, and run/ is removed only at the end of a
        // successful run.
        std::filesystem::copy_file(record["installed_archive"].get<std::string>(), archive);
        installer.install(installed, archive, verifier, false, false);
        updates.push_back(benchmarks::releaseServedAt(record["update"].dump(), baseURL));
    }
    ::sync();

    // Flushing file system buffers beforehand keeps the write-back of the installs out of the
    // timed interval.
    const auto started = std::chrono::steady_clock::now();
    // Width 1 runs one download-and-install after another. Any other width hands the whole list to
    // the batch call, which reports each release's outcome separately, so the first recorded error
    // is rethrown here to fail the run.
    if (width == 1) {
        for (const auto& release : updates)
            installer.downloadAndInstall(release, client, verifier, false, false);
    } else {
        for (const auto& outcome :
             installer.downloadAndInstallAll(updates, client, verifier, false, false, {}, {}, width)) {
            if (outcome.error) std::rethrow_exception(outcome.error);
        }
    }
    // steady_clock is monotonic, so wall-clock adjustments during the run cannot skew the
    // measurement.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    for (const auto& release : updates) {
        if (installer.installedVersion(release.bundleID) != release.version)
            throw std::runtime_error(release.name + " was not updated");
    }
    std::cout << "seconds " << elapsed.count() << "\n";
    std::filesystem::remove_all(run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Both modes need exactly four arguments after the program name. stoul throws on a non-numeric
    // count, which the catch reports with status 1, while any other command line prints usage and
    // returns 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "prepare" && argc == 5) return prepare(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
        if (mode == "update" && argc == 5) return update(argv[2], argv[3], std::stoul(argv[4]));
    } catch (const std::exception& error) {
        std::cerr << "update_all_benchmark: " << error.what() << "\n";
        return 1;
    }
    std::cerr
        << "usage: update_all_benchmark prepare <work> <products> <megabytes> | update <work> <base URL> "
           "<width>\n";
    return 2;
}
