// Requests through the proxy the desktop is set to: the route rule on its own, and halvexctl (the real
// executable, a process of its own) signing in, installing and resuming a download through a real
// tinyproxy in front of the stand-in service, or failing plainly when the proxy leads nowhere.

#include <gtest/gtest.h>

#include <fstream>

#include "core/service/http_transport.h"
#include "core/service/network_error.h"
#include "core/service/proxy_route.h"
#include "halvex/trust_constants.h"
#include "platform/file_io.h"
#include "tests/support/child_process.h"
#include "tests/support/ci_skip.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/release_builder.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/service_fixture.h"
#include "tools/maker/maker.h"

namespace halvex {
namespace {

using JSON = nlohmann::json;
using namespace std::chrono_literals;

TEST(ProxyRoute, ReadsEveryKindOfEntryTheDesktopGives) {
    using Kind = ProxyRoute::Kind;
    struct Case {
        std::string entry;
        std::optional<ProxyRoute> route;
    };
    const std::vector<Case> cases = {
        {"direct://", ProxyRoute{}},
        {"http://proxy.example:3128", ProxyRoute{Kind::http, "proxy.example", 3128, "", ""}},
        {"http://proxy.example", ProxyRoute{Kind::http, "proxy.example", 80, "", ""}},
        {"https://proxy.example", ProxyRoute{Kind::https, "proxy.example", 443, "", ""}},
        {"http://studio%40lab:p%3Ass@10.0.0.1:8080",
         ProxyRoute{Kind::http, "10.0.0.1", 8080, "studio@lab", "p:ss"}},
        {"socks://proxy.example", ProxyRoute{Kind::socks5, "proxy.example", 1080, "", ""}},
        {"socks4a://proxy.example:1081", ProxyRoute{Kind::socks4a, "proxy.example", 1081, "", ""}},
        {"socks5h://[::1]:9050", ProxyRoute{Kind::socks5h, "[::1]", 9050, "", ""}},
        {"ftp://proxy.example:21", std::nullopt},
        {"wpad://", std::nullopt},
        {"http://", std::nullopt},
        {"http://proxy.example:99999", std::nullopt},
        {"proxy.example:3128", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyRoute::parse(c.entry), c.route) << c.entry;

    const auto secret = *ProxyRoute::parse("http://hub:s3cret@proxy.example:3128");
    EXPECT_EQ(secret.address(), "http://proxy.example:3128") << "credentials travel apart from the address";
    EXPECT_EQ(secret.displayName(), "proxy.example:3128");
}

// The desktop's settings are read per address and per request: the variables here, as a session without
// GNOME or KDE settings has them. Loopback is no exception unless the settings make it one.
TEST(ProxyRoute, FollowsTheSettingsForEachAddressAtEachRequest) {
    const test::ScopedEnvironment settings(
        std::map<std::string, std::string>{{"http_proxy", "http://127.0.0.1:3128"},
                                           {"https_proxy", "http://studio:s3cret@127.0.0.1:3129"},
                                           {"no_proxy", "updates.example"}});
    EXPECT_EQ(ProxyRoute::forURL(*Url::parse("http://127.0.0.1:8080/v1/catalog")).address(),
              "http://127.0.0.1:3128");
    const auto secure = ProxyRoute::forURL(*Url::parse("https://service.example/v1/catalog"));
    EXPECT_EQ(secure.address(), "http://127.0.0.1:3129");
    EXPECT_EQ(secure.password, "s3cret");
    EXPECT_TRUE(ProxyRoute::forURL(*Url::parse("https://updates.example/hub.zip")).direct());
    {
        const test::ScopedEnvironment changed(
            std::map<std::string, std::string>{{"http_proxy", "socks5://127.0.0.1:1080"}});
        EXPECT_EQ(ProxyRoute::forURL(*Url::parse("http://127.0.0.1:8080/")).kind, ProxyRoute::Kind::socks5);
    }
}

// Bytes a ZIP archive cannot shrink, so that the archive is as large as its payload.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// Each hop of a redirect chain takes the route its own address has: here the service is exempt from the
// proxy and sends the request on to a server that is not.
TEST(HttpTransportBehindAProxy, EachHopOfARedirectTakesItsOwnRoute) {
    test::ForwardProxy proxy;
    if (!proxy.started()) HALVEX_SKIP_OUTSIDE_CI("tinyproxy could not start");
    tools::StandInService service({});
    tools::StandInService mirror({});
    mirror.addFile("hub/next", "next");
    service.addFile("hub/start", "start");
    service.injectFault("/files/hub/start", tools::Fault{.redirectTo = mirror.baseURL() + "/files/hub/next"});
    const auto exempt = service.baseURL().substr(std::string("http://").size());
    const test::ScopedEnvironment settings(
        std::map<std::string, std::string>{{"http_proxy", proxy.address()}, {"no_proxy", exempt}});

    HttpRequest request{"GET", *Url::parse(service.baseURL() + "/files/hub/start")};
    request.headers = {{"Authorization", "Bearer secret"}};
    request.timeout = std::chrono::seconds(5);
    const auto answer = HttpTransport::send(request, 1 << 20);
    EXPECT_EQ(answer.body, "next");
    EXPECT_EQ(answer.head.finalURL, mirror.baseURL() + "/files/hub/next");

    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(service.requests()[0].headers.contains("via")) << "the exempt service was asked directly";
    ASSERT_EQ(mirror.requests().size(), 1u);
    EXPECT_TRUE(mirror.requests()[0].headers.contains("via")) << "the mirror was asked through the proxy";
    EXPECT_FALSE(mirror.requests()[0].headers.contains("authorization"))
        << "the credential stays with its server";
    EXPECT_NE(proxy.requestLog().find("GET " + mirror.baseURL() + "/files/hub/next"), std::string::npos);
    EXPECT_EQ(proxy.requestLog().find(service.baseURL()), std::string::npos) << proxy.requestLog();
}

// A proxy that will not open the tunnel an https request needs is named in the message, with its answer.
TEST(HttpTransportBehindAProxy, AProxyThatRefusesTheTunnelIsSaidPlainly) {
    test::ForwardProxy proxy({443});
    if (!proxy.started()) HALVEX_SKIP_OUTSIDE_CI("tinyproxy could not start");
    const test::TemporaryDirectory folder;
    maker::writeServerTrust(maker::makeLoopbackServerTrust(), folder / "tls");
    tools::StandInService::Options options;
    options.tls =
        tools::TlsIdentity{folder / "tls" / "tls-server.pem", folder / "tls" / "tls-server-key.pem"};
    tools::StandInService service(std::move(options));
    service.addFile("hub/latest.zip", "zip");
    const test::ScopedEnvironment settings(
        std::map<std::string, std::string>{{"https_proxy", proxy.address()}, {"no_proxy", ""}});

    HttpRequest request{"GET", *Url::parse(service.baseURL() + "/files/hub/latest.zip")};
    request.timeout = std::chrono::seconds(5);
    request.trustedCertificatesPEM = platform::readFile(folder / "tls" / "tls-authority.pem", 1 << 16);
    try {
        HttpTransport::send(request, 1 << 20);
        FAIL() << "the request went around the proxy";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.kind(), NetworkError::Kind::cannotConnect);
        EXPECT_EQ(std::string(error.what()), "The proxy server " + proxy.address().substr(7) +
                                                 " refused the connection (403 Forbidden).");
    }
    EXPECT_TRUE(service.requests().empty());
}

// libproxy's GNOME module, below /usr/lib/<architecture>/libproxy/<version>/modules.
bool gnomeReaderInstalled() {
    std::error_code error;
    for (const auto& architecture : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto versions = architecture.path() / "libproxy";
        if (!std::filesystem::is_directory(versions, error)) continue;
        for (const auto& version : std::filesystem::directory_iterator(versions, error)) {
            if (std::filesystem::exists(version.path() / "modules" / "config_gnome3.so", error)) return true;
        }
    }
    return false;
}

tools::StandInService::Options quickSignIn() {
    tools::StandInService::Options options;
    options.pollIntervalSeconds = 1;
    options.autoApprove = true;
    return options;
}

class HalvexCtlBehindAProxy : public test::ServiceFixture {
  protected:
    HalvexCtlBehindAProxy() : test::ServiceFixture(quickSignIn()) {
        std::filesystem::create_directories(home);
    }

