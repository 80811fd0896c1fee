import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The library's rows under their section heading; the empty state when no product matches. "Checking your
// plugins…" sits above the list, not in its header: a header that grows extends above the view's top.
// The keyboard reaches the list at its current row; the arrow keys move the current row and the focus.
ColumnLayout {
    id: area
    signal openOverview(string productId)
    readonly property bool discover: library.scope === "discover"
    readonly property alias currentIndex: list.currentIndex
    spacing: 8

    // Makes row `index` (clamped to the list) current and shows it; `reason` decides the focus ring. The
    // focus moves first: the row it leaves stops being a Tab stop only once it no longer has the focus.
    function focusRow(index, reason) {
        if (list.count === 0) return false
        const target = Math.max(0, Math.min(list.count - 1, index))
        list.positionViewAtIndex(target, ListView.Contain)
        const row = list.itemAtIndex(target)
        if (row === null) return false
        row.forceActiveFocus(reason)
        list.currentIndex = target
        return true
    }

    HubText {
        objectName: "checkingPlugins"
        visible: library.banner === "checkingPlugins"
        text: "Checking your plugins…"
        color: HubTheme.muted
        Layout.fillWidth: true
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        ListView {
            id: list
            objectName: "productList"
            anchors.fill: parent
            visible: count > 0
            clip: true
            spacing: 8
            reuseItems: true
            cacheBuffer: 400
            boundsBehavior: Flickable.StopAtBounds
            model: library.products
            // A new search or scope can leave no row current, and the list would have no Tab stop.
            function keepARowCurrent() {
                if (count > 0 && (currentIndex < 0 || currentIndex >= count)) currentIndex = 0
            }
            onCountChanged: keepARowCurrent()
            onCurrentIndexChanged: keepARowCurrent()
            // Other products (a new search or scope): the list starts over at its top, with its first row
            // current, so the keyboard comes back to the first result.
            Connections {
                target: library.products
                function onProductsChanged() {
                    list.positionViewAtBeginning()
                    list.currentIndex = list.count > 0 ? 0 : -1
                }
            }
            Accessible.role: Accessible.List
            Accessible.name: area.discover ? library.discoveryHeading.title : (library.heading.title || "")
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            header: ColumnLayout {
                width: list.width
                spacing: 8
                SectionHeading {
                    title: area.discover ? library.discoveryHeading.title : (library.heading.title || "")
                    countText: area.discover ? library.discoveryHeading.countText : (library.heading.countText || "")
                    Layout.fillWidth: true
                    Layout.rightMargin: 14
                    Layout.bottomMargin: 4
                }
            }

            delegate: ProductRow {
                width: list.width - 14
                onOpenOverview: (productId) => area.openOverview(productId)
                onChosen: (index) => list.currentIndex = index
                onStep: (rows) => area.focusRow(index + rows, Qt.TabFocusReason)
            }

            // The space "Explore more" takes at the end of the rows. The button itself is the view's own
            // child, after its content: the view makes its footer before its rows, and the Tab order follows
            // the order of the items.
            footer: Item {
                width: list.width
                height: area.discover ? 0 : 64
            }

            AbstractButton {
                id: explore
                objectName: "exploreMore"
                parent: list
                visible: !area.discover && list.footerItem !== null
                x: 0
                y: list.footerItem !== null ? list.contentItem.y + list.footerItem.y + 16 : 0
                width: list.width - 14
                height: 48
                leftPadding: 14
                rightPadding: 12
                topPadding: 0
                bottomPadding: 0
                hoverEnabled: true
                onClicked: library.scope = "discover"
                onActiveFocusChanged: if (activeFocus) list.positionViewAtEnd()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Accessible.role: Accessible.Button
                Accessible.name: library.discoveryHeading.title
                Accessible.description: library.discoveryHeading.countText
                background: Rectangle {
                    radius: 8
                    color: explore.hovered ? HubTheme.panel : "transparent"
                    border.color: HubTheme.edge
                }
                FocusRing { outset: 0 }
                // Placed by the button within its padding: anchors here would fight the button's sizing and
                // let the row run past the border.
                contentItem: RowLayout {
                    HubIcon { name: "safari"; color: HubTheme.signal }
                    SectionHeading {
                        title: library.discoveryHeading.title || ""
                        countText: library.discoveryHeading.countText || ""
                        Layout.fillWidth: true
                        Accessible.ignored: true
                    }
                    HubIcon { name: "chevron.right"; color: HubTheme.muted }
                }
            }
        }

        ColumnLayout {
            anchors.fill: parent
            visible: list.count === 0
            spacing: 0
            SectionHeading {
                visible: area.discover || library.heading.visible
                title: area.discover ? library.discoveryHeading.title : (library.heading.title || "")
                countText: area.discover ? library.discoveryHeading.countText : (library.heading.countText || "")
                Layout.fillWidth: true
                Layout.rightMargin: 14
            }
            Item { Layout.fillHeight: true }
            EmptyLibrary {
                objectName: "emptyLibrary"
                Layout.fillWidth: true
                Layout.maximumWidth: 460
                Layout.alignment: Qt.AlignHCenter
            }
            Item { Layout.fillHeight: true; Layout.preferredHeight: 60 }
        }
    }
}
