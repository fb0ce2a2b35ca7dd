import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Brimble

// A card centred over the dialog layer: rounded, raised, at most maxWidth wide and
// 92 % of the screen tall, kept 20 from the edges (and clear of an on-screen
// keyboard). Its content is laid out in a column and scrolls when it does not fit.
// Taps outside the card are not taken, so they reach the scrim underneath.
Item {
    id: frame

    property real maxWidth: 430
    property color backgroundColor: Theme.sheetBackground
    property real leftPadding: 18
    property real topPadding: 12
    property real rightPadding: 18
    property real bottomPadding: 18
    default property alias content: contentColumn.data

    readonly property real outerMargin: 20
    readonly property real maxHeightRatio: 0.92
    readonly property real cornerRadius: 18
    readonly property real keyboardHeight: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    readonly property alias card: card
    readonly property alias scrollable: flick.interactive

    anchors.fill: parent

    Item {
        id: area
        anchors {
            fill: parent
            leftMargin: frame.outerMargin
            topMargin: frame.outerMargin
            rightMargin: frame.outerMargin
            bottomMargin: frame.outerMargin + frame.keyboardHeight
        }
    }

    // The raised shadow: a soft glow offset downwards.
    RectangularGlow {
        x: card.x
        y: card.y + 8
        width: card.width
        height: card.height
        glowRadius: 18
        spread: 0.1
        cornerRadius: card.radius + glowRadius
        color: Theme.sheetShadow
    }

    Rectangle {
        id: card
        width: Math.max(0, Math.min(frame.maxWidth, area.width))
        height: Math.max(0, Math.min(flick.contentHeight, area.height, frame.height * frame.maxHeightRatio))
        x: area.x + (area.width - width) / 2
        y: area.y + (area.height - height) / 2
        radius: frame.cornerRadius
        color: frame.backgroundColor

        // Taps on the card stay on the card.
        MouseArea {
            anchors.fill: parent
        }

        Flickable {
            id: flick
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: contentColumn.implicitHeight + frame.topPadding + frame.bottomPadding
            interactive: contentHeight > height + 0.5
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator {}

            Column {
                id: contentColumn
                x: frame.leftPadding
                y: frame.topPadding
                width: flick.width - frame.leftPadding - frame.rightPadding
            }
        }
    }
}