    void SetUp() override {
        if (std::string(build::demoKeysFolder).empty())
            GTEST_SKIP() << "this build trusts release keys, not demo keys";
        trust = maker::readTrustSet(build::demoKeysFolder);
    }

    // halvexctl in a session whose proxy variables name `proxy`, with `desktop` added to its environment.
    test::ProcessResult ctl(std::vector<std::string> arguments, const std::string& proxy,
                            const std::map<std::string, std::string>& desktop = {}) const {
        arguments.insert(arguments.begin(), HALVEXCTL_EXECUTABLE);
        auto environment = desktop;
        environment.insert({{"HOME", home.string()},
                            {"XDG_DATA_HOME", (folder / "data").string()},
                            {"XDG_CONFIG_HOME", (folder / "config").string()},
                            {"XDG_CACHE_HOME", (folder / "cache").string()},
                            {"XDG_RUNTIME_DIR", folder.path().string()},
                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""},
                            {"http_proxy", proxy},
                            {"https_proxy", proxy},
                            {"no_proxy", ""},
                            {"HVX_API_BASE_URL", service.baseURL()}});
        return test::runProcess(arguments, environment, 60s);
    }

    // A CLAP-only test build of Aurora, so that everything it installs stays below the temporary home.
    JSON publishAurora() {
        const auto release = builder
                                 .plugin({.version = "1.0.0",
                                          .channel = "beta",
                                          .audience = "internal",
                                          .minimumHubVersion = "1.0.5",
                                          .vst3 = false,
                                          .audioUnit = false,
                                          .enginePayload = incompressible(600'000),
                                          .trust = &trust})
                                 .release;
        service.setCatalog({{"products",
                             {{{"product_id", "prod_aurora"},
                               {"slug", "aurora"},
                               {"name", "Aurora"},
                               {"bundle_id", "com.halvex.aurora"},
                               {"vst3_processor_fuid", "P"},
                               {"vst3_controller_fuid", "C"},
                               {"icon_url", "https://cdn.example/icon.png"},
                               {"owned", true},
                               {"beta_access", true}}}},
                            {"releases", {release}}});
        return release;
    }

    std::filesystem::path home = folder / "home";
    maker::TrustSet trust;
    test::ReleaseBuilder builder{folder / "Releases", [this](const auto& path, const auto& archive) {
                                     return service.addFileFromDisk(path, archive);
                                 }};
};

TEST_F(HalvexCtlBehindAProxy, SignInInstallAndAResumedDownloadAllGoThroughTheProxy) {
    test::ForwardProxy proxy;
    if (!proxy.started()) HALVEX_SKIP_OUTSIDE_CI("tinyproxy could not start");
    const auto release = publishAurora();
    const auto archive = release["download_url"].get<std::string>().substr(service.baseURL().size());

    const auto signIn = ctl({"sign-in"}, proxy.address());
    ASSERT_EQ(signIn.exitStatus, 0) << signIn.standardError;
    EXPECT_NE(signIn.standardOutput.find("Signed in."), std::string::npos) << signIn.standardOutput;

    // The first download breaks off after 300 kB, of which the hub keeps what it wrote in whole 64 KiB
    // pieces; the next attempt asks for the rest.
    service.injectFault(archive, {.truncateAfterBytes = 300'000});
    EXPECT_EQ(ctl({"install", "aurora", "--test"}, proxy.address()).exitStatus, 1);
    const auto install = ctl({"install", "aurora", "--test"}, proxy.address());
    ASSERT_EQ(install.exitStatus, 0) << install.standardError;
    EXPECT_TRUE(std::filesystem::exists(home / ".clap" / "Aurora.clap"));

    const auto downloads = service.requestsTo(archive);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[1].headers.count("range"), 1u);
    EXPECT_EQ(downloads[1].headers.contains("range") ? downloads[1].headers.at("range") : "",
              "bytes=262144-");

    // Every request the service saw came through the proxy, which names itself in Via; the proxy's own
    // log lists the same requests.
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        const auto via = request.headers.find("via");
        EXPECT_TRUE(via != request.headers.end() && via->second.find("tinyproxy") != std::string::npos)
            << request.method << " " << request.path;
    }
    const auto log = proxy.requestLog();
    const auto logged = [&](const std::string& method, const std::string& path) {
        int count = 0;
        const auto line = method + " " + service.baseURL() + path + " HTTP/1.1";
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    EXPECT_EQ(logged("POST", "/v1/device/authorizations"), 1) << log;
    EXPECT_GE(logged("POST", "/v1/device/token"), 1) << log;
    EXPECT_GE(logged("GET", "/v1/catalog"), 2) << log;
    EXPECT_EQ(logged("GET", archive), 2) << log;
}

// GNOME's own proxy settings, read where a GNOME session keeps them, with no proxy variable set: what
// libcurl alone would never see.
TEST_F(HalvexCtlBehindAProxy, GnomesProxySettingsAreFollowed) {
    if (!gnomeReaderInstalled())
        HALVEX_SKIP_OUTSIDE_CI("libproxy's GNOME reader (libproxy1-plugin-gsettings) is not installed");
    test::ForwardProxy proxy;
    if (!proxy.started()) HALVEX_SKIP_OUTSIDE_CI("tinyproxy could not start");
    KeychainStore("com.halvex.hub",
                  platform::makeFileCredentialStore(folder / "data" / "Halvex" / "Keychain"))
        .write(service.issueToken(), APIClient::credentialAccount);
    publishAurora();
    // The settings as GNOME's Network panel stores them, in GSettings' file backend.
    std::filesystem::create_directories(folder / "config" / "glib-2.0" / "settings");
    std::ofstream(folder / "config" / "glib-2.0" / "settings" / "keyfile")
        << "[system/proxy]\nmode='manual'\nignore-hosts=@as "
           "[]\n\n[system/proxy/http]\nhost='127.0.0.1'\nport="
        << proxy.port() << "\n";

    const auto listed = ctl({"list"}, "", {{"DESKTOP_SESSION", "gnome"}, {"GSETTINGS_BACKEND", "keyfile"}});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    const auto catalogue = service.requestsTo("/v1/catalog");
    ASSERT_FALSE(catalogue.empty());
    EXPECT_TRUE(catalogue.back().headers.contains("via"));
    EXPECT_NE(proxy.requestLog().find("GET " + service.baseURL() + "/v1/catalog"), std::string::npos);
}

TEST_F(HalvexCtlBehindAProxy, AProxyThatLeadsNowhereIsSaidPlainlyWithoutItsPassword) {
    KeychainStore("com.halvex.hub",
                  platform::makeFileCredentialStore(folder / "data" / "Halvex" / "Keychain"))
        .write(service.issueToken(), APIClient::credentialAccount);
    publishAurora();
    const auto port = std::to_string(test::ForwardProxy::unusedPort());
    const auto result = ctl({"list"}, "http://studio:s3cret@127.0.0.1:" + port);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "Couldn\u2019t connect to the proxy server 127.0.0.1:" + port +
                                        ". Check the proxy settings of your network.\n");
    EXPECT_EQ(result.standardOutput.find("s3cret"), std::string::npos);
    EXPECT_TRUE(service.requests().empty()) << "nothing went around the proxy";
}

}  // namespace
}  // namespace halvex
