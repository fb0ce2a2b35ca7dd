import QtQuick
import Brimble

// The app root: a 16:9 area in the middle of the window (black bars around it when
// the window has another shape) holding the route stack, the dialog layer and the
// message bar, which it owns. The C++ navigator only sends intents (its signals);
// the root carries them out and answers through the handle that comes with a page or
// a dialog. BrimbleSplashPage is the first screen.
Rectangle {
    id: root
    color: Theme.letterbox
    focus: true

    // Diagnostics about screens and dialogs (QT_LOGGING_RULES switches them).
    LoggingCategory {
        id: routesLog
        name: "brimble.routes"
        defaultLogLevel: LoggingCategory.Info
    }

    // The C++ navigator whose intents this root carries out.
    required property AppNavigator navigator

    Connections {
        target: root.navigator

        function onPushRequested(page, properties, handle, forwardMs, reverseMs) {
            stack.forwardMs = forwardMs
            stack.reverseMs = reverseMs
            stack.push(page, properties, handle, false)
        }
        function onReplaceRequested(page, properties, handle, forwardMs, reverseMs) {
            stack.forwardMs = forwardMs
            stack.reverseMs = reverseMs
            if (stack.depth === 0)
                stack.push(page, properties, handle, true)
            else
                stack.replace(page, properties, handle)
        }
        function onPopToFirstRequested() {
            stack.popToFirst()
        }
        function onPopRequested() {
            stack.pop()
        }
        function onDialogRequested(component, properties, handle, scrimOpacity, barrierDismissible, ignoresBack) {
            const made = Qt.createComponent(component)
            if (made.status !== Component.Ready) {
                console.warn(routesLog, "Cannot open dialog", component, made.errorString())
                handle.fail(made.errorString())
                return
            }
            const host = dialogHostComponent.createObject(dialogLayer, {
                handle: handle,
                scrimOpacity: scrimOpacity,
                barrierDismissible: barrierDismissible,
                ignoresBack: ignoresBack
            })
            if (!made.createObject(host.contentHolder, properties)) {
                host.destroy()
                handle.fail("the dialog could not be created")
            }
        }
        function onDialogCloseRequested(handle) {
            for (let i = dialogLayer.children.length - 1; i >= 0; --i) {
                const host = dialogLayer.children[i] as DialogHost
                if (host && host.handle === handle) {
                    host.parent = null
                    host.destroy()
                }
            }
        }
        function onMessageRequested(text, isError, durationMs) {
            messageBar.enqueue(text, isError, durationMs)
        }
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
        DialogHost {}
    }

    // The system's back action: the top dialog first, then the top page.
    Shortcut {
        // StandardKey is QtQuick's own; the linter of Qt 6.4 cannot resolve it (the
        // enum of a value type) and takes it for unqualified access.
        sequences: [StandardKey.Back, "Escape"] // qmllint disable unqualified
        context: Qt.ApplicationShortcut
        onActivated: {
            if (dialogLayer.children.length > 0) {
                const host = dialogLayer.children[dialogLayer.children.length - 1] as DialogHost
                if (host && !host.ignoresBack)
                    host.dismiss()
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
