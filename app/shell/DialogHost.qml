import QtQuick
import Brimble

// One shown dialog of the app root: its scrim, which keeps taps from the page below,
// and the dialog's view. The root dismisses it through its handle.
Item {
    id: host
    property QtObject handle
    property real scrimOpacity: Theme.scrimOpacity
    property bool barrierDismissible: false
    property bool ignoresBack: false
    property alias contentHolder: holder
    anchors.fill: parent

    // Asks the dialog's opener to close it (a tap on the scrim, the back action).
    function dismiss() {
        if (host.handle)
            host.handle.close()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.scrim
        opacity: host.scrimOpacity
    }
    MouseArea {
        anchors.fill: parent
        // Taps on the scrim never reach the page below.
        onClicked: if (host.barrierDismissible) host.dismiss()
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    opacity: 0
    Component.onCompleted: opacity = 1
    Behavior on opacity { NumberAnimation { duration: Theme.dialogFadeMs } }
}
