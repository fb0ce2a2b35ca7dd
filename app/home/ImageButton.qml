import QtQuick
import Brimble

// An image-only button: the picture fitted into a size x size square; the whole
// square is the tap target. No pressed, hover or disabled look.
Item {
    id: button
    property string image
    property real size: 48
    property string label
    signal tapped()

    width: size
    height: size

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.tapped()

    Image {
        anchors.fill: parent
        source: button.image.length > 0 ? AppAssets.url(button.image) : ""
        fillMode: Image.PreserveAspectFit
        sourceSize.width: Math.max(64, button.size * 2)
        smooth: true
        mipmap: true
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
}
