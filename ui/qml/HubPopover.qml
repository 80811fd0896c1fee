import QtQuick
import QtQuick.Controls

// A popover beside the control that opened it (`opener`). It takes the keyboard focus while open, so
// Escape closes it and Tab stays inside; closed, it gives the focus back to its opener, with the focus
// ring when the keyboard had opened it.
Popup {
    id: popover
    property Item opener
    property bool openedFromKeyboard: false
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    background: HubPanel { emphasised: true }

    onAboutToShow: openedFromKeyboard = opener !== null && opener.visualFocus === true
    onClosed: {
        if (opener !== null && opener.visible)
            opener.forceActiveFocus(openedFromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
}
