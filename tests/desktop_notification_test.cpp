// What the agent says on the desktop: the words for each kind of cycle, and the notifier in front of a
// real notification server (dunst) in a private session, or of none at all.

#include <gtest/gtest.h>

#include <fstream>

#include "app/agent_notice.h"
#include "app/agent_notifier.h"
#include "tests/support/ci_skip.h"
#include "tests/support/private_notification_service.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait.h"

namespace halvex::app {
namespace {

// Each case gives the events of one cycle and the single notice the static noticeFor must return
// for them. The expected texts set the order: the hub's own update comes before plugin installs,
// and repeated failure leads. When failure leads, the installed and waiting news is added after it
// in the same body. The failed list is judged here on its own, with no counting across cycles.
TEST(AgentNotices, OneNoticeSaysWhatACycleDidMostPressingFirst) {
    struct Case {
        AgentCycleEvents events;
        std::optional<AgentNotice> notice;
    };
    // With five installed names, the body shows the first three and counts the rest: 5 - 3 = "and
    // 2 more". When no running host is named, the waiting text says "your DAW". Two hosts are
    // joined with "and", as two plugin names are.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{.hubInstalledVersion = "1.4.0", .installed = {"Aurora 1.1.0"}},
         AgentNotice{"HALVEX HUB updated", "HALVEX HUB 1.4.0 is installed and ready."}},
        {{.installed = {"Aurora 1.1.0"}},
         AgentNotice{"Plugin update installed", "Aurora 1.1.0 is installed and ready to use."}},
        {{.installed = {"Aurora 1.1.0", "Borealis 2.0.0", "Cirrus 3.0.0", "Drift 1.0.1", "Ember 1.2.0"}},
         AgentNotice{
             "Plugin updates installed",
             "Aurora 1.1.0, Borealis 2.0.0, Cirrus 3.0.0 and 2 more are installed and ready to use."}},
        {{.waitingForHosts = {"Aurora 1.1.0", "Borealis 2.0.0"}, .runningHosts = {"REAPER", "Bitwig Studio"}},
         AgentNotice{
             "Plugin updates waiting",
             "Aurora 1.1.0 and Borealis 2.0.0 will install after you quit REAPER and Bitwig Studio."}},
        {{.waitingForHosts = {"Aurora 1.1.0"}},
         AgentNotice{"Plugin update waiting", "Aurora 1.1.0 will install after you quit your DAW."}},
        {{.installed = {"Borealis 2.0.0"},
          .waitingForHosts = {"Aurora 1.1.0"},
          .runningHosts = {"REAPER"},
          .failed = {"Cirrus"}},
         AgentNotice{
             "An update keeps failing",
             "Cirrus couldn\u2019t be updated after several tries. Open HALVEX HUB to see why. Borealis "
             "2.0.0 is installed and ready to use. Aurora 1.1.0 will install after you quit REAPER."}},
        {{.signedOut = true},
         AgentNotice{
             "Sign in to keep your plugins up to date",
             "HALVEX HUB can\u2019t update your plugins until you sign in. Open HALVEX HUB to sign in."}},
    };
    // On a mismatch, the message prints the summary and body that came out, or "none", so the
    // wrong text is visible beside the expected one.
    for (const auto& c : cases) {
        const auto notice = AgentNotices::noticeFor(c.events);
        EXPECT_EQ(notice, c.notice) << (notice ? notice->summary + " / " + notice->body : "none");
    }
}

// Unlike noticeFor, afterCycle keeps state across calls: a failure count for each name, and the
// news it last told.
TEST(AgentNotices, AFailureIsToldOnlyOnceItRepeatsAndNoNoticeTwice) {
    AgentNotices notices;
    const AgentCycleEvents failing{.failed = {"Aurora", "HALVEX HUB"}};
    // The first failuresBeforeNotice - 1 failing cycles stay silent, whatever value that constant
    // has, so this loop adapts if the threshold changes.
    for (int cycle = 1; cycle < AgentNotices::failuresBeforeNotice; ++cycle)
        EXPECT_EQ(notices.afterCycle(failing), std::nullopt) << cycle;
    // This cycle reaches the threshold for both names, and both are named in one sentence.
    const auto told = notices.afterCycle(failing);
    ASSERT_TRUE(told);
    EXPECT_EQ(
        told->body,
        "Aurora and HALVEX HUB couldn\u2019t be updated after several tries. Open HALVEX HUB to see why.");
    // A further identical cycle would produce the same notice, so afterCycle returns nothing
    // rather than repeating it.
    EXPECT_EQ(notices.afterCycle(failing), std::nullopt) << "the same news is not told again";

    // A cycle in which Aurora's update went through starts its count over.
    EXPECT_EQ(notices.afterCycle({.installed = {"Aurora 1.1.0"}})->summary, "Plugin update installed");
    // Aurora's count restarted when its install succeeded, so a single new failure is below the
    // threshold again.
    EXPECT_EQ(notices.afterCycle({.failed = {"Aurora"}}), std::nullopt);
    EXPECT_EQ(notices.afterCycle({}), std::nullopt);

    // Staged updates finished between cycles are news of their own and leave the counts alone.
    const AgentCycleEvents hubFailing{.failed = {"HALVEX HUB"}};
    // These two hub failures, plus the one after the staged notice, reach the threshold. The next
    // notice can be told again because the last news told was a different notice.
    notices.afterCycle(hubFailing);
    notices.afterCycle(hubFailing);
    // If afterStagedUpdates reset the hub's failure count, the following failing cycle would stay
    // silent.
    EXPECT_EQ(notices.afterStagedUpdates({"Borealis 2.0.0"})->summary, "Plugin update installed");
    EXPECT_EQ(notices.afterCycle(hubFailing)->summary, "An update keeps failing");
    // An empty list of staged updates is no news.
    EXPECT_EQ(notices.afterStagedUpdates({}), std::nullopt);
}

