import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as Effects
import Brimble

// The notice that a newer app version exists. It only informs: its one button
// closes it (so does a tap on the scrim).
SheetFrame {
    id: sheet

    // The dialog this sheet is shown in; closed with the answer true.
    property var dialog

    readonly property string titleText: "Update Available"
    readonly property string messageText: "App version အသစ်ထွက်ရှိနေပါသည်။ အကောင်းဆုံးအသုံးပြုနိုင်ရန် update လုပ်ပေးပါ။"
    readonly property string okText: "OK"
    readonly property var gradientColors: [Theme.noticeStart, Theme.noticeEnd]

    maxWidth: 430
    backgroundColor: Theme.sheetBackground

    Accessible.role: Accessible.Dialog
    Accessible.name: titleText
    Accessible.description: messageText

    function close() {
        if (dialog)
            dialog.close(true);
    }

    SheetHandle {
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Item {
        width: 1
        height: 18
    }

    Item {
        id: badge
        width: 78
        height: 78
        anchors.horizontalCenter: parent.horizontalCenter

        Effects.RectangularGlow {
            x: 0
            y: 4
            width: badge.width
            height: badge.height
            glowRadius: 10
            spread: 0.1
            cornerRadius: badge.width / 2 + glowRadius
            color: Theme.noticeBadgeGlow
        }

        // Antialiased through a multisampled layer.
        Item {
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4

            Shape {
                anchors.fill: parent
                ShapePath {
                    strokeWidth: -1
                    fillGradient: LinearGradient {
                        x1: 0
                        y1: 0
                        x2: badge.width
                        y2: badge.height
                        GradientStop { position: 0; color: sheet.gradientColors[0] }
                        GradientStop { position: 1; color: sheet.gradientColors[1] }
                    }
                    startX: badge.width / 2
                    startY: 0
                    PathArc { x: badge.width / 2; y: badge.height; radiusX: badge.width / 2; radiusY: badge.height / 2 }
                    PathArc { x: badge.width / 2; y: 0; radiusX: badge.width / 2; radiusY: badge.height / 2 }
                }
            }

            // The system-update icon: a handset with a downward arrow, drawn on a
            // 24-unit grid and scaled to 38.
            Shape {
                width: 24
                height: 24
                scale: 38 / 24
                transformOrigin: Item.TopLeft
                x: (badge.width - 38) / 2
                y: (badge.height - 38) / 2

                ShapePath {
                    strokeColor: Theme.onGradient
                    strokeWidth: 1.8
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.RoundJoin
                    startX: 9
                    startY: 2
                    PathLine { x: 15; y: 2 }
                    PathArc { x: 17.5; y: 4.5; radiusX: 2.5; radiusY: 2.5 }
                    PathLine { x: 17.5; y: 19.5 }
                    PathArc { x: 15; y: 22; radiusX: 2.5; radiusY: 2.5 }
                    PathLine { x: 9; y: 22 }
                    PathArc { x: 6.5; y: 19.5; radiusX: 2.5; radiusY: 2.5 }
                    PathLine { x: 6.5; y: 4.5 }
                    PathArc { x: 9; y: 2; radiusX: 2.5; radiusY: 2.5 }
                }
                ShapePath {
                    strokeColor: Theme.onGradient
                    strokeWidth: 1.8
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.RoundJoin
                    startX: 12
                    startY: 6.5
                    PathLine { x: 12; y: 15 }
                    PathMove { x: 8.8; y: 11.8 }
                    PathLine { x: 12; y: 15 }
                    PathLine { x: 15.2; y: 11.8 }
                    PathMove { x: 10.5; y: 19 }
                    PathLine { x: 13.5; y: 19 }
                }
            }
        }
    }

    Item {
        width: 1
        height: 16
    }

    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: sheet.titleText
        color: Theme.sheetTitle
        font.pixelSize: 22
        font.bold: true
    }

    Item {
        width: 1
        height: 10
    }

    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: sheet.messageText
        color: Theme.sheetMessage
        font.pixelSize: 15
        // 1.45 times the font size: Myanmar fonts carry very tall line metrics, so
        // a multiple of the font's own line height would leave wide gaps.
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.round(font.pixelSize * 1.45)
    }

    Item {
        width: 1
        height: 22
    }

    GradientActionButton {
        objectName: "okButton"
        // Enter or Space closes the notice without reaching for the mouse.
        focus: true
        width: parent.width
        label: sheet.okText
        colors: sheet.gradientColors
        icon: Component {
            Item {
                layer.enabled: true
                layer.samples: 4
                Shape {
                    width: 24
                    height: 24
                    scale: parent.width / 24
                    transformOrigin: Item.TopLeft
                    ShapePath {
                        strokeColor: Theme.onGradient
                        strokeWidth: 2.6
                        fillColor: "transparent"
                        capStyle: ShapePath.RoundCap
                        joinStyle: ShapePath.RoundJoin
                        startX: 4.5
                        startY: 12.5
                        PathLine { x: 9.5; y: 17.5 }
                        PathLine { x: 19.5; y: 7 }
                    }
                }
            }
        }
        action: function () { sheet.close(); }
    }
}
