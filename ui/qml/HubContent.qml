import QtQuick

// The window's content, separate from the window so tests and screenshots can host it.
Item {
    id: content
    property string selectedProductId: ""
    signal select(string productId)

    readonly property bool showsLibrary: hub.hasCatalog

    WelcomeScreen {
        objectName: "welcome"
        anchors.fill: parent
        visible: !content.showsLibrary
    }

    LibraryScreen {
        id: libraryScreen
        objectName: "library"
        anchors.fill: parent
        visible: content.showsLibrary
        covered: overview.visible
        onOpenOverview: (productId) => content.select(productId)
    }

    ProductOverview {
        id: overview
        objectName: "overview"
        productId: content.selectedProductId
        open: content.selectedProductId.length > 0
        onCloseRequested: content.select("")
        // The keyboard returns to the row the overview was opened from.
        property bool openedFromKeyboard: false
        onAboutToShow: {
            const focused = content.Window.activeFocusItem
            openedFromKeyboard = focused !== null && focused.visualFocus === true
        }
        onClosed: {
            if (libraryScreen.visible)
                libraryScreen.focusCurrentRow(openedFromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
        }
    }
}
