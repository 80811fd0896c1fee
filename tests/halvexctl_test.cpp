// halvexctl as studios run it: the real executable in the bundle, against the stand-in service, with a
// temporary home and data folder. The plugins are CLAP-only test builds so that everything it installs
// stays below the temporary home folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/foundation/utf8.h"
#include "core/install/plugin_installer.h"
#include "halvex/trust_constants.h"
#include "platform/file_io.h"
#include "platform/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/plugin_fixtures.h"
#include "tests/support/release_builder.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace halvex {
namespace {

using JSON = nlohmann::json;
using namespace std::chrono_literals;

// A one-second poll interval lets the device sign-in flow finish within the test's waits instead
// of the service's usual interval.
tools::StandInService::Options quickSignIn() {
    tools::StandInService::Options options;
    options.pollIntervalSeconds = 1;
    return options;
}

class HalvexCtlTest : public test::ServiceFixture {
  protected:
    // The service is given a hub release before any test runs, so any hub-release lookup it is
    // asked for has an answer.
    HalvexCtlTest() : test::ServiceFixture(quickSignIn()) {
        std::filesystem::create_directories(home);
        service.setHubRelease(JSON{{"release_id", "hub_1"},
                                   {"version", "1.0.0"},
                                   {"platform", "macos"},
                                   {"architectures", {"arm64"}},
                                   {"minimum_os", "1.0"},
                                   {"size_bytes", 1},
                                   {"sha256", std::string(64, '0')},
                                   {"release_notes", ""},
                                   {"manifest", "a.b.c"},
                                   {"download_url", service.baseURL() + "/files/hub/none.zip"},
                                   {"published_at", 1}});
    }

    // Tests need packages signed with the demo keys. Builds without a demo keys folder skip, and
    // the rest load the trust set that package and build pass to the builder.
    void SetUp() override {
        if (std::string(build::demoKeysFolder).empty())
            GTEST_SKIP() << "this build trusts release keys, not demo keys";
        trust = maker::readTrustSet(build::demoKeysFolder);
    }

