import QtQuick
import QtQuick.Layouts

// The library: the sidebar beside the content column of toolbar, notices, panels and the product list.
// Tab goes through them in that order. `covered` is set while a sheet lies over the library.
Rectangle {
    id: screen
    color: HubTheme.shell
    property bool covered: false
    signal openOverview(string productId)

    // Back to the list's current row, after the overview it opened has closed.
    function focusCurrentRow(reason) {
        return products.focusRow(products.currentIndex, reason)
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            Layout.fillHeight: true
            Layout.preferredWidth: 248
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 20
            spacing: 12

            LibraryToolbar { Layout.fillWidth: true; covered: screen.covered }
            Notices { Layout.fillWidth: true }
            BackgroundServicePanel { Layout.fillWidth: true }
            HubUpdatePanel { Layout.fillWidth: true }
            PhaseBanner { Layout.fillWidth: true }
            ProductList {
                id: products
                Layout.fillWidth: true
                Layout.fillHeight: true
                onOpenOverview: (productId) => screen.openOverview(productId)
            }
        }
    }
}
