/*
 * Tests applying a delta archive. Two signed releases of one plugin are built in three formats,
 * the older is installed, and a delta is made from the older archive to the newer one. Applying
 * that delta to the installed bundles must rebuild exactly what the newer archive expands to, in
 * content and in mode, and must leave the installed tree unchanged. releasePair() builds the pair
 * once, and tests only read it: a test that alters anything copies the installed tree or the delta
 * first. Table-driven cases check each refusal's error kind and what stays on disk. Other tests
 * cover the maker's record, mode narrowing, size and ratio limits, an injected I/O error at each
 * step, and cancellation.
 */
#include "platform/delta_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stop_token>
#include <system_error>

#include "core/trust/signed_metadata_verifier.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"
#include "tests/support/crafted_delta.h"
#include "tests/support/fault_loop.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/temporary_directory.h"

namespace halvex {
namespace {

namespace fs = std::filesystem;
using platform::DeltaError;
using Kind = DeltaError::Kind;
using test::CraftedDelta;
using test::rawFrame;

// The output depends only on the seed, so binaryOf and the artwork come out the same in both
// releases and in every run. Each 64-bit draw supplies one byte through its low eight bits.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Parent folders are created first. The mode is then set explicitly to the value passed, rather
// than left to whatever the process's umask gives a new file. The 04755 helper and the 0664 notes
// in addResources depend on this.
void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

// Every item's type and permission bits; a link's own mode means nothing.
std::map<std::string, unsigned> modeSnapshot(const fs::path& root) {
    std::map<std::string, unsigned> modes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        // lstat rather than stat, so a link is recorded as a link and not as the folder or file it
        // points to.
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // Keys are relative to root, so two trees in different places compare equal. st_mode keeps
        // the file-type bits, so a file that turned into a folder also differs.
        modes[entry.path().lexically_relative(root).string()] =
            S_ISLNK(status.st_mode) ? S_IFLNK : static_cast<unsigned>(status.st_mode);
    }
    return modes;
}

// The version's plugin binary: version 1.3.0 rewrites a stretch of 1.2.0's and inserts code into it.
std::string binaryOf(const std::string& version) {
    // Both versions start from the same 512 KiB drawn with seed 7. Any version other than "1.2.0"
    // then has 200 bytes at offset 1000 overwritten and 4096 bytes inserted at 300 KiB. That makes
    // it 4096 bytes longer but mostly shared with 1.2.0, which gives a patch something to match.
    auto binary = randomBytes(512 * 1024, 7);
    if (version != "1.2.0") {
        binary.replace(1000, 200, randomBytes(200, 8));
        binary.insert(300 * 1024, randomBytes(4096, 9));
    }
    return binary;
}

// What every format carries besides its binary: presets, artwork, a link, a setuid helper and a file that
// its group may write (both modes the expansion narrows).
void addResources(const fs::path& bundle) {
    const auto resources = bundle / "Contents" / "Resources";
    writeFile(resources / "Presets" / "Init.preset", "gain=0\nmix=50\n");
    writeFile(resources / "Presets" / "Warm.preset", "gain=3\nmix=70\ntone=warm\n");
    writeFile(resources / "artwork.png", randomBytes(256 * 1024, 11));
    writeFile(resources / "notes.txt", "Aurora Delay\n", fs::perms(0664));
    writeFile(bundle / "Contents" / "MacOS" / "helper", "#!/bin/sh\n", fs::perms(04755));
    // The link's target is relative, so it stays inside the bundle wherever the bundle is copied
    // or expanded.
    fs::create_directory_symlink("Presets", resources / "Factory");
}

// Aurora in three formats; only the version and the binaries differ between versions.
std::vector<fs::path> writeRelease(const fs::path& folder, const std::string& version) {
    const auto binary = binaryOf(version);
    const test::BundleSpec engine{
        .identifier = "com.halvex.aurora", .version = version, .executable = "Aurora", .payload = binary};
    std::vector<fs::path> bundles;
    // The VST3 uses the engine's own identifier, while the AU and CLAP formats get their own.
    for (const auto& [name, identifier] : {std::pair("Aurora.vst3", "com.halvex.aurora"),
                                           std::pair("Aurora.component", "com.halvex.aurora.au"),
                                           std::pair("Aurora.clap", "com.halvex.aurora.clap")}) {
        auto spec = engine;
        spec.identifier = identifier;
        const auto bundle = test::writeBundle(folder, name, spec);
        addResources(bundle);
        // Only the component and clap bundles have an identifier that differs from the engine's,
        // so only they carry a wrapped engine bundle. Three format executables plus these two
        // wrapped engines are the five binaries counted in the first test.
        if (spec.identifier != engine.identifier)
            test::writeSealedBundle(bundle / "Contents" / "Resources", "plugin.bundle", engine);
        // Sealing comes last, so the resources and the wrapped engine written above are already in
        // place when the bundle is sealed.
        maker::sealBundle(bundle, spec.identifier, test::trust().leaf);
        bundles.push_back(bundle);
    }
    return bundles;
}

// Where each format of A lies once installed: each in its own plugin folder.
platform::BaseResolver installedIn(const fs::path& plugins) {
    // The bundle name's extension picks the folder under plugins. For example, "Aurora.clap" maps
    // to plugins/CLAP/Aurora.clap, and a name with any other extension gets nullopt.
    return [plugins](const std::string& bundle) -> std::optional<fs::path> {
        // The map is static because it does not depend on plugins, so every resolver shares one
        // copy.
        static const std::map<std::string, std::string> folders = {
            {".vst3", "VST3"}, {".component", "Components"}, {".clap", "CLAP"}};
        const auto folder = folders.find(fs::path(bundle).extension().string());
        if (folder == folders.end()) return std::nullopt;
        return plugins / folder->second / bundle;
    };
}

// Versions 1.2.0 (A) and 1.3.0 (B) packaged and signed, A installed, and the delta from A to B. Made once:
// compressing the binaries is the slow part.
struct ReleasePair {
    // work is declared first because members initialize in declaration order, and the paths below
    // are built from it.
    test::TemporaryDirectory work;
    maker::PackagedRelease a;
    maker::PackagedRelease b;
    fs::path expandedB = work / "b";
    fs::path installed = work / "plugins";
    fs::path delta = work / "aurora-1.3.0-from-1.2.0.hvxdelta";
    // The record and statistics returned by makeDelta, which later tests compare against.
    maker::MadeDelta made;

