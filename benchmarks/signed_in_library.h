/*
 * Everything is built in the constructor: the trust set is read from the demo keys folder, a
 * StandInService is started, and for each product `writePlugin` writes a sealed bundle under
 * `home()/.clap`, which `release` then packages into a signed release zip under `work`. The
 * catalogue and a hub release are then published on the service, and a token it issues is written
 * to the file keychain. `home`, `data` and `environment` only derive paths and variables from
 * `work` and the service's base URL, so they can be called in any order afterwards.
 */
#pragma once

// What the benchmarks of whole processes start against: a stand-in service whose catalogue lists
// `products` plugins, each installed as a sealed CLAP bundle below `work`/home, and a credential for it in
// the file keychain below `work`/data. `environment()` is this process's environment pointed at them.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/service/api_client.h"
#include "halvex/trust_constants.h"
#include "platform/credential_store.h"
#include "tools/maker/maker.h"
#include "tools/stand_in_service/stand_in_service.h"

namespace halvex::benchmarks {

class SignedInLibrary {
  public:
    // The members are initialised in declaration order (`work_`, `trust_`, `service_`), and the
    // body needs all three: `writePlugin` signs with `trust_`, and `release` reads
    // `service_.baseURL()`. With `products` at 0 the catalogue is empty, but the hub release and
    // the token are still set up.
    SignedInLibrary(const std::filesystem::path& work, int products)
        : work_(work),
          trust_(maker::readTrustSet(build::demoKeysFolder)),
          service_(tools::StandInService::Options{}) {
        nlohmann::json entries = nlohmann::json::array();
        nlohmann::json releases = nlohmann::json::array();
        for (int index = 0; index < products; ++index) {
            const std::string product = "plugin" + std::to_string(index);
            // The bundle has to be written before `release` runs, because the release packages
            // that bundle path into its zip.
            releases.push_back(release(product, writePlugin(home() / ".clap", product)));
            // The product id and bundle id are built the same way as in `release`, so each
            // catalogue entry lines up with its release.
            entries.push_back({{"product_id", "prod_" + product},
                               {"slug", product},
                               {"name", product},
                               {"bundle_id", "com.halvex." + product},
                               {"vst3_processor_fuid", "P"},
                               {"vst3_controller_fuid", "C"},
                               {"icon_url", "https://cdn.example/i.png"},
                               {"owned", true},
                               {"beta_access", true}});
        }
        service_.setCatalog({{"products", entries}, {"releases", releases}});
        // The hub release's download URL is the service's base URL itself. Its size is 1, and its
        // hash and manifest are empty.
        service_.setHubRelease(nlohmann::json{{"release_id", "hub"},
                                              {"version", "0.0.1"},
                                              {"platform", "macos"},
                                              {"architectures", {"arm64"}},
                                              {"minimum_os", "1"},
                                              {"size_bytes", 1},
                                              {"sha256", ""},
                                              {"release_notes", ""},
                                              {"manifest", ""},
                                              {"download_url", service_.baseURL()},
                                              {"published_at", 0}});
        // The store is a temporary, used only to write the token. Its path lies below `data()`,
        // which `environment()` exports as XDG_DATA_HOME.
        KeychainStore("com.halvex.hub", platform::makeFileCredentialStore(data() / "Halvex" / "Keychain"))
            .write(service_.issueToken(), APIClient::credentialAccount);
    }

    std::filesystem::path home() const { return work_ / "home"; }
    std::filesystem::path data() const { return work_ / "data"; }

    // Without a session bus the credential comes from the file keychain, as in a desktop without a keyring.
    std::vector<std::string> environment(std::vector<std::pair<std::string, std::string>> more = {}) const {
        // The result is the inherited variables, then the fixed overrides, then the caller's
        // pairs. Duplicates are not removed, so a name can appear more than once.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        // The fixed overrides go in front of `more`, so they come before the caller's own pairs in
        // the result.
        more.insert(more.begin(), {{"HOME", home().string()},
                                   {"XDG_DATA_HOME", data().string()},
                                   {"XDG_CONFIG_HOME", (work_ / "config").string()},
                                   {"XDG_CACHE_HOME", (work_ / "cache").string()},
                                   {"XDG_RUNTIME_DIR", work_.string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", ""},
                                   {"HVX_API_BASE_URL", service_.baseURL()}});
        for (const auto& [name, value] : more) variables.push_back(name + "=" + value);
        return variables;
    }

  private:
    // The layout is an outer `.clap` bundle holding an inner `plugin.bundle` under
    // Contents/Resources. The inner bundle is sealed first and the outer one last, so the outer
    // seal is made only after everything inside it has been written.
    std::filesystem::path writePlugin(const std::filesystem::path& folder, const std::string& product) const {
        const std::string id = "com.halvex." + product;
        // `write` creates Contents/MacOS, then writes an Info.plist made of `extra` plus
        // identifier, version and executable keys. It also writes an `Engine` binary built for
        // both ARM64 and x86_64.
        const auto write = [](const std::filesystem::path& bundle, const std::string& identifier,
                              const platform::PropertyValue::Dictionary& extra) {
            std::filesystem::create_directories(bundle / "Contents" / "MacOS");
            auto info = extra;
            // `emplace` leaves a key alone if `extra` already holds it.
            info.emplace("CFBundleIdentifier", identifier);
            info.emplace("CFBundleShortVersionString", std::string("1.0.0-beta.1"));
            info.emplace("CFBundleExecutable", std::string("Engine"));
            std::ofstream(bundle / "Contents" / "Info.plist")
                << platform::xmlPropertyList(platform::PropertyValue(info));
            std::ofstream(bundle / "Contents" / "MacOS" / "Engine", std::ios::binary)
                << maker::machOExecutable({maker::cpuTypeARM64, maker::cpuTypeX86_64});
        };
        const auto bundle = folder / (product + ".clap");
        // The outer identifier (`id.clap`) and the plugin id (`id`) match the `clap` object that
        // `release` puts in the spec.
        write(bundle, id + ".clap", {{"HVXCLAPPluginID", id}});
        write(bundle / "Contents" / "Resources" / "plugin.bundle", id, {});
        maker::sealBundle(bundle / "Contents" / "Resources" / "plugin.bundle", id, trust_.leaf);
        maker::sealBundle(bundle, id + ".clap", trust_.leaf);
        return bundle;
    }

    nlohmann::json release(const std::string& product, const std::filesystem::path& bundle) const {
        maker::ReleaseSpec spec;
        spec.releaseID = "rel_" + product;
        spec.productID = "prod_" + product;
        spec.bundleID = "com.halvex." + product;
        // This must match the CFBundleShortVersionString written into each bundle by
        // `writePlugin`.
        spec.version = "1.0.0-beta.1";
        spec.channel = "beta";
        spec.audience = "internal";
        spec.vst3 = false;
        spec.minimumOS = "1.0";
        spec.minimumHubVersion = "1.0.5";
        spec.clap = nlohmann::json{{"bundle_id", spec.bundleID + ".clap"}, {"plugin_id", spec.bundleID}};
        spec.bundles = {bundle};
        spec.downloadURL = service_.baseURL() + "/files/releases/" + product + ".zip";
        // The zip is written to `work/<product>.zip` and signed with the service's private key.
        // Only the release record from the result is returned for the catalogue.
        return maker::packageRelease(spec, work_ / (product + ".zip"), trust_.service.privatePEM).release;
    }

    std::filesystem::path work_;
    maker::TrustSet trust_;
    tools::StandInService service_;
};

}  // namespace halvex::benchmarks
