import QtQuick

// Where the keyboard focus is: a ring around its control, shown while the control holds the focus it got
// from the keyboard (Tab, Shift+Tab, arrows, shortcuts), not after a click. `outset` 0 draws it just
// inside the control, for controls at the edge of a clipping list.
Rectangle {
    property bool shown: parent ? parent.visualFocus === true : false
    property real outset: 3
    property real controlRadius: 8
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -outset
    radius: controlRadius + outset
    color: "transparent"
    border.color: HubTheme.focusRing
    border.width: 2
    visible: shown
    z: 10
    Accessible.ignored: true
}