    // Both releases come from one spec with only version and bundles changed, so they share
    // releaseID and bundleID.
    ReleasePair() {
        maker::ReleaseSpec spec{
            .releaseID = "rel_aurora", .bundleID = "com.halvex.aurora", .version = "1.2.0"};
        spec.bundles = writeRelease(work / "source-a", spec.version);
        a = maker::packageRelease(spec, work / "a.zip", test::trust().service.privatePEM);
        spec.version = "1.3.0";
        spec.bundles = writeRelease(work / "source-b", spec.version);
        b = maker::packageRelease(spec, work / "b.zip", test::trust().service.privatePEM);

        fs::create_directories(work / "a");
        platform::expandZip(a.archive, work / "a");
        fs::create_directories(expandedB);
        platform::expandZip(b.archive, expandedB);
        // A's expansion is laid out the way installedIn resolves it, so the delta reads A from
        // per-format folders rather than from the archive.
        for (const auto& [name, folder] :
             {std::pair("Aurora.vst3", "VST3"), std::pair("Aurora.component", "Components"),
              std::pair("Aurora.clap", "CLAP")}) {
            fs::create_directories(installed / folder);
            // copy_symlinks keeps Resources/Factory as a link instead of copying the Presets
            // folder under it.
            fs::copy(work / "a" / name, installed / folder / name,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        // The delta is made from the two archives plus A's release record. The last argument is
        // the relative name the record carries as its url.
        made = maker::makeDelta(a.archive, a.release, b.archive, delta,
                                "deltas/aurora-1.3.0-from-1.2.0.hvxdelta");
    }
};

// The pair is built on first use and kept for the test binary's lifetime. Tests must never modify
// its folders, which is why the fault test copies them first.
const ReleasePair& releasePair() {
    static const ReleasePair pair;
    return pair;
}

TEST(DeltaArchive, BuildsFromTheInstalledBundlesWhatTheFullArchiveExpandsTo) {
    const auto& release = releasePair();
    // Taken before applying, so the last check shows applyDelta only read the installed bundles.
    const auto installed = test::treeSnapshot(release.installed);
    const test::TemporaryDirectory staging;

    const auto applied = platform::applyDelta(release.delta, installedIn(release.installed), staging.path());

    // treeSnapshot compares content, and modeSnapshot separately compares file types and mode
    // bits, including the setuid helper.
    EXPECT_EQ(test::treeSnapshot(staging.path()), test::treeSnapshot(release.expandedB));
    EXPECT_EQ(modeSnapshot(staging.path()), modeSnapshot(release.expandedB));
    EXPECT_EQ(test::treeSnapshot(release.installed), installed);
    // Five binaries changed (each format's and the two wrapped engines); they travel as patches, and the
    // resources are taken from A: the delta is a small fraction of the archive.
    EXPECT_GE(applied.bytesPatched, 5 * binaryOf("1.3.0").size());
    // Each of the three formats carries the 256 KiB artwork unchanged, so more than three copies'
    // worth must be taken from A.
    EXPECT_GT(applied.bytesSame, 3 * 256 * 1024);
    EXPECT_EQ(applied.entries, release.made.statistics.entries);
    // The delta must be under one twentieth of B's full archive.
    EXPECT_LT(applied.deltaBytes * 20, fs::file_size(release.b.archive));
}

TEST(DeltaArchive, TheMakersRecordNamesTheDeltaAndTheReleaseItAppliesTo) {
    const auto& release = releasePair();
    const auto verifier = test::trustingVerifier();
    const auto& record = release.made.record;
    EXPECT_EQ(record.fromVersion, "1.2.0");
    // The base is identified by the payload digest of A's verified manifest, not by version alone,
    // so a different build of 1.2.0 would not match.
    EXPECT_EQ(record.fromManifestSHA256, Manifest::payloadDigest(verifier.verifyReleaseManifest(
                                             release.a.release.at("manifest").get<std::string>())));
    EXPECT_EQ(record.sizeBytes, static_cast<std::int64_t>(fs::file_size(release.delta)));
    EXPECT_EQ(record.sha256, platform::sha256HexOfFile(release.delta));

    // B's manifest signs the record; the hub reads it back as written.
    maker::ReleaseSpec spec{.releaseID = "rel_aurora", .bundleID = "com.halvex.aurora", .version = "1.3.0"};
    spec.deltas = {record};
    const auto described = maker::describeRelease(spec, release.b.archive, test::trust().service.privatePEM);
    const auto manifest = json::decodeRecord<Manifest>(
        verifier.verifyReleaseManifest(described.release.at("manifest").get<std::string>()));
    ASSERT_EQ(manifest.deltas.size(), 1u);
    // The manifest entry round-trips exactly these five fields of the record.
    EXPECT_EQ(manifest.deltas[0], (ManifestDelta{record.fromVersion, record.fromManifestSHA256, record.url,
                                                 record.sizeBytes, record.sha256}));

    // A record of another archive would name the wrong base release.
    const test::TemporaryDirectory scratch;
    EXPECT_THROW(
        maker::makeDelta(release.a.archive, release.b.release, release.b.archive, scratch / "d", "d"),
        std::invalid_argument);
}

// One table case: its name appears in failure messages, make alters copies before the call, and
// kind is the expected DeltaError kind.
struct Fault {
    const char* name;
    // Changes the installed A (a copy) or the delta (a copy) or writes another delta.
    std::function<void(const fs::path& installed, const fs::path& delta)> make;
    Kind kind;
    // Value-initialized unless a case sets a single field to force a limit.
    platform::DeltaLimits limits = {};
};

void truncateTo(const fs::path& file, std::uintmax_t size) {
    fs::resize_file(file, size);
}

// XOR with 0x20 toggles one bit, so the byte always differs from before. Seeking again before put
// is needed because the stream switches from reading to writing.
void flipByte(const fs::path& file, std::uintmax_t offset) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(stream.get() ^ 0x20);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.put(byte);
}

TEST(DeltaArchive, RefusesEveryFaultOfTheDeltaOrTheInstalledBundlesWithItsOwnError) {
    const auto& release = releasePair();
    // The VST3 bundle's path relative to the plugins folder, where the installed-tree cases aim.
    const std::string vst3 = "VST3/Aurora.vst3/Contents/";
    // Turns a filler into a make function that ignores the installed tree and overwrites the delta
    // copy with a hand-built delta.
    const auto crafted = [](const std::function<void(CraftedDelta&)>& fill) {
        return [fill](const fs::path&, const fs::path& delta) {
            CraftedDelta crafted;
            fill(crafted);
            crafted.write(delta);
        };
    };
    // Adds the two folder entries each crafted entry needs as parents, so each case's fault lies
    // only in its own entry.
    const auto bundle = [](CraftedDelta& delta) -> CraftedDelta& {
        return delta.folder("Aurora.vst3").folder("Aurora.vst3/Contents");
    };
    const std::vector<Fault> faults = {
        {"the user changed a patch's base",
         [&](const fs::path& i, const fs::path&) { flipByte(i / vst3 / "MacOS/Aurora", 5000); },
         Kind::baseChanged},
        {"the user changed an unchanged file",
         [&](const fs::path& i, const fs::path&) { flipByte(i / vst3 / "Resources/artwork.png", 100); },
         Kind::baseChanged},
        {"the user shortened a file",
         [&](const fs::path& i, const fs::path&) {
             truncateTo(i / vst3 / "Resources/Presets/Init.preset", 3);
         },
         Kind::baseChanged},
        {"a base file is missing",
         [&](const fs::path& i, const fs::path&) { fs::remove(i / vst3 / "Resources/Presets/Warm.preset"); },
         Kind::baseMissing},
        {"a base file is a link now",
         [&](const fs::path& i, const fs::path&) {
             // A link where a regular file was is reported as missing, not as changed.
             fs::remove(i / vst3 / "Resources/artwork.png");
             fs::create_symlink("notes.txt", i / vst3 / "Resources/artwork.png");
         },
         Kind::baseMissing},
        {"a base bundle is not installed",
         [](const fs::path& i, const fs::path&) { fs::remove_all(i / "Components"); }, Kind::baseMissing},
        {"truncated in the header", [](const fs::path&, const fs::path& d) { truncateTo(d, 20); },
         Kind::damaged},
        {"truncated in the index", [](const fs::path&, const fs::path& d) { truncateTo(d, 60); },
         Kind::damaged},
        {"truncated in the data",
         [](const fs::path&, const fs::path& d) { truncateTo(d, fs::file_size(d) - 1); }, Kind::damaged},
        {"a damaged frame", [](const fs::path&, const fs::path& d) { flipByte(d, fs::file_size(d) - 2); },
         Kind::damaged},
        {"bytes appended", [](const fs::path&, const fs::path& d) { std::ofstream(d, std::ios::app) << "x"; },
         Kind::damaged},
        {"another file", [](const fs::path&, const fs::path& d) { std::ofstream(d) << std::string(64, 'P'); },
         Kind::damaged},
        {"a path with ..",
         crafted([&](CraftedDelta& d) { bundle(d).file("Aurora.vst3/Contents/../../escape", "x"); }),
         Kind::unsafeEntry},
        {"an absolute path", crafted([](CraftedDelta& d) { d.folder("/tmp"); }), Kind::unsafeEntry},
        {"a link out of its bundle",
         crafted([&](CraftedDelta& d) { bundle(d).link("Aurora.vst3/Contents/out", "../../x"); }),
         Kind::unsafeEntry},
        {"a link to an absolute path",
         crafted([&](CraftedDelta& d) { bundle(d).link("Aurora.vst3/Contents/out", "/etc"); }),
         Kind::unsafeEntry},
        {"a write through a link", crafted([&](CraftedDelta& d) {
             // The link L points to "." and stays inside the bundle, yet writing a file through it
             // is still expected to be refused.
             bundle(d).link("Aurora.vst3/Contents/L", ".").file("Aurora.vst3/Contents/L/x", "x");
         }),
         Kind::unsafeEntry},
        {"a top-level file", crafted([](CraftedDelta& d) { d.file("escape", "x"); }), Kind::unsafeEntry},
        {"entries out of order", crafted([](CraftedDelta& d) { d.folder("B.vst3").folder("A.vst3"); }),
         Kind::damaged},
        {"a zstd bomb", crafted([&](CraftedDelta& d) {
             // 64 MiB of zeros compresses to a tiny frame. It is refused as too large under the
             // default limits.
             bundle(d).file("Aurora.vst3/Contents/bomb", std::string(64 << 20, '\0'));
         }),
         Kind::tooLarge},
        // A frame small enough to decode straight into the output needs no window of its own.
        {"a frame demanding a 256 MiB window", crafted([&](CraftedDelta& d) {
             // 2 MiB of data with window log 28 (2^28 bytes is 256 MiB), large enough that the
             // exemption noted above does not apply.
             const std::string bytes(2 << 20, 'x');
             bundle(d).file("Aurora.vst3/Contents/x", bytes, rawFrame(bytes, 28));
         }),
         Kind::tooLarge},
        {"a frame without its size", crafted([&](CraftedDelta& d) {
             // The final false writes a frame header without a content size, which is refused as
             // damaged rather than as too large.
             bundle(d).file("Aurora.vst3/Contents/x", "abc", rawFrame("abc", 17, false));
         }),
         Kind::damaged},
        {"too many entries",
         crafted([&](CraftedDelta& d) { bundle(d).folder("Aurora.vst3/Contents/MacOS"); }),
         Kind::tooLarge,
         {.maximumEntries = 2}},
        {"a file beyond the size limit",
         crafted([&](CraftedDelta& d) { bundle(d).file("Aurora.vst3/Contents/x", std::string(17, 'x')); }),
         Kind::tooLarge,
         {.maximumFileBytes = 16}},
        {"a release beyond the total limit",
         crafted([&](CraftedDelta& d) {
             bundle(d)
                 .file("Aurora.vst3/Contents/x", std::string(16, 'x'))
                 .file("Aurora.vst3/Contents/y", std::string(16, 'y'));
         }),
         Kind::tooLarge,
         {.maximumTotalBytes = 30}},
        {"a patch beyond the memory limit",
         crafted([&](CraftedDelta& d) {
             bundle(d).patch("Aurora.vst3/Contents/x", "x", "Aurora.vst3/Contents/Info.plist", 1 << 20);
         }),
         Kind::tooLarge,
         {.maximumPatchBytes = 1 << 19}},
        {"an index beyond its limit",
         [](const fs::path&, const fs::path&) {},
         Kind::tooLarge,
         {.maximumIndexBytes = 64}},
    };
    for (const auto& fault : faults) {
        // A fresh in-memory scratch for each case, so no case sees another's leftovers.
        const test::TemporaryDirectory scratch(test::TemporaryDirectory::Medium::memory);
        fs::copy(release.installed, scratch / "plugins",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy_file(release.delta, scratch / "delta");
        // The installed copy is snapshotted after the fault is made, so the comparison below
        // checks only what applyDelta did.
        fault.make(scratch / "plugins", scratch / "delta");
        const auto installed = test::treeSnapshot(scratch / "plugins");
        // Staging sits alone inside outer, so anything applyDelta leaves beside it shows up in the
        // count below.
        fs::create_directories(scratch / "outer" / "staging");

        // Each case must throw DeltaError. Any other exception type escapes and fails the whole
        // test.
        try {
            platform::applyDelta(scratch / "delta", installedIn(scratch / "plugins"),
                                 scratch / "outer" / "staging", fault.limits);
            ADD_FAILURE() << fault.name << ": built";
        } catch (const DeltaError& error) {
            EXPECT_EQ(error.kind(), fault.kind) << fault.name << ": " << error.what();
        }
        EXPECT_EQ(test::treeSnapshot(scratch / "plugins"), installed) << fault.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "outer"), fs::directory_iterator()), 1)
            << fault.name;
        // weakly_canonical follows each link in staging. If the result, made relative to staging,
        // starts with "..", the link points out of staging.
        for (const auto& entry : fs::recursive_directory_iterator(scratch / "outer" / "staging")) {
            if (!entry.is_symlink()) continue;
            const auto target =
                fs::weakly_canonical(entry.path()).lexically_relative(scratch / "outer" / "staging");
            EXPECT_NE(*target.begin(), "..") << fault.name << ": " << entry.path();
        }
    }
}

