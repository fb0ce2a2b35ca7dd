import QtQuick
import Brimble

// The image button drawn over web pages. The whole square is the tap target,
// transparent parts of the picture included.
Item {
    id: button

    property real size: Theme.backButtonSize
    property string label
    signal tapped()

    width: size
    height: size

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.tapped()

    Image {
        anchors.fill: parent
        source: AppAssets.url("server_assets/source/shared_assets/left.png")
        fillMode: Image.PreserveAspectFit
        sourceSize: Qt.size(button.size * 2, button.size * 2)
        smooth: true
    }

    MouseArea {
        anchors.fill: parent
        onClicked: button.tapped()
    }
}
