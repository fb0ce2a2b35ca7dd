import QtQuick
import Qt5Compat.GraphicalEffects
import Brimble

// A full-width button filled with a left-to-right gradient of its colours, with a
// soft shadow in the last colour, its icon and its bold white label. Without an
// action it is drawn faded and ignores taps.
Item {
    id: button

    property string label
    property Component icon
    property var colors: [Theme.noticeStart, Theme.noticeEnd]
    property var action: null

    readonly property bool hasAction: typeof action === "function"
    readonly property color lastColor: colors.length > 0 ? colors[colors.length - 1] : "transparent"

    width: parent ? parent.width : implicitWidth
    implicitWidth: 200
    implicitHeight: 44
    height: 44
    opacity: hasAction ? 1.0 : 0.65
    activeFocusOnTab: hasAction

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: activate()

    function activate() {
        if (hasAction)
            action();
    }

    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Keys.onSpacePressed: activate()

    RectangularGlow {
        x: face.x
        y: face.y + 4
        width: face.width
        height: face.height
        glowRadius: 8
        spread: 0.12
        cornerRadius: face.radius + glowRadius
        color: Qt.rgba(button.lastColor.r, button.lastColor.g, button.lastColor.b, 0.38)
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: 12
        scale: touch.pressed ? 0.98 : 1.0
        gradient: Gradient {
            id: fill
            orientation: Gradient.Horizontal
        }

        Row {
            anchors.centerIn: parent
            spacing: 8

            Loader {
                width: 19
                height: 19
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: button.icon
                visible: button.icon !== null
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                color: Theme.onGradient
                font.pixelSize: 16
                font.bold: true
            }
        }
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.hasAction
        cursorShape: button.hasAction ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.activate()
    }

    Component {
        id: stopComponent
        GradientStop {}
    }

    // Gradient stops cannot be bound to a list, so they are rebuilt when it changes.
    function rebuildStops() {
        const old = fill.stops;
        const stops = [];
        const count = colors.length;
        for (let i = 0; i < count; ++i)
            stops.push(stopComponent.createObject(fill, {
                "position": count > 1 ? i / (count - 1) : 0,
                "color": colors[i]
            }));
        fill.stops = stops;
        for (let j = 0; j < old.length; ++j)
            old[j].destroy();
    }

    onColorsChanged: rebuildStops()
    Component.onCompleted: rebuildStops()
}
