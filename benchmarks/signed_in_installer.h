#pragma once

// What the installation benchmarks time against: an installer signed in to the stand-in, and the release
// records the benchmark made before the stand-in's address was known.

#include <filesystem>
#include <string>

#include "core/foundation/json_decoding.h"
#include "core/install/plugin_installer.h"
#include "core/service/api_client.h"
#include "platform/credential_store.h"
#include "tools/maker/maker.h"

namespace halvex::benchmarks {

// The release record `text` with the stand-in's address in place of the placeholder it was made with.
inline Release releaseServedAt(std::string text, const std::string& baseURL) {
    const std::string placeholder = "http://placeholder";
    text.replace(text.find(placeholder), placeholder.size(), baseURL);
    return json::decodeRecord<Release>(text);
}

// An installer working in `run` (emptied first) with the trust set in `keys`, signed in to the stand-in at
// `baseURL`: release archives need a credential, and the stand-in approves this sign-in at once.
struct SignedInInstaller {
    SignedInInstaller(const maker::TrustSet& trust, const std::string& baseURL,
                      const std::filesystem::path& run)
        : configuration{*Url::parse(baseURL),
                        "HALVEXDEV1",
                        trust.service.publicPEM,
                        {trust.root.certificatePEM}},
          keychain("com.halvex.hub", platform::makeFileCredentialStore(emptied(run) / "Keychain")),
          client(configuration, keychain),
          installer(configuration, run / "Support", run / "Plugins" / "VST3"),
          verifier(SignedMetadataVerifier::fromPEM(configuration.releasePublicKeyPEM)) {
        client.waitForAuthorization(client.beginAuthorization("benchmark"));
        installer.setAudioApplications([] { return std::vector<std::string>{}; });
    }

    HalvexConfiguration configuration;
    KeychainStore keychain;
    APIClient client;
    PluginInstaller installer;
    SignedMetadataVerifier verifier;

  private:
    static const std::filesystem::path& emptied(const std::filesystem::path& folder) {
        std::filesystem::remove_all(folder);
        return folder;
    }
};

}  // namespace halvex::benchmarks
