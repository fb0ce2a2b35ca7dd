import QtQuick
import QtQuick.Controls.Basic
import Brimble

// Stand-in for the content page: shows the entry path and a way back.
Rectangle {
    id: page
    property string entryPath
    color: "#FFF8E1"
    Text {
        anchors.centerIn: parent
        text: page.entryPath
        font.pixelSize: 20
    }
    Button {
        x: 12
        y: 12
        text: "Back to home"
        onClicked: page.StackView.view.pop()
    }
}
