import QtQuick
import QtQuick.Window
import QtTest
import HalvexHub

Item {
    id: root
    width: 1120
    height: 760

    HubContent {
        id: content
        anchors.fill: parent
        onSelect: (productId) => selectedProductId = productId
    }

    function child(name) {
        var found = testCase.findChild(content, name)
        testCase.verify(found !== null, "no item named " + name)
        return found
    }

    // The row the list shows for `productId` once it has laid out its changes (rows the list keeps for
    // reuse are hidden and do not count).
    function shownRow(productId) {
        var list = child("productList")
        var shown = null
        testCase.tryVerify(function() {
            for (var i = 0; i < list.count && shown === null; ++i) {
                var row = list.itemAtIndex(i)
                if (row !== null && row.productId === productId) shown = row
            }
            return shown !== null
        }, 2000, "a row shows " + productId)
        return shown
    }

    TestCase {
        id: testCase
        name: "Window"
        when: windowShown

        function init() {
            content.selectedProductId = ""
            fixture.reset()
        }

        function test_layoutFollowsThePhase_data() {
            return [
                { tag: "loading", base: "loading", title: "Welcome to your HUB." },
                { tag: "signed out", base: "signedOut", title: "Your plugins start here." },
                { tag: "authorizing", base: "authorizing", payload: "HVX-1234", title: "Continue in your browser." },
                { tag: "blocked", base: "blocked", payload: "No service.", title: "Let\u2019s get you connected." },
            ]
        }
        function test_layoutFollowsThePhase(data) {
            fixture.show(data.base, { payload: data.payload || "" })
            tryCompare(child("welcome"), "visible", true)
            compare(child("library").visible, false)
            compare(child("welcomeTitle").text, data.title)
            if (data.base === "authorizing") compare(child("activationCode").text, "HVX-1234")
        }

        function test_libraryShowsOnlyWithACatalogue() {
            compare(child("library").visible, true)
            compare(child("welcome").visible, false)
            fixture.show("signedOut")
            compare(child("library").visible, false, "a catalogue that is gone brings the welcome back")
            compare(child("welcome").visible, true)
        }

        function test_signInButton() {
            fixture.show("signedOut")
            var button = child("signInButton")
            compare(button.text, "Log In or Sign Up")
            compare(button.Accessible.name, "Log In or Sign Up")
            verify(button.enabled)
            fixture.show("signedOut", { signingIn: true })
            compare(button.text, "Opening sign-in…")
            verify(!button.enabled)
        }

        function test_signInSaysWhatWentWrong() {
            fixture.show("signedOut")
            compare(child("welcomeError").visible, false)
            var sentence = "The HALVEX service sent a sign-in page address that is not a secure web address."
            fixture.show("signedOut", { errorMessage: sentence })
            compare(child("welcomeError").visible, true)
            compare(child("welcomeError").text, sentence)
            compare(child("welcomeError").Accessible.name, sentence)
        }

        function test_toolbarActionStates_data() {
            // The fixture library has one update available (a product one version behind).
            return [
                { tag: "updates", changes: {}, text: "Update All", enabled: true,
                  help: "Update installed plugins on their current public or test channel" },
                { tag: "updating all", changes: { updatingAll: true }, text: "Updating", enabled: false,
                  help: "Update installed plugins on their current public or test channel" },
                { tag: "refreshing", changes: { refreshingCatalog: true }, text: "Refreshing", enabled: false,
                  help: "Check for updates" },
                { tag: "checking the hub", changes: { checkingHubUpdate: true }, text: "Refreshing", enabled: false,
                  help: "Check for updates" },
                { tag: "installing", changes: { updatingProduct: "prod_glacier-eq" }, text: "Update All",
                  enabled: false, help: "Update installed plugins on their current public or test channel" },
                { tag: "nothing to update", changes: { nothingInstalled: true }, text: "Refresh", enabled: true,
                  help: "Check for updates" },
            ]
        }
        function test_toolbarActionStates(data) {
            fixture.show("library", data.changes)
            var button = child("libraryAction")
            compare(button.text, data.text)
            compare(button.Accessible.name, data.text)
            compare(button.enabled, data.enabled)
            compare(button.help, data.help)
        }

        function test_emptyStateBySearchAndScope() {
            library.query = "theremin"
            tryCompare(child("emptyLibrary"), "visible", true)
            compare(child("emptyTitle").text, "No plugins to show")
            compare(child("emptyMessage").text, "Try another search or clear the search field.")
            verify(child("clearSearch").visible)
            mouseClick(child("clearSearch"))
            compare(library.query, "")
            compare(child("clearSearch").visible, false)

            fixture.show("library", { nothingInstalled: true })
            library.scope = "installed"
            tryCompare(child("emptyLibrary"), "visible", true)
            compare(child("emptyMessage").text, "Install a plugin from your library to see it here.")
        }

        // The rules decide (LibraryBanner); the window shows their choice where the user sees it: inside
        // the window above the rows, whether the list has rows or not.
        function test_checkingYourPluginsWhileTheFirstScanRuns() {
            fixture.show("library", { checkingInstallations: true, blocked: "Your plugin library could not load." })
            var line = child("checkingPlugins")
            tryCompare(line, "visible", true)
            compare(line.text, "Checking your plugins\u2026")
            compare(line.Accessible.name, "Checking your plugins\u2026")
            compare(child("phaseBanner").visible, false)
            tryVerify(function() {
                var top = line.mapToItem(null, 0, 0).y
                return top >= 0 && top + line.height <= child("productList").mapToItem(null, 0, 0).y
            }, 1000, "the line shows above the rows")
            library.query = "theremin"
            tryCompare(child("emptyLibrary"), "visible", true)
            compare(line.visible, true)
            library.query = ""
            fixture.show("library", { blocked: "Your plugin library could not load." })
            tryCompare(child("phaseBanner"), "visible", true)
            compare(line.visible, false)
        }

        function test_overviewOfAProductThatLeftTheCatalogue() {
            content.selectedProductId = "prod_cinder-drive"
            tryCompare(child("overview"), "opened", true)
            compare(child("overviewName").text, "Cinder Drive")
            compare(child("noLongerInCatalog").visible, false)
            fixture.show("library", { withoutProduct: "prod_cinder-drive" })
            tryCompare(child("noLongerInCatalog"), "visible", true)
            // The sheet shows its sentence and Close, and nothing else that reads.
            var shown = {}
            function collect(item) {
                if (!item.visible) return
                if (typeof item.text === "string" && item.text.length > 0) shown[item.text] = true
                for (var i = 0; i < item.children.length; ++i) collect(item.children[i])
            }
            collect(child("overview").contentItem)
            compare(Object.keys(shown).sort(), ["Close", "This plugin is no longer in your catalog."])
            mouseClick(child("closeOverview"))
            compare(content.selectedProductId, "")
        }

        function test_heldProductOffersReleaseAndTheOverviewAsksBeforeReverting() {
            fixture.show("library", { heldVersions: { "prod_aurora-delay": "2.1.0" },
                                      revertVersions: { "prod_aurora-delay": "2.2.0" } })
            content.selectedProductId = "prod_aurora-delay"
            tryCompare(child("overview"), "opened", true)
            tryVerify(function() { return child("overviewStatus").text.endsWith("Held at 2.1.0") },
                      1000, child("overviewStatus").text)
            // The controls are a Repeater's items: found below their row, not among the sheet's objects.
            function control(kind) {
                var found = testCase.findChild(child("manageControls"), "manage-" + kind)
                testCase.verify(found !== null, "no control " + kind)
                return found
            }
            var release = control("releaseHold")
            compare(release.text, "Release")
            compare(release.Accessible.role, Accessible.Button)

            var revert = control("revert")
            compare(revert.text, "Revert to 2.2.0")
            // Below the sheet's fold, out of the mouse's reach without scrolling: pressed through its signal.
            revert.clicked()
            var dialog = child("confirmation")
            tryCompare(dialog, "opened", true)
            compare(child("confirmationContent").Accessible.role, Accessible.Dialog)
            compare(child("confirmationTitle").text, "Revert Aurora Delay?")
            compare(child("confirmationContent").Accessible.name, "Revert Aurora Delay?")
            compare(child("confirmationConfirm").text, "Revert")
            mouseClick(child("confirmationCancel"))
            tryCompare(dialog, "opened", false)

            control("uninstall").clicked()
            tryCompare(dialog, "opened", true)
            compare(child("confirmationConfirm").Accessible.name, "Uninstall")
            mouseClick(child("confirmationConfirm"))
            tryCompare(dialog, "opened", false)
            mouseClick(child("closeOverview"))
        }

        // However large the file, the overview decodes a screenshot no larger than it can show it, in
        // pixels of the screen (run at 150 % and 200 % too: crisp there, not blown up from fewer pixels).
        function test_aHugeTestArtworkIsDecodedAtTheSizeTheOverviewShows() {
            content.selectedProductId = "prod_drift-chorus"
            tryCompare(child("overview"), "opened", true)
            fixture.deliverTestArtwork("rel_drift-chorus_beta_1.3.0-beta.2", 8192, 8192)
            tryCompare(child("screenshotSource"), "kind", "test", 10000)
            var shot = child("screenshotImage")
            tryCompare(shot, "status", Image.Ready, 10000)
            compare(shot.Accessible.name, "drift-chorus interface")
            var side = Math.ceil(356 * Screen.devicePixelRatio)
            compare(fixture.publishedSize(child("screenshotSource").source), Qt.size(side, side))
            compare(shot.implicitWidth, side / Screen.devicePixelRatio)
            compare(shot.implicitHeight, side / Screen.devicePixelRatio)
            mouseClick(child("closeOverview"))
        }

        // Becoming active asks for the screenshot again; what shows stays until the answer is in.
        function test_aRefreshKeepsTheScreenshotUntilItHasAnAnswer() {
            fixture.storefrontDelay = 300
            content.selectedProductId = "prod_aurora-delay"
            tryCompare(child("overview"), "opened", true)
            var source = child("screenshotSource")
            tryCompare(source, "kind", "storefront", 5000)
            var shown = source.source
            var seen = []
            function record() { seen.push(source.kind) }
            source.sourceChanged.connect(record)
            var asked = fixture.storefrontRequests()
            source.refresh()
            tryVerify(function() { return fixture.storefrontRequests() > asked }, 5000, "asked again")
            wait(300)
            source.sourceChanged.disconnect(record)
            fixture.storefrontDelay = 0
            compare(seen, [], "the same screenshot again changes nothing")
            compare(source.source, shown)
            compare(child("screenshotImage").status, Image.Ready)
            mouseClick(child("closeOverview"))
        }

        // Markup in anything the service sends stays text on every screen that shows it, tooltips and
        // popups included: nothing fetches the image it names.
        function test_serviceTextFetchesNothingOnAnyScreen() {
            var hostile = "X <img src=\"" + fixture.trapAddress + "\"><a href=\"https://evil.example\">Deal</a>"
            fixture.show("authorizing", { payload: hostile })
            compare(child("activationCode").text, hostile)
            fixture.show("blocked", { payload: hostile })
            fixture.show("signedOut", { errorMessage: hostile })
            compare(child("welcomeError").text, hostile)

            fixture.show("library", { serviceText: hostile, heldVersions: { "prod_aurora-delay": "2.1.0" },
                                      revertVersions: { "prod_aurora-delay": "2.0.0" } })
            var scopes = ["all", "access", "purchased", "installed", "discover"]
            for (var i = 0; i < scopes.length; ++i) {
                library.scope = scopes[i]
                wait(50)
            }
            library.scope = "all"
            compare(shownRow("prod_aurora-delay").Accessible.name, hostile + " Aurora Delay. View overview")

            function showTip(button) {
                var tip = testCase.findChild(button, "toolTip")
                testCase.verify(tip !== null, "no tooltip")
                // The pointer follows the button while the layout around it settles.
                testCase.tryVerify(function() {
                    testCase.mouseMove(button, button.width / 2, button.height / 2)
                    return tip.opened
                }, 5000, "the tooltip opens")
                testCase.verify(tip.text.indexOf(hostile) >= 0, tip.text)
                testCase.mouseMove(child("library"), 1, 1)
            }
            showTip(testCase.findChild(shownRow("prod_aurora-delay"), "releaseHold"))

            content.selectedProductId = "prod_aurora-delay"
            tryCompare(child("overview"), "opened", true)
            compare(child("overviewName").text, hostile + " Aurora Delay")
            var overviewRelease = testCase.findChild(child("overview"), "releaseHold")
            var scroller = child("overviewScroller")
            scroller.contentY = Math.min(overviewRelease.mapToItem(scroller.contentItem, 0, 0).y - 100,
                                         scroller.contentHeight - scroller.height)
            showTip(overviewRelease)
            testCase.findChild(child("manageControls"), "manage-revert").clicked()
            tryCompare(child("confirmation"), "opened", true)
            verify(child("confirmationTitle").text.indexOf(hostile) >= 0, child("confirmationTitle").text)
            mouseClick(child("confirmationCancel"))
            tryCompare(child("confirmation"), "opened", false)
            mouseClick(child("closeOverview"))
            tryCompare(child("overview"), "opened", false)

            for (var name of ["updateStatusPopover", "accessDetails"]) {
                child(name).open()
                tryCompare(child(name), "opened", true)
                wait(100)
                child(name).close()
            }

            // A fetch the engine started would reach the service well within this.
            wait(1000)
            compare(fixture.trapRequests(), 0)
        }
    }

    TestCase {
        id: keyboard
        name: "Keyboard"
        when: windowShown

        function init() {
            content.selectedProductId = ""
            fixture.reset()
            child("productList").currentIndex = 0
            root.forceActiveFocus()
        }

        function focused() { return root.Window.activeFocusItem }
        function label(item) { return item === null ? "(nothing)" : item.Accessible.name }
        function ring(item) {
            var found = findChild(item, "focusRing")
            return found !== null && found.visible
        }
        // Presses `key` until the focus is on a control named `name`; fails after a full round.
        function tabTo(name, modifiers) {
            for (var i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab, modifiers || Qt.NoModifier)
                if (label(focused()) === name) return focused()
            }
            fail("Tab never reached " + name)
        }
        function inside(item, ancestor) {
            for (var up = item; up !== null; up = up.parent) {
                if (up === ancestor) return true
            }
            return false
        }
        function lastRow() {
            var list = child("productList")
            return list.itemAtIndex(list.count - 1)
        }

        // The whole round, forwards and backwards, each control with its ring: one stop for the list (its
        // current row, then that row's action), so a long library costs a keyboard user three presses.
        function test_tabGoesRoundTheLibraryInReadingOrder() {
            var expected = ["All plugins", "My access", "Purchased", "Installed", "Discover",
                            "NOVA ACCESS. Active. NOVA ACCESS subscription.", "Sign Out",
                            "Search plugins by name, category or artist", "Update All",
                            child("updateStatus").Accessible.name,
                            "Aurora Delay. View overview", "Repair public 2.1.0", "Explore more"]
            var forwards = []
            for (var i = 0; i < expected.length; ++i) {
                keyClick(Qt.Key_Tab)
                forwards.push(label(focused()))
                verify(ring(focused()), "no focus ring on " + label(focused()))
            }
            compare(forwards, expected)
            keyClick(Qt.Key_Tab)
            compare(label(focused()), expected[0], "Tab goes round")
            var backwards = []
            for (var j = 0; j < expected.length; ++j) {
                keyClick(Qt.Key_Tab, Qt.ShiftModifier)
                backwards.unshift(label(focused()))
            }
            compare(backwards, expected)
        }

        function test_arrowKeysMoveWithinTheList() {
            var list = child("productList")
            var first = tabTo("Aurora Delay. View overview")
            compare(list.currentIndex, 0)
            keyClick(Qt.Key_Down)
            compare(list.currentIndex, 1)
            compare(focused(), list.currentItem)
            verify(ring(focused()))
            // From the row's action the arrows still move between rows.
            keyClick(Qt.Key_Tab)
            verify(focused() !== list.currentItem && inside(focused(), list.currentItem), label(focused()))
            keyClick(Qt.Key_Up)
            compare(list.currentIndex, 0)
            compare(focused(), first)
            keyClick(Qt.Key_End)
            compare(list.currentIndex, list.count - 1)
            compare(focused(), lastRow())
            tryVerify(function() {
                var y = focused().mapToItem(list, 0, 0).y
                return y >= 0 && y + focused().height <= list.height
            }, 2000, "the last row scrolled into view")
            keyClick(Qt.Key_Down)
            compare(list.currentIndex, list.count - 1, "the list ends at its last row")
            keyClick(Qt.Key_Home)
            compare(list.currentIndex, 0)
            // The list comes back at its current row.
            list.currentIndex = 2
            root.forceActiveFocus()
            compare(tabTo(label(list.currentItem)), list.currentItem)
        }

        // A row the user moved to belongs to the products shown then: other products start at the top.
        function test_otherProductsStartAtTheTopWithTheFirstRowCurrent() {
            var list = child("productList")
            list.currentIndex = 2
            list.positionViewAtEnd()
            library.scope = "purchased"
            tryCompare(list, "currentIndex", 0)
            tryVerify(function() { return list.atYBeginning }, 2000, "the list shows its top")
            library.scope = "all"
        }

        function test_spaceAndEnterActivate_data() {
            return [
                { tag: "scope with Return", control: "My access", key: Qt.Key_Return },
                { tag: "scope with Space", control: "Installed", key: Qt.Key_Space },
                { tag: "row with Enter", control: "Aurora Delay. View overview", key: Qt.Key_Enter },
                { tag: "row with Space", control: "Aurora Delay. View overview", key: Qt.Key_Space },
                { tag: "status with Return", control: "updateStatus", key: Qt.Key_Return },
            ]
        }
        function test_spaceAndEnterActivate(data) {
            var control = data.control === "updateStatus" ? tabTo(child("updateStatus").Accessible.name)
                                                          : tabTo(data.control)
            keyClick(data.key)
            if (data.control === "My access") compare(library.scope, "access")
            else if (data.control === "Installed") compare(library.scope, "installed")
            else if (data.control === "updateStatus") tryCompare(child("updateStatusPopover"), "opened", true)
            else tryCompare(content, "selectedProductId", "prod_aurora-delay")
            keyClick(Qt.Key_Escape)
            tryCompare(child("updateStatusPopover"), "opened", false)
            tryCompare(content, "selectedProductId", "")
        }

        // Escape closes what opened last, and the focus goes back to the control that opened it.
        function test_escapeClosesPopoversConfirmationsAndTheOverview() {
            var status = tabTo(child("updateStatus").Accessible.name)
            keyClick(Qt.Key_Space)
            tryCompare(child("updateStatusPopover"), "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(child("updateStatusPopover"), "opened", false)
            compare(focused(), status)
            verify(ring(status))

            var card = tabTo(child("accessDetails").opener.Accessible.name, Qt.ShiftModifier)
            keyClick(Qt.Key_Return)
            tryCompare(child("accessDetails"), "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(child("accessDetails"), "opened", false)
            compare(focused(), card)

            fixture.show("library", { heldVersions: { "prod_aurora-delay": "2.1.0" },
                                      revertVersions: { "prod_aurora-delay": "2.2.0" } })
            var row = tabTo("Aurora Delay. View overview")
            keyClick(Qt.Key_Return)
            tryCompare(child("overview"), "opened", true)
            var revert = tabTo("Revert to 2.2.0")
            tryVerify(function() {
                var y = revert.mapToItem(child("overviewScroller"), 0, 0).y
                return y >= 0 && y + revert.height <= child("overviewScroller").height
            }, 2000, "the sheet scrolls to the control the keyboard reached")
            keyClick(Qt.Key_Space)
            tryCompare(child("confirmation"), "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(child("confirmation"), "opened", false)
            compare(child("overview").opened, true, "Escape closed only the confirmation")
            compare(focused(), revert)
            keyClick(Qt.Key_Escape)
            tryCompare(child("overview"), "opened", false)
            compare(content.selectedProductId, "")
            compare(focused(), row)
            verify(ring(row))
        }

        // Tab stays inside the open sheet.
        function test_tabStaysInsideTheOverview() {
            tabTo("Aurora Delay. View overview")
            keyClick(Qt.Key_Return)
            tryCompare(child("overview"), "opened", true)
            for (var i = 0; i < 12; ++i) {
                keyClick(Qt.Key_Tab)
                verify(inside(focused(), child("overview").contentItem), label(focused()) + " is outside the sheet")
            }
            keyClick(Qt.Key_Escape)
            tryCompare(child("overview"), "opened", false)
        }

        function test_ctrlFFocusesTheSearchField() {
            tabTo("Aurora Delay. View overview")
            library.query = "reverb"
            keyClick(Qt.Key_F, Qt.ControlModifier)
            var search = child("searchField")
            verify(search.activeFocus)
            compare(search.selectedText, "reverb", "typing replaces the search")
            verify(ring(search))
            // Not while the overview covers the library.
            content.selectedProductId = "prod_aurora-delay"
            tryCompare(child("overview"), "opened", true)
            keyClick(Qt.Key_F, Qt.ControlModifier)
            verify(!search.activeFocus)
        }

        // A click focuses without the ring; the keyboard's focus has it.
        function test_theRingShowsOnlyForTheKeyboard() {
            var button = child("libraryAction")
            mouseClick(child("updateStatus"))
            tryCompare(child("updateStatusPopover"), "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(child("updateStatusPopover"), "opened", false)
            verify(!ring(child("updateStatus")))
            verify(!ring(button))
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            compare(focused(), button)
            verify(ring(button))
        }

        function test_welcomeScreenWithTheKeyboard() {
            fixture.show("signedOut")
            root.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(focused(), child("signInButton"))
            verify(ring(child("signInButton")))
        }
    }

    Component {
        id: iconComponent
        CatalogIcon { size: 40 }
    }

    TestCase {
        name: "CatalogIcon"
        when: windowShown

        // One decode at the largest size the window shows an icon at in pixels of the screen, whatever
        // the file's size (run at 150 % and 200 % too).
        function test_aHugeIconIsDecodedAtTheSizeTheWindowShowsIt() {
            var url = fixture.secureImage("huge-icon.png", 8192, 8192)
            if (url === "")
                skip("this build trusts release keys: no demo service serves icons over https")
            var row = createTemporaryObject(iconComponent, root, { url: url, size: 48 })
            var overview = createTemporaryObject(iconComponent, root, { url: url, size: 80 })
            tryVerify(function() { return row.loaded && overview.loaded }, 10000, "both icons load")
            var side = Math.ceil(80 * Screen.devicePixelRatio)
            compare(fixture.cachedIcon(url), Qt.size(side, side))
            compare(findChild(row, "iconImage").implicitWidth, Math.ceil(48 * Screen.devicePixelRatio) / Screen.devicePixelRatio)
            compare(findChild(overview, "iconImage").implicitWidth, side / Screen.devicePixelRatio)
        }

        function test_anHttpAddressKeepsThePlaceholder() {
            var icon = createTemporaryObject(iconComponent, root, { url: "http://cdn.halvexaudio.com/icons/a.png" })
            var placeholder = findChild(icon, "placeholder")
            wait(300)
            verify(!icon.loaded)
            verify(placeholder.visible)
            compare(placeholder.text, HubTheme.symbol("photo"))
        }
    }
}