TEST(DeltaArchive, RefusesAHostileIndexBeforeWritingAnything) {
    const test::TemporaryDirectory scratch;
    // The harmless file comes before the bad link, so an empty staging proves the whole index was
    // checked before anything was written.
    CraftedDelta()
        .folder("Aurora.vst3")
        .folder("Aurora.vst3/Contents")
        .file("Aurora.vst3/Contents/fine", "fine")
        .link("Aurora.vst3/Contents/out", "../../x")
        .write(scratch / "delta");
    fs::create_directory(scratch / "staging");
    // An empty resolver, since this delta never needs a base bundle.
    EXPECT_THROW(platform::applyDelta(scratch / "delta", {}, scratch / "staging"), DeltaError);
    EXPECT_TRUE(fs::is_empty(scratch / "staging"));
}

TEST(DeltaArchive, AppliesModesAsTheArchiveExpansionDoes) {
    const test::TemporaryDirectory scratch;
    // The widest modes are requested here. The same modes then go through createZip and expandZip,
    // and both results must narrow alike.
    CraftedDelta()
        .folder("Aurora.vst3", 07777)
        .file("Aurora.vst3/helper", "#!/bin/sh\n", std::nullopt, 06777)
        .file("Aurora.vst3/notes", "notes\n", std::nullopt, 0666)
        .write(scratch / "delta");
    fs::create_directory(scratch / "staging");
    platform::applyDelta(scratch / "delta", {}, scratch / "staging");
    writeFile(scratch / "zip-source" / "Aurora.vst3" / "helper", "#!/bin/sh\n", fs::perms(06777));
    writeFile(scratch / "zip-source" / "Aurora.vst3" / "notes", "notes\n", fs::perms(0666));
    // Set after writeFile, which creates the folder with an ordinary mode.
    fs::permissions(scratch / "zip-source" / "Aurora.vst3", fs::perms(07777));
    platform::createZip({scratch / "zip-source" / "Aurora.vst3"}, scratch / "release.zip");
    fs::create_directory(scratch / "expanded");
    platform::expandZip(scratch / "release.zip", scratch / "expanded");
    EXPECT_EQ(modeSnapshot(scratch / "staging"), modeSnapshot(scratch / "expanded"));
}

