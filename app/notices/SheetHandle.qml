import QtQuick
import Brimble

// The short rounded bar at the top of a sheet.
Rectangle {
    implicitWidth: 48
    implicitHeight: 4
    radius: 2
    color: Theme.sheetHandle
}