    // The executable path goes first as argv[0]. Each run is bounded by 60 seconds and gets only
    // the variables from environment().
    test::ProcessResult ctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), HALVEXCTL_EXECUTABLE);
        return test::runProcess(arguments, environment(), 60s);
    }

    // Home, data, config, cache and runtime folders all point into the temporary folder, so
    // nothing outside it is read or written. The bus, display and Wayland variables are blanked so
    // no desktop session is reachable. HVX_API_BASE_URL sends every request to the test service.
    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.string()},
                {"XDG_DATA_HOME", data.string()},
                {"XDG_CONFIG_HOME", (folder / "config").string()},
                {"XDG_CACHE_HOME", (folder / "cache").string()},
                {"XDG_RUNTIME_DIR", folder.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"HVX_API_BASE_URL", service.baseURL()}};
    }

    // This signs in without the device flow. A token is written straight into the file credential
    // store under data/Halvex/Keychain. halvexctl finds it there because its XDG_DATA_HOME is
    // data.
    void signInCtl() {
        KeychainStore("com.halvex.hub", platform::makeFileCredentialStore(data / "Halvex" / "Keychain"))
            .write(service.issueToken(), APIClient::credentialAccount);
    }

    // A CLAP-only test build of aurora at `version`.
    maker::PackagedRelease package(const std::string& version) {
        // With VST3 and Audio Unit turned off, only the CLAP bundle is built. Installs therefore
        // land under home/.clap, where installedBundle looks.
        return builder.plugin({.version = version,
                               .channel = "beta",
                               .audience = "internal",
                               .minimumHubVersion = "1.0.5",
                               .vst3 = false,
                               .audioUnit = false,
                               .trust = &trust});
    }
    // publish keeps only the release metadata. The archive has already been registered with the
    // service by the builder's callback.
    JSON publish(const std::string& version) { return package(version).release; }

    // Aurora is owned. The two Borealis entries share one name under different slugs, which makes
    // the name "borealis" ambiguous.
    void serve(const std::vector<JSON>& releases) {
        const auto product = [](const std::string& slug, const std::string& name, bool owned) {
            return JSON{{"product_id", "prod_" + slug},
                        {"slug", slug},
                        {"name", name},
                        {"bundle_id", "com.halvex." + slug},
                        {"vst3_processor_fuid", "P"},
                        {"vst3_controller_fuid", "C"},
                        {"icon_url", "https://cdn.example/icon.png"},
                        {"owned", owned},
                        {"beta_access", true},
                        {"discovery",
                         {{"category", "Reverb"},
                          {"tagline", "Wide rooms."},
                          {"overview", "."},
                          {"features", JSON::array()}}}};
        };
        // Each call replaces the whole catalog, so a release missing from the list is no longer
        // offered.
        service.setCatalog({{"products",
                             {product("aurora", "Aurora", true), product("borealis", "Borealis", false),
                              product("borealis2", "Borealis", false)}},
                            {"releases", releases}});
    }

    // Every item of the installed CLAP bundle, path -> content digest.
    std::map<std::string, std::string> installedBundle() const {
        // Comparing two such maps detects any change in names, layout or file content. A missing
        // bundle gives an empty map.
        std::map<std::string, std::string> items;
        const auto bundle = home / ".clap" / "Aurora.clap";
        if (!std::filesystem::exists(bundle)) return items;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
            // Files are read up to 1 << 24 bytes (16 MiB) before hashing. Directories record
            // "folder" so that empty ones still count.
            items[entry.path().lexically_relative(bundle).string()] =
                entry.is_regular_file() ? platform::sha256Hex(platform::readFile(entry.path(), 1 << 24))
                                        : "folder";
        }
        return items;
    }

    // Fails the test on a nonzero exit but still returns a value. A product missing from the
    // report yields a JSON null, so indexing it in a test gives null fields rather than a crash.
    JSON statusOf(const std::string& productID) const {
        const auto result = ctl({"status", "--json"});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const auto report = JSON::parse(result.standardOutput);
        for (const auto& product : report["products"]) {
            if (product["product_id"] == productID) return product;
        }
        return nullptr;
    }

    // Replaces xdg-open on the PATH of `environment()`: records the address it was handed and the signal
    // state it started with, one line each.
    std::map<std::string, std::string> withRecordingBrowser() const {
        // The script appends "address <argument>" and then the SigBlk and SigIgn lines of its own
        // /proc/self/status. These are the signal masks it inherited from halvexctl.
        const auto bin = folder / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n{ printf 'address %s\\n' \"$1\"; "
                                           "grep -E '^Sig(Blk|Ign):' /proc/self/status; } >>'"
                                        << browserRecord.string() << "'\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms(0755));
        auto variables = environment();
        // The display becomes non-empty, and the recording script's folder comes first on PATH, so
        // it is found before any system xdg-open.
        variables["DISPLAY"] = ":99";
        variables["PATH"] = bin.string() + ":/usr/bin:/bin";
        return variables;
    }

    std::string browserRecorded() const {
        // Reads at most 64 KiB, and returns an empty string when no browser ever ran.
        return std::filesystem::exists(browserRecord) ? platform::readFile(browserRecord, 1 << 16) : "";
    }

    std::filesystem::path home = folder / "home";
    std::filesystem::path data = folder / "data";
    std::filesystem::path browserRecord = folder / "browser.txt";
    maker::TrustSet trust;
    // Each archive the builder writes is uploaded to the service, so releases built later can be
    // downloaded by halvexctl.
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

// Every command's help exits 0, starts with its usage line and lists the exit codes, including 4
// for not signed in.
TEST_F(HalvexCtlTest, HelpUsageAndSignInErrorsHaveTheirExitCodes) {
    for (const auto* command : {"status", "list", "sign-in", "sign-out", "install", "update", "revert",
                                "hold", "release", "uninstall"}) {
        const auto help = ctl({command, "--help"});
        EXPECT_EQ(help.exitStatus, 0) << command;
        EXPECT_NE(help.standardOutput.find(std::string("Usage: halvexctl ") + command), std::string::npos);
        EXPECT_NE(help.standardOutput.find("4  not signed in"), std::string::npos) << command;
    }
    EXPECT_EQ(ctl({"--help"}).exitStatus, 0);

    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string firstLine;
    };
    // Usage mistakes exit 2 and missing sign-in exits 4. Only the first line of standard error is
    // compared.
    const std::vector<Case> cases = {
        {{}, 2, "Name a command."},
        {{"frobnicate"}, 2, "Unknown command “frobnicate”."},
        {{"install"}, 2, "Name a product."},
        {{"update"}, 2, "Add --all to install every update."},
        {{"list", "--scope", "everything"}, 2, "Unknown scope “everything”."},
        {{"status", "--test"}, 2, "Unknown option “--test”."},
        {{"hold", "a", "b"}, 2, "Unexpected argument “b”."},
        {{"list"}, 4, "Sign in to HALVEX HUB first."},
        {{"install", "aurora"}, 4, "Sign in to HALVEX HUB first."},
    };
    for (const auto& c : cases) {
        const auto result = ctl(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.firstLine;
        // When standard error has no newline, find returns npos and substr takes the whole text.
        EXPECT_EQ(result.standardError.substr(0, result.standardError.find('\n')), c.firstLine);
    }

    // The service rejecting a stored sign-in is "not signed in" too, in the service's own words.
    signInCtl();
    // The stored token is still present but the service now refuses it. That must map to exit 4 as
    // well.
    service.revokeAllTokens();
    const auto rejected = ctl({"list"});
    EXPECT_EQ(rejected.exitStatus, 4);
    // The full standard error must be exactly that one sentence, with nothing after it.
    EXPECT_EQ(ctl({"list"}).standardError, "Sign in to HALVEX HUB first.\n");
}

TEST_F(HalvexCtlTest, SignInWaitsForTheBrowserApprovalAndSignOutForgetsIt) {
    serve({});
    // sign-in runs in the background with its output sent to a file, since it blocks until the
    // browser approval arrives.
    test::ChildProcess signIn({HALVEXCTL_EXECUTABLE, "sign-in"}, environment(), std::nullopt,
                              (folder / "sign-in.txt").string());
    std::vector<std::string> codes;
    // Polls every 20 ms, up to 500 times (10 seconds), for the user code the sign-in request
    // created.
    for (int attempt = 0; attempt < 500 && codes.empty(); ++attempt) {
        std::this_thread::sleep_for(20ms);
        codes = service.pendingUserCodes();
    }
    ASSERT_EQ(codes.size(), 1u);
    service.approve(codes.front());
    // After approval, halvexctl picks up the token on its next one-second poll. The loop allows up
    // to 10 seconds for it to exit.
    for (int attempt = 0; attempt < 500 && signIn.running(); ++attempt) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(signIn.stop(), 0);
    const auto printed = platform::readFile(folder / "sign-in.txt", 1 << 16);
    EXPECT_NE(printed.find("enter the code " + codes.front()), std::string::npos) << printed;
    EXPECT_NE(printed.find("Signed in."), std::string::npos);

    // A second sign-in finds the stored credential and returns without contacting the device flow.
    EXPECT_EQ(ctl({"sign-in"}).standardOutput, "This computer is already signed in.\n");
    EXPECT_EQ(ctl({"list"}).exitStatus, 0);
    EXPECT_EQ(ctl({"sign-out"}).exitStatus, 0);
    // After sign-out, status reports signed_in false and list is refused with 4.
    EXPECT_FALSE(JSON::parse(ctl({"status", "--json"}).standardOutput)["signed_in"].get<bool>());
    EXPECT_EQ(ctl({"list"}).exitStatus, 4);
}

TEST_F(HalvexCtlTest, TheBrowserStartsWithNoSignalBlockedAndOnlyForAWebAddress) {
    serve({});
    const auto variables = withRecordingBrowser();
    {
        test::ChildProcess signIn({HALVEXCTL_EXECUTABLE, "sign-in"}, variables, std::nullopt,
                                  (folder / "sign-in.txt").string());
        // The SigIgn line is written last. Once it is present, the address and SigBlk lines are
        // complete too.
        ASSERT_TRUE(test::waitUntil([&] { return browserRecorded().find("SigIgn") != std::string::npos; }))
            << browserRecorded();
        const auto codes = service.pendingUserCodes();
        ASSERT_EQ(codes.size(), 1u);
        const auto recorded = browserRecorded();
        // The browser is handed the service's device page with the user code in the query, and
        // this is the first recorded line.
        const auto address = "address " + service.baseURL() + "/device?user_code=" + codes.front() + "\n";
        ASSERT_EQ(recorded.substr(0, address.size()), address);
        // halvexctl itself waits for SIGINT and SIGTERM with both blocked; its browser must not.
        unsigned long long blocked = ~0ULL;
        unsigned long long ignored = ~0ULL;
        // The two masks follow the address line as hexadecimal. sscanf must fill both, or the
        // recorded format is not what the test expects.
        ASSERT_EQ(std::sscanf(recorded.c_str() + address.size(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                              &ignored),
                  2)
            << recorded;
        EXPECT_EQ(blocked, 0u) << recorded;
        // Only bits for signals 1 to 31 are checked; higher bits are ignored.
        EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << recorded;
        // Interrupting the waiting sign-in makes it exit with status 1.
        EXPECT_EQ(signIn.stop(SIGINT), 1);
    }
    // Removing the record makes the later emptiness check see only browsers started by the refused
    // runs.
    std::filesystem::remove(browserRecord);

    // answerSignInWithPage makes the service answer sign-in with a verification page that is not a
    // web address. halvexctl must refuse with status 1 and the unsafeSignInAddress description,
    // print neither address nor code, and start no browser.
    for (const auto* address : {"file:///etc/passwd", "halvex-evil://sign-in?user_code=HVX-1"}) {
        answerSignInWithPage(address);
        auto arguments = std::vector<std::string>{HALVEXCTL_EXECUTABLE, "sign-in"};
        const auto refused = test::runProcess(arguments, variables, 60s);
        EXPECT_EQ(refused.exitStatus, 1) << address;
        EXPECT_EQ(refused.standardError, HalvexError::unsafeSignInAddress().errorDescription() + "\n");
        EXPECT_EQ(refused.standardOutput, "") << "neither address nor code is offered";
    }
    // The pause gives a wrongly started browser script time to write its record before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserRecorded(), "");
}

// Product names, codes and messages from the service, and versions read from bundles on disk.
TEST_F(HalvexCtlTest, ServiceTextReachesTheTerminalEscapedAndJsonOutputSurvivesBrokenBytes) {
    // The literal is split because a hex escape continues through every following hex digit.
    // Without the break, \x9b would absorb the "2" after it.
    const std::string hostile =
        "Aurora\x1b]0;owned\x07\xc2\x9b"
        "2J\r\t";
    const std::string escaped =
        "Aurora\\u001b]0;owned\\u0007\\u009b"
        "2J\\u000d\\u0009";
    service.setCatalog({{"products",
                         {{{"product_id", "prod_aurora"},
                           {"slug", "aurora"},
                           {"name", hostile},
                           {"bundle_id", "com.halvex.aurora"},
                           {"vst3_processor_fuid", "P"},
                           {"vst3_controller_fuid", "C"},
                           {"icon_url", "https://cdn.example/icon.png"},
                           {"owned", true},
                           {"discovery",
                            {{"category", "Delay\x1b[2J"},
                             {"tagline", "Wide rooms."},
                             {"overview", "."},
                             {"features", JSON::array()}}}}}},
                        {"releases", JSON::array()}});
    signInCtl();
    // Text counts as clean when it is valid UTF-8 and has no C0 control except newline, no DEL,
    // and no C1 control. In UTF-8, a C1 control is 0xc2 followed by a byte below 0xa0.
    const auto clean = [](const std::string& text) {
        if (!isValidUTF8(text)) return false;
        for (std::size_t index = 0; index < text.size(); ++index) {
            const auto byte = static_cast<unsigned char>(text[index]);
            if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return false;
            if (byte == 0xc2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) < 0xa0)
                return false;
        }
        return true;
    };
    // Standard output and standard error are checked together, because some messages come on one
    // and some on the other.
    const auto expectEscaped = [&](const std::vector<std::string>& arguments, const std::string& expected) {
        const auto result = ctl(arguments);
        const auto shown = result.standardOutput + result.standardError;
        EXPECT_TRUE(clean(shown)) << arguments.front() << ": " << shown;
        EXPECT_NE(shown.find(expected), std::string::npos) << arguments.front() << ": " << shown;
    };
    // Lines on standard output, error sentences on standard error, and the user's own argument.
    expectEscaped({"list"}, escaped + " (prod_aurora) · Delay\\u001b[2J");
    expectEscaped({"hold", "aurora"}, escaped + " is not installed.");
    expectEscaped({"revert", "prod_aurora"}, "No earlier version of " + escaped);
    // The user's own argument is escaped in the error message just as service text is.
    expectEscaped({"install", "x\x1b[2Jy"}, "x\\u001b[2Jy");

    // A bundle on disk whose version is no text at all, written by hand: the property list writers
    // refuse such a string.
    const auto bundle = home / ".clap" / "Aurora.clap";
    // The version string contains the byte 0xff, which is not UTF-8, along with control
    // characters.
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.halvex.aurora.clap</string>"
           "<key>CFBundleShortVersionString</key><string>1.0.0\xff\x1b[2J</string></dict></plist>\n";
    expectEscaped({"status"}, escaped + ": 1.0.0\\xff\\u001b[2J");

    // In JSON output, the name parses back to the exact original bytes. The invalid byte in the
    // version becomes U+FFFD, while the control characters stay, escaped as JSON requires.
    for (const auto* command : {"list", "status"}) {
        const auto result = ctl({command, "--json"});
        ASSERT_EQ(result.exitStatus, 0) << command << ": " << result.standardError;
        EXPECT_TRUE(clean(result.standardOutput)) << result.standardOutput;
        const auto report = JSON::parse(result.standardOutput);
        ASSERT_EQ(report["products"].size(), 1u) << command;
        EXPECT_EQ(report["products"][0]["name"], hostile) << "the same text, escaped the JSON way";
        EXPECT_EQ(report["products"][0]["installed_version"], "1.0.0\ufffd\x1b[2J") << command;
    }
}

TEST_F(HalvexCtlTest, InstallUpdateRevertHoldReleaseAndUninstall) {
    signInCtl();
    const auto oldPackage = package("1.0.0-beta.1");
    const auto old = oldPackage.release;
    serve({old});

    // The search "wide" matches the tagline "Wide rooms." regardless of letter case. Of the three
    // products, only the owned Aurora remains in scope "access".
    const auto listed = ctl({"list", "--scope", "access", "--search", "wide", "--json"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    const auto library = JSON::parse(listed.standardOutput);
    EXPECT_EQ(library["scope"], "access");
    ASSERT_EQ(library["products"].size(), 1u);
    EXPECT_EQ(library["products"][0]["product_id"], "prod_aurora");
    EXPECT_EQ(library["products"][0]["installed_version"], nullptr);

    // Names resolve in any letter case; a name two products share does not.
    EXPECT_EQ(ctl({"install", "borealis"}).exitStatus, 2);
    EXPECT_EQ(ctl({"install", "prod_borealis"}).standardError,
              "Purchase this plugin before installing it.\n");
    EXPECT_EQ(ctl({"install", "Nothing"}).standardError, "No product “Nothing” is in your library.\n");

    // Upper-case AURORA still resolves to the aurora product.
    const auto installed = ctl({"install", "AURORA", "--test"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
    // Not a terminal: one plain line per step, no bar.
    EXPECT_EQ(installed.standardOutput.substr(0, installed.standardOutput.find('(')),
              "Downloading Aurora 1.0.0-beta.1 ");
    EXPECT_NE(installed.standardOutput.find("Verifying Aurora 1.0.0-beta.1…\nInstalling Aurora "
                                            "1.0.0-beta.1…\nInstalled Aurora 1.0.0-beta.1.\n"),
              std::string::npos)
        << installed.standardOutput;
    EXPECT_EQ(installed.standardOutput.find('\r'), std::string::npos);
    const auto oldBundle = installedBundle();
    auto aurora = statusOf("prod_aurora");
    EXPECT_EQ(aurora["installed_version"], "1.0.0-beta.1");
    EXPECT_EQ(aurora["channel"], "beta");
    EXPECT_EQ(aurora["held"], false);
    EXPECT_EQ(aurora["complete"], true);

    // The first install downloaded the full archive, so no delta was used.
    EXPECT_EQ(statusOf("prod_aurora")["delivery"]["delta"], false);
    const auto updatePackage = package("1.0.0-beta.2");
    // The delta turns the old package into the new one and is attached to the new release. Having
    // the old version installed, halvexctl can download the delta instead of the full archive.
    const auto delta = builder.delta(oldPackage, updatePackage);
    const auto update = test::withDeltas(updatePackage, {delta}, &trust).release;
    serve({old, update});
    EXPECT_EQ(statusOf("prod_aurora")["available_update"], "1.0.0-beta.2");
    const auto updated = ctl({"update", "--all"});
    EXPECT_EQ(updated.exitStatus, 0) << updated.standardError;
    EXPECT_NE(updated.standardOutput.find("Aurora 1.0.0-beta.2: 0.0 MB downloaded as a delta"),
              std::string::npos)
        << updated.standardOutput;
    EXPECT_NE(updated.standardOutput.find("1 plugin updates installed."), std::string::npos);
    const auto delivery = statusOf("prod_aurora")["delivery"];
    EXPECT_EQ(delivery["delta"], true);
    EXPECT_EQ(delivery["downloaded_bytes"], delta.sizeBytes);
    // bytes_saved is the full release size minus the delta size that was actually downloaded.
    EXPECT_EQ(delivery["bytes_saved"], update["size_bytes"].get<std::int64_t>() - delta.sizeBytes);
    EXPECT_NE(installedBundle(), oldBundle);
    EXPECT_EQ(statusOf("prod_aurora")["revert_version"], "1.0.0-beta.1");

    // Revert restores the earlier bundle byte for byte and holds the product at that version. A
    // held product is not offered updates, and install refuses another version.
    const auto reverted = ctl({"revert", "aurora"});
    EXPECT_EQ(reverted.exitStatus, 0) << reverted.standardError;
    EXPECT_EQ(installedBundle(), oldBundle);
    aurora = statusOf("prod_aurora");
    EXPECT_EQ(aurora["installed_version"], "1.0.0-beta.1");
    EXPECT_EQ(aurora["held"], true);
    EXPECT_EQ(aurora["held_version"], "1.0.0-beta.1");
    EXPECT_EQ(aurora["available_update"], nullptr) << "a held product is offered no update";

    EXPECT_EQ(ctl({"update", "--all"}).standardOutput, "Every installed plugin is up to date.\n");
    EXPECT_EQ(ctl({"install", "aurora", "--test"}).standardError,
              "Aurora is held at 1.0.0-beta.1. Release the hold to install another version.\n");
    EXPECT_EQ(installedBundle(), oldBundle);
    // Once the hold is released, update --all installs beta.2 again. A new hold then pins that
    // version.
    EXPECT_EQ(ctl({"release", "aurora"}).exitStatus, 0);
    EXPECT_EQ(ctl({"update", "--all"}).exitStatus, 0);
    EXPECT_EQ(statusOf("prod_aurora")["installed_version"], "1.0.0-beta.2");
    EXPECT_EQ(ctl({"hold", "aurora"}).standardOutput, "Held Aurora at 1.0.0-beta.2.\n");

    const auto newBundle = installedBundle();
    // Uninstall removes both the bundle and its receipt, but remembers beta.2 as the revert
    // version. Revert can therefore reinstall a product that is no longer installed.
    const auto uninstalled = ctl({"uninstall", "aurora"});
    EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.standardError;
    EXPECT_TRUE(installedBundle().empty());
    // The installer is built on the same data folder, only to compute the receipt path halvexctl
    // would have used.
    const PluginInstaller installer(test::trustingConfiguration(), data / "Halvex");
    EXPECT_FALSE(std::filesystem::exists(installer.receiptURL("com.halvex.aurora")));
    aurora = statusOf("prod_aurora");
    EXPECT_EQ(aurora["installed_version"], nullptr);
    EXPECT_EQ(aurora["revert_version"], "1.0.0-beta.2");
    EXPECT_EQ(ctl({"uninstall", "aurora"}).standardError, "Aurora is not installed.\n");
    EXPECT_EQ(ctl({"revert", "aurora"}).exitStatus, 0);
    EXPECT_EQ(installedBundle(), newBundle);
}

// Update All downloads side by side but swaps in and reports in the library's order; a release that fails
// its seal check is reported on its own and holds back none of the others.
TEST_F(HalvexCtlTest, UpdateAllInstallsEveryUpdateInOrderBesideOneThatFailsVerification) {
    signInCtl();
    const std::vector<std::string> slugs = {"aurora", "cirrus", "dorado"};
    // The bundle name is the slug with its first letter upper-cased. For a damaged build, the
    // tamper callback adds a file named "extra" inside Contents of the built bundle, a file not
    // covered by its seal.
    const auto build = [&](const std::string& slug, const std::string& version, bool damaged) {
        auto name = slug;
        name.front() = static_cast<char>(std::toupper(name.front()));
        return builder
            .plugin({.product = slug,
                     .version = version,
                     .channel = "beta",
                     .audience = "internal",
                     .minimumHubVersion = "1.0.5",
                     .vst3 = false,
                     .audioUnit = false,
                     .tamper = damaged
                                   ? std::function<void(const std::filesystem::path&)>(
                                         [name](const std::filesystem::path& source) {
                                             std::ofstream(source / (name + ".clap") / "Contents" / "extra")
                                                 << "not sealed";
                                         })
                                   : nullptr,
                     .trust = &trust})
            .release;
    };
    const auto serveAll = [&](const std::vector<JSON>& releases) {
        JSON products = JSON::array();
        for (const auto& slug : slugs) {
            products.push_back({{"product_id", "prod_" + slug},
                                {"slug", slug},
                                {"name", slug},
                                {"bundle_id", "com.halvex." + slug},
                                {"vst3_processor_fuid", "P"},
                                {"vst3_controller_fuid", "C"},
                                {"icon_url", "https://cdn.example/icon.png"},
                                {"owned", true},
                                {"beta_access", true}});
        }
        service.setCatalog({{"products", products}, {"releases", releases}});
    };
    std::vector<JSON> releases;
    // The first versions are all sound and are installed before the second versions are served.
    for (const auto& slug : slugs) releases.push_back(build(slug, "1.0.0-beta.1", false));
    serveAll(releases);
    for (const auto& slug : slugs) ASSERT_EQ(ctl({"install", slug, "--test"}).exitStatus, 0) << slug;
    // The second versions are appended, so both versions of each product stay in the catalog. Only
    // cirrus's second version is damaged.
    for (const auto& slug : slugs) releases.push_back(build(slug, "1.0.0-beta.2", slug == "cirrus"));
    serveAll(releases);

    const auto updated = ctl({"update", "--all"});
    // One failed product makes the whole run exit 1. Its error is the only line on standard error,
    // prefixed with its name.
    EXPECT_EQ(updated.exitStatus, 1);
    EXPECT_EQ(updated.standardError, "Cirrus: The plugin is not signed by HALVEX.\n");
    const auto& out = updated.standardOutput;
    const auto aurora = out.find("Aurora 1.0.0-beta.2: ");
    const auto dorado = out.find("Dorado 1.0.0-beta.2: ");
    ASSERT_NE(aurora, std::string::npos) << out;
    ASSERT_NE(dorado, std::string::npos) << out;
    // Aurora's result precedes Dorado's, following the library order. Cirrus got as far as
    // verification, but it has no result line and stays at beta.1.
    EXPECT_LT(aurora, dorado) << out;
    EXPECT_EQ(out.find("Cirrus 1.0.0-beta.2: "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n2 plugin updates installed.\n")) << out;
    EXPECT_NE(out.find("Verifying Cirrus 1.0.0-beta.2…\n"), std::string::npos) << out;
    EXPECT_EQ(statusOf("prod_aurora")["installed_version"], "1.0.0-beta.2");
    EXPECT_EQ(statusOf("prod_cirrus")["installed_version"], "1.0.0-beta.1");
    EXPECT_EQ(statusOf("prod_dorado")["installed_version"], "1.0.0-beta.2");
}

TEST_F(HalvexCtlTest, ARunningHostBlocksUninstallAndStagesAnInstall) {
    signInCtl();
    const auto old = publish("1.0.0-beta.1");
    serve({old});
    ASSERT_EQ(ctl({"install", "aurora", "--test"}).exitStatus, 0);
    const auto update = publish("1.0.0-beta.2");
    serve({old, update});
    // Releasing a product that is not held only reports that fact.
    ASSERT_EQ(ctl({"release", "aurora"}).standardOutput, "Aurora is not held.\n");

    // The host is built as a bundle whose executable is a copy of /bin/sleep. Running it gives a
    // process whose executable path lies in a bundle with a known CFBundleName.
    const auto host = folder / "REAPER.app";
    std::filesystem::create_directories(host / "Contents" / "MacOS");
    platform::writeFileAtomically(
        host / "Contents" / "Info.plist",
        platform::xmlPropertyList(platform::PropertyValue(
            platform::PropertyValue::Dictionary{{"CFBundleIdentifier", std::string("com.cockos.reaper")},
                                                {"CFBundleName", std::string("REAPER")},
                                                {"CFBundleExecutable", std::string("REAPER")}})),
        0644);
    // Taken before the host starts, this map is what every later check compares against.
    std::filesystem::copy_file("/bin/sleep", host / "Contents" / "MacOS" / "REAPER");
    const auto before = installedBundle();
    {
        test::ChildProcess reaper({(host / "Contents" / "MacOS" / "REAPER").string(), "60"}, {});
        const auto blocked = ctl({"uninstall", "aurora"});
        // A running host blocks uninstall with exit 3, names the host from its CFBundleName, and
        // leaves the bundle untouched.
        EXPECT_EQ(blocked.exitStatus, 3);
        EXPECT_EQ(blocked.standardError, "Close these audio applications before installing: REAPER.\n");
        EXPECT_EQ(installedBundle(), before);

        // With the host running, the update is downloaded and verified but not swapped in. The
        // exit is also 3, and status shows the staged version as pending_version.
        const auto staged = ctl({"update", "--all"});
        EXPECT_EQ(staged.exitStatus, 3) << staged.standardError;
        EXPECT_NE(staged.standardOutput.find(
                      "1 update downloaded and verified. Close your DAW to finish installing."),
                  std::string::npos)
            << staged.standardOutput;
        EXPECT_EQ(statusOf("prod_aurora")["pending_version"], "1.0.0-beta.2");
    }
    // The staged update is not applied by these halvexctl runs, so the installed bundle still
    // matches the one from before the host started.
    EXPECT_EQ(installedBundle(), before);
}

}  // namespace
}  // namespace halvex