TEST(DeltaArchive, FilesBeyondThePatchLimitOrTooDenseForTheRatioLimitStillBuild) {
    const test::TemporaryDirectory scratch;
    writeFile(scratch / "a" / "Aurora.vst3" / "Contents" / "MacOS" / "Aurora", binaryOf("1.2.0"));
    writeFile(scratch / "b" / "Aurora.vst3" / "Contents" / "MacOS" / "Aurora", binaryOf("1.3.0"));
    // 128 KiB of zeros goes above the 16 KiB ratio floor set below, and so does the 1 MiB file.
    writeFile(scratch / "b" / "Aurora.vst3" / "Contents" / "Resources" / "silence-short.raw",
              std::string(128 << 10, '\0'));
    writeFile(scratch / "b" / "Aurora.vst3" / "Contents" / "Resources" / "silence-long.raw",
              std::string(1 << 20, '\0'));
    // The binary is too large to patch; the silences (one held in memory, one streamed) exceed the ratio.
    const platform::DeltaOptions options{
        .compressionLevel = 3,
        .limits = {.maximumPatchBytes = 256 << 10, .compressionRatioFloorBytes = 16 << 10}};

    const auto made = platform::createDelta(scratch / "a", scratch / "b", scratch / "delta", options);
    fs::create_directory(scratch / "staging");
    // Every bundle name resolves into the a folder.
    const auto applied = platform::applyDelta(
        scratch / "delta", [&](const std::string& name) { return std::optional(scratch / "a" / name); },
        scratch / "staging", options.limits);

    EXPECT_EQ(test::treeSnapshot(scratch / "staging"), test::treeSnapshot(scratch / "b"));
    // Both sums are zero, so neither making nor applying produced a patch.
    EXPECT_EQ(made.bytesPatched + applied.bytesPatched, 0u);
    // Larger than the two silences' raw sizes together, which holds only if they were stored
    // rather than compressed.
    EXPECT_GT(applied.deltaBytes, (1 << 20) + (128 << 10));
}