// A bundle whose "window" records that it was started.
class NotifierFixture : public testing::Test {
  protected:
    // The bundle's executable is a shell script that writes a marker file when run. Pressing a
    // notification can therefore be observed as that file appearing.
    NotifierFixture() {
        const auto executable = bundle / "Contents" / "MacOS" / "HalvexHub";
        std::filesystem::create_directories(executable.parent_path());
        std::ofstream(executable) << "#!/bin/sh\necho started >'" << (folder / "window-started").string()
                                  << "'\n";
        // The script must be executable for the bundle to start it; a plain written file has no
        // execute bits.
        std::filesystem::permissions(executable, std::filesystem::perms(0755));
        // The icon's content is irrelevant. Its path is what the server must receive as the
        // notification's icon.
        std::filesystem::create_directories(icon.parent_path());
        std::ofstream(icon) << "png";
    }

    // folder is declared before bundle and icon, and members are initialised in declaration order.
    // Both paths are built from folder, so moving this line below them would read an uninitialised
    // directory.
    test::TemporaryDirectory folder;
    std::filesystem::path bundle = folder / "HALVEX HUB.app";
    std::filesystem::path icon =
        bundle / "Contents" / "Resources" / "icons" / "hicolor" / "256x256" / "apps" / "com.halvex.hub.png";
};

// A private session with a real notification server is used, so the test sees what a server
// actually receives and shows.
TEST_F(NotifierFixture, ARealServerShowsOneNotificationAtATimeAndItsPressStartsTheWindow) {
    test::PrivateNotificationService server;
    // When the private server cannot start, the test defers to HALVEX_SKIP_OUTSIDE_CI instead of
    // failing outright.
    if (!server.started()) HALVEX_SKIP_OUTSIDE_CI("dunst could not start in a private session under Xvfb");
    AgentNotifier notifier(bundle);

    // show returns true once the notification has been handed to a server.
    ASSERT_TRUE(notifier.show({"Plugin update waiting", "Aurora 1.1.0 will install after you quit REAPER."}));
    // Service text that looks like markup reaches a server that reads markup escaped.
    ASSERT_TRUE(
        notifier.show({"Plugin update installed", "<a href=\"https://evil.example\">Aurora</a> & co"}));
    // Delivery to the server is asynchronous, so the test waits for both messages. On timeout it
    // prints how many arrived.
    ASSERT_TRUE(test::waitUntil([&] { return server.received().size() == 2; })) << server.received().size();
    const auto received = server.received();
    EXPECT_EQ(received[0].at("summary"), "Plugin update waiting");
    EXPECT_EQ(received[0].at("body"), "Aurora 1.1.0 will install after you quit REAPER.");
    EXPECT_EQ(received[0].at("app_name"), "HALVEX HUB");
    EXPECT_EQ(received[0].at("icon"), icon.string());
    EXPECT_EQ(received[0].at("desktop_entry"), "com.halvex.hub");
    // The markup characters <, >, " and & arrive as entities, so the server shows the text
    // literally instead of as a link.
    EXPECT_EQ(received[1].at("body"),
              "&lt;a href=&quot;https://evil.example&quot;&gt;Aurora&lt;/a&gt; &amp; co");
    // The second notification reuses the first one's id, and the server replaces it. Only one
    // notification is therefore on screen.
    EXPECT_EQ(received[1].at("id"), received[0].at("id")) << "replaced, not stacked";
    EXPECT_EQ(server.onScreen(), 1);

    // Pressing the notification must start the bundle's executable, which is the script written by
    // the fixture.
    server.pressTopNotification();
    EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(folder / "window-started"); }));
}

// The first notifier is made and destroyed in its own block, before any private bus exists. Its
// failure to show must be a false return, not a throw.
TEST_F(NotifierFixture, WithoutANotificationServiceNothingIsShownAndNothingFails) {
    {
        AgentNotifier withoutBus(bundle);
        EXPECT_FALSE(
            withoutBus.show({"Plugin update installed", "Aurora 1.1.0 is installed and ready to use."}));
    }
    // Server::none starts a private bus with no notification server on it. Now the bus answers,
    // but nothing takes the notification.
    test::PrivateNotificationService bus(test::PrivateNotificationService::Server::none);
    if (!bus.started()) HALVEX_SKIP_OUTSIDE_CI("dbus-daemon could not start a private session");
    AgentNotifier notifier(bundle);
    EXPECT_FALSE(notifier.show({"Plugin update installed", "Aurora 1.1.0 is installed and ready to use."}));
    // A second attempt on the same notifier also just returns false, so a failed first show leaves
    // it usable.
    EXPECT_FALSE(notifier.show({"Plugin update installed", "Aurora 1.1.0 is installed and ready to use."}));
}

}  // namespace
}  // namespace halvex::app
