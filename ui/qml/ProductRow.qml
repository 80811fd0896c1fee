import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One library row: icon, name, category and status on the left, the product action on the right. The
// row itself opens the product's overview (click, Space, Enter or Return). Of all rows only the list's
// current one is a Tab stop, with its action after it; the arrow keys ask the list for another row.
AbstractButton {
    id: row
    required property int index
    required property string productId
    required property string name
    required property string category
    required property string status
    required property bool privateBeta
    required property string iconUrl
    required property color accent
    required property string actionKind
    required property string actionTitle
    required property bool actionEnabled
    required property string actionReleaseId
    required property string linkTitle
    required property string linkHelp
    required property string linkReleaseId
    required property var progress

    signal openOverview(string productId)
    // Up (-1), Down (1), Page Up/Down (a page of rows), Home and End (beyond the first or last row).
    signal step(int rows)
    signal chosen(int index)

    readonly property bool current: ListView.isCurrentItem

    objectName: "row-" + productId
    implicitHeight: Math.max(76, content.implicitHeight + 24)
    hoverEnabled: true
    // The row that has the focus stays a Tab stop until the focus leaves it (Qt keeps it anyway).
    focusPolicy: current || activeFocus ? Qt.StrongFocus : Qt.NoFocus
    onClicked: {
        chosen(index)
        openOverview(productId)
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    // The row's action passes the arrows on to here, so they move between rows from it as well.
    Keys.onUpPressed: step(-1)
    Keys.onDownPressed: step(1)
    Keys.onPressed: (event) => {
        const rows = { [Qt.Key_PageUp]: -5, [Qt.Key_PageDown]: 5, [Qt.Key_Home]: -1000000, [Qt.Key_End]: 1000000 }
        if (rows[event.key] !== undefined) {
            step(rows[event.key])
            event.accepted = true
        }
    }

    Accessible.role: Accessible.Button
    Accessible.name: name + ". View overview"
    Accessible.description: status

    background: Rectangle {
        radius: HubTheme.radius
        color: row.hovered ? HubTheme.raised : HubTheme.panel
        border.color: HubTheme.edge
        Rectangle {
            width: 3
            radius: 2
            height: parent.height - 24
            anchors.left: parent.left
            anchors.leftMargin: 1
            anchors.verticalCenter: parent.verticalCenter
            color: row.accent
            opacity: 0.9
        }
    }
    contentItem: Item {}
    FocusRing { outset: 0; controlRadius: HubTheme.radius }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 14

        CatalogIcon { url: row.iconUrl; size: 48 }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                HubText {
                    text: row.name
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                    // Its natural width (rounded up: the layout rounds, and a fraction less elides), shrunk
                    // and elided only when the row is narrow, so a long name cannot push the action out.
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.minimumWidth: 40
                }
                Rectangle {
                    id: badge
                    visible: row.privateBeta
                    radius: 4
                    color: "transparent"
                    border.color: HubTheme.warning
                    implicitWidth: badgeText.implicitWidth + 10
                    implicitHeight: badgeText.implicitHeight + 4
                    HubText {
                        id: badgeText
                        anchors.centerIn: parent
                        text: "PRIVATE BETA"
                        color: HubTheme.warning
                        font.pixelSize: 9
                        font.weight: Font.Bold
                        font.letterSpacing: 1
                    }
                }
                Item { Layout.fillWidth: true }
            }
            HubText {
                text: row.category
                color: row.accent
                font.pixelSize: 11
                font.weight: Font.DemiBold
                font.letterSpacing: 1
                font.capitalization: Font.AllUppercase
                Layout.fillWidth: true
            }
            HubText {
                objectName: "status"
                text: row.status
                color: HubTheme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
            }
        }

        ProductActionView {
            productId: row.productId
            productName: row.name
            actionKind: row.actionKind
            actionTitle: row.actionTitle
            actionEnabled: row.actionEnabled
            actionReleaseId: row.actionReleaseId
            linkTitle: row.linkTitle
            linkHelp: row.linkHelp
            linkReleaseId: row.linkReleaseId
            progress: row.progress
            tabbable: row.current
            Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
        }

        HubIcon { name: "chevron.right"; color: HubTheme.muted; Layout.alignment: Qt.AlignVCenter }
    }
}
