import QtQuick
import Brimble

// The app's rounded progress bar: a pale track with an orange-to-green fill that
// glides to each new value (350 ms, ease-out cubic), starting from wherever the fill
// is when the value changes, and from empty when the bar is first shown. The fill is
// clipped to the track's rounded shape, so its right end is cut straight, not rounded.
Item {
    id: bar
    property real value: 0
    property real barHeight: 9
    readonly property real clampedValue: Math.max(0, Math.min(1, isNaN(value) ? 0 : value))
    property real animatedValue: 0

    implicitHeight: barHeight
    height: barHeight

    NumberAnimation {
        id: glide
        target: bar
        property: "animatedValue"
        duration: 350
        easing.type: Easing.OutCubic
    }
    function glideTo(target) {
        glide.stop()
        glide.from = bar.animatedValue
        glide.to = target
        glide.start()
    }
    onClampedValueChanged: glideTo(clampedValue)
    // A behaviour does not animate while the item is being created, so the first
    // glide is started here explicitly.
    Component.onCompleted: glideTo(clampedValue)

    // The track: its ends rounded by the bar's height (at most a half circle).
    Rectangle {
        id: track
        anchors.fill: parent
        radius: Math.min(bar.barHeight, height / 2, width / 2)
        color: Theme.progressTrack
    }
    // The fill: the track's own shape, orange to green across the filled part, seen
    // through a window as wide as the fill. Its left end follows the track's rounding
    // and its right end is cut straight.
    Item {
        objectName: "progressFill"
        width: bar.animatedValue * bar.width
        height: bar.height
        clip: true
        visible: width > 0

        Rectangle {
            width: bar.width
            height: bar.height
            radius: track.radius
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.progressStart }
                GradientStop { position: Math.max(bar.animatedValue, 0.0001); color: Theme.progressEnd }
            }
        }
    }
}
