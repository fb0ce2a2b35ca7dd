import QtQuick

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

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            const w = width
            const h = height
            ctx.reset()
            if (w <= 0 || h <= 0)
                return
            // The track: corners rounded by the bar's height (at most a half circle).
            const r = Math.min(bar.barHeight, h / 2, w / 2)
            ctx.beginPath()
            ctx.moveTo(r, 0)
            ctx.lineTo(w - r, 0)
            ctx.arc(w - r, h / 2, r, -Math.PI / 2, Math.PI / 2, false)
            ctx.lineTo(r, h)
            ctx.arc(r, h / 2, r, Math.PI / 2, Math.PI * 3 / 2, false)
            ctx.closePath()
            ctx.fillStyle = "#E3EEE9"
            ctx.fill()
            // Everything below is clipped to that shape.
            ctx.clip()
            const fillWidth = bar.animatedValue * w
            if (fillWidth <= 0)
                return
            const gradient = ctx.createLinearGradient(0, 0, fillWidth, 0)
            gradient.addColorStop(0, "#FFB443")
            gradient.addColorStop(1, "#39B993")
            ctx.fillStyle = gradient
            ctx.fillRect(0, 0, fillWidth, h)
        }
    }
    onAnimatedValueChanged: canvas.requestPaint()
    onBarHeightChanged: canvas.requestPaint()
}
