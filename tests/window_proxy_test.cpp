// The window's own loads (catalogue icons, over Qt's network stack) take the desktop's proxy like every
// other request: an icon comes through a real tinyproxy, and a proxy that leads nowhere loads nothing
// rather than going around it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSslConfiguration>
#include <optional>

#include "halvex/trust_constants.h"
#include "tests/support/ci_skip.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/images.h"
#include "tests/support/scoped_environment.h"
#include "tools/stand_in_service/stand_in_service.h"
#include "ui/catalog_artwork.h"

namespace halvex::ui {
namespace {

class WindowProxyTest : public testing::Test {
  protected:
    void SetUp() override {
        const std::filesystem::path keys = build::demoKeysFolder;
        if (keys.empty()) GTEST_SKIP() << "this build has no demo keys to serve https with";
        tools::StandInService::Options options;
        options.tls = tools::TlsIdentity{keys / "tls-server.pem", keys / "tls-server-key.pem"};
        service.emplace(std::move(options));
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QString::fromStdString((keys / "tls-authority.pem").string()));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    // Loads through a fresh loader (no cache) and waits for the answer.
    QImage load(const std::string& url) {
        CatalogArtwork artwork;
        std::optional<QImage> result;
        artwork.load(QUrl(QString::fromStdString(url)), [&](const QImage& image) { result = image; });
        QElapsedTimer timer;
        timer.start();
        while (!result && timer.elapsed() < 20'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return result.value_or(QImage());
    }

    int argc = 1;
    char name[16] = "window_proxy";
    char* argv[1] = {name};
    // The loader decodes icons at the screens' pixel ratio, which only a GUI application knows.
    const test::ScopedEnvironment offscreen{
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}}};
    QGuiApplication application{argc, argv};
    std::optional<tools::StandInService> service;
};

TEST_F(WindowProxyTest, IconsLoadThroughTheDesktopsProxyOrNotAtAll) {
    test::ForwardProxy proxy;
    if (!proxy.started()) HALVEX_SKIP_OUTSIDE_CI("tinyproxy could not start");
    const auto url = service->addFile("media/icon.png", test::pngImage(64, 64));
    const auto hostAndPort = url.substr(std::string("https://").size(), url.find('/', 8) - 8);
    {
        const test::ScopedEnvironment settings(
            std::map<std::string, std::string>{{"https_proxy", proxy.address()}, {"no_proxy", ""}});
        EXPECT_EQ(load(url).size(), QSize(64, 64));
        EXPECT_NE(proxy.requestLog().find("CONNECT " + hostAndPort), std::string::npos) << proxy.requestLog();
    }
    const auto requests = service->requests().size();
    {
        const test::ScopedEnvironment settings(std::map<std::string, std::string>{
            {"https_proxy", "http://127.0.0.1:" + std::to_string(test::ForwardProxy::unusedPort())},
            {"no_proxy", ""}});
        EXPECT_TRUE(load(url).isNull());
    }
    EXPECT_EQ(service->requests().size(), requests) << "nothing went around the proxy";
}

}  // namespace
}  // namespace halvex::ui
