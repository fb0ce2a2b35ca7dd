import QtQuick
import Brimble

// A crossed-out Wi-Fi signal, drawn in white (on the error bar).
Canvas {
    id: icon
    property color color: Theme.onGradient
    onPaint: {
        const ctx = getContext("2d")
        const w = width, h = height
        ctx.reset()
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = Math.max(2, w * 0.09)
        ctx.lineCap = "round"
        const cx = w / 2, cy = h * 0.82
        for (let i = 1; i <= 3; ++i) {
            ctx.beginPath()
            ctx.arc(cx, cy, w * 0.17 * i + w * 0.02, Math.PI * 1.25, Math.PI * 1.75)
            ctx.stroke()
        }
        ctx.beginPath()
        ctx.arc(cx, cy, w * 0.07, 0, Math.PI * 2)
        ctx.fill()
        ctx.beginPath()
        ctx.moveTo(w * 0.12, h * 0.08)
        ctx.lineTo(w * 0.88, h * 0.92)
        ctx.stroke()
    }
}
