import QtQuick

// The app's rounded progress bar: a pale track with an orange-to-green fill that
// glides to each new value (350 ms, ease-out cubic), starting from wherever the fill
// is when the value changes.
Item {
    id: bar
    property real value: 0
    property real barHeight: 9
    readonly property real clampedValue: Math.max(0, Math.min(1, isNaN(value) ? 0 : value))
    property real animatedValue: 0

    implicitHeight: barHeight
    height: barHeight

    Behavior on animatedValue {
        NumberAnimation { duration: 350; easing.type: Easing.OutCubic }
    }
    onClampedValueChanged: animatedValue = clampedValue
    Component.onCompleted: animatedValue = clampedValue

    Rectangle {
        id: track
        anchors.fill: parent
        radius: bar.barHeight
        color: "#E3EEE9"

        Rectangle {
            id: fill
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: bar.animatedValue * track.width
            // The same rounding as the track keeps the fill inside its shape.
            radius: track.radius
            visible: width > 0.5
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: "#FFB443" }
                GradientStop { position: 1.0; color: "#39B993" }
            }
        }
    }
}
