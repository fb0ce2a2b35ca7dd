import QtQuick
import Brimble

// The home screen (its menu arrives with the home subsystem).
Rectangle {
    id: page
    property var contentRootPath: null
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#7ED957" }
        GradientStop { position: 1.0; color: "#42C7E8" }
    }
    Text {
        anchors.centerIn: parent
        text: "Brimble Education"
        font.pixelSize: 48
        font.bold: true
        color: "white"
    }
}
