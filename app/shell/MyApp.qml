import QtQuick
import Brimble

// The app root: a 16:9 area in the middle of the window (black bars around it when
// the window has another shape) holding the route stack, the dialog layer and the
// message bar. BrimbleSplashPage is the first screen. The C++ navigator asks for
// each change through its signals.
Rectangle {
    id: root
    color: "black"
    focus: true

    // Diagnostics about screens and dialogs (QT_LOGGING_RULES switches them).
    LoggingCategory {
        id: routesLog
        name: "brimble.routes"
        defaultLogLevel: LoggingCategory.Info
    }

    // The C++ navigator (set by it); the handlers below carry out its requests and
    // hand back the page or dialog they create.
    property AppNavigator navigator

    // Every push rises and fades in, every replace fades in: the flag that asks for a
    // fade is not needed to tell them apart.
    function useTransition(forwardMs, reverseMs) {
        stack.forwardMs = forwardMs
        stack.reverseMs = reverseMs
    }

    Connections {
        target: root.navigator

        function onPushRequested(component, properties, fade, forwardMs, reverseMs) {
            root.useTransition(forwardMs, reverseMs)
            root.navigator.opened(stack.push(component, properties, false))
        }
        function onReplaceRequested(component, properties, fade, forwardMs, reverseMs) {
            root.useTransition(forwardMs, reverseMs)
            if (stack.depth === 0)
                root.navigator.opened(stack.push(component, properties, true))
            else
                root.navigator.opened(stack.replace(component, properties))
        }
        function onPopToFirstRequested() {
            if (stack.depth > 1)
                stack.popToFirst()
        }
        function onPopRequested() {
            if (stack.depth > 1)
                stack.pop()
        }
        function onDialogRequested(component, properties, scrimOpacity, barrierDismissible, ignoresBack, handle) {
            const host = dialogHostComponent.createObject(dialogLayer, {
                handle: handle,
                scrimOpacity: scrimOpacity,
                barrierDismissible: barrierDismissible,
                ignoresBack: ignoresBack
            })
            const content = root.createDialogContent(component, properties, host)
            if (!content) {
                host.destroy()
                return
            }
            host.content = content
            root.navigator.opened(host)
        }
        function onDialogCloseRequested(host) {
            if (host)
                host.destroy()
        }
        function onMessageRequested(text, isError, durationMs) {
            messageBar.enqueue(text, isError, durationMs)
        }
    }

    function createDialogContent(url, properties, host) {
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.warn(routesLog, "Cannot open dialog", url, component.errorString())
            return null
        }
        return component.createObject(host.contentHolder, properties)
    }

    Item {
        id: appArea
        // The largest 16:9 area that fits the window.
        width: Math.min(root.width, root.height * 16 / 9)
        height: width * 9 / 16
        anchors.centerIn: parent
        clip: true

        PageStack {
            id: stack
            objectName: "routeStack"
            anchors.fill: parent
        }

        Item {
            id: dialogLayer
            anchors.fill: parent
            z: 10
        }

        MessageBarHost {
            id: messageBar
            anchors.fill: parent
            z: 20
        }
    }

    Component {
        id: dialogHostComponent
        Item {
            id: host
            property var handle
            property real scrimOpacity: 0.54
            property bool barrierDismissible: false
            property bool ignoresBack: false
            property Item content
            property alias contentHolder: holder
            anchors.fill: parent

            Rectangle {
                anchors.fill: parent
                color: "black"
                opacity: host.scrimOpacity
            }
            MouseArea {
                anchors.fill: parent
                // Taps on the scrim never reach the page below.
                onClicked: if (host.barrierDismissible && host.handle) host.handle.close()
            }
            Item {
                id: holder
                anchors.fill: parent
            }
            opacity: 0
            Component.onCompleted: opacity = 1
            Behavior on opacity { NumberAnimation { duration: 150 } }
        }
    }

    // The system's back action: the top dialog first, then the top page.
    Shortcut {
        // StandardKey is QtQuick's own; the linter of Qt 6.4 cannot resolve it (the
        // enum of a value type) and takes it for unqualified access.
        sequences: [StandardKey.Back, "Escape"] // qmllint disable unqualified
        context: Qt.ApplicationShortcut
        onActivated: {
            if (dialogLayer.children.length > 0) {
                const host = dialogLayer.children[dialogLayer.children.length - 1]
                if (!host.ignoresBack && host.handle)
                    host.handle.close()
                return
            }
            if (stack.depth <= 1)
                return
            const page = stack.currentItem
            if (page && typeof page.handleSystemBack === "function" && page.handleSystemBack())
                return
            stack.pop()
        }
    }
}