TEST(DeltaArchive, EveryFolderFileAndLinkItCreatesPassesAFaultPoint) {
    const auto& release = releasePair();
    // Each pass makes one later operation fail. The first pass with no failure marks the end, and
    // ASSERT_LT bounds the loop.
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 1000);
        const test::TemporaryDirectory staging(test::TemporaryDirectory::Medium::memory);
        // The point-th counted operation fails with EIO.
        const test::FailingOperation failing(point, EIO);
        try {
            const auto applied =
                platform::applyDelta(release.delta, installedIn(release.installed), staging.path());
            EXPECT_FALSE(failing.reached());
            // Succeeding at point N means N − 1 operations were counted, which must equal the
            // number of entries: one fault point per folder, file or link created.
            EXPECT_EQ(static_cast<std::uint64_t>(point - 1), applied.entries);
            break;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EIO) << point;
            EXPECT_TRUE(failing.reached()) << point;
        }
    }
}

TEST(DeltaArchive, StopsWhenAsked) {
    const auto& release = releasePair();
    const test::TemporaryDirectory staging;
    std::stop_source stop;
    // The stop is requested before the call, so applyDelta must throw DeltaCancelled and write
    // nothing into staging.
    stop.request_stop();
    EXPECT_THROW(platform::applyDelta(release.delta, installedIn(release.installed), staging.path(), {},
                                      stop.get_token()),
                 platform::DeltaCancelled);
    EXPECT_TRUE(fs::is_empty(staging.path()));
}

}  // namespace
}  // namespace halvex
