pragma ComponentBehavior: Bound

import QtQuick

// The route stack of the app root. Pages are created from their files, each with the
// PageHandle of its route, sized to the stack and destroyed once they have left it; a
// page that defines removedFromStack() is told just before, while everything in it
// still exists, and its handle is closed right after. A page that cannot be created
// fails its handle and never enters the stack. Once a transition has ended, only the
// top page is visible.
//
// Transitions: a push fades the new page in while it rises a little (OutCubic); a
// replace fades the new page in over the old one (linear); a pop fades the top page
// out while it sinks a little (InCubic). The page underneath stays in place.
Item {
    id: stack

    property int forwardMs: 300
    property int reverseMs: 300

    // The pages, bottom first (replaced as a whole on each change, so that bindings
    // on it follow).
    property var pages: []
    readonly property int depth: pages.length
    readonly property Item currentItem: pages.length > 0 ? pages[pages.length - 1] : null
    // A transition is running.
    readonly property bool busy: transitions > 0
    property int transitions: 0
    // The handle of each page on the stack or on its way out.
    readonly property var handles: new Map()

    // Creates the page of a file with its properties and puts it on top.
    function push(source, properties, handle, immediate) {
        const page = createPage(source, properties, handle)
        if (!page)
            return
        const below = currentItem
        pages = pages.concat([page])
        if (immediate || forwardMs <= 0) {
            settle()
        } else {
            page.opacity = 0
            page.y = height * 0.08
            run(pushEnter, page, [below])
        }
    }

    // Puts the page of a file in the place of the top page, which goes once the new
    // page has faded in.
    function replace(source, properties, handle) {
        const page = createPage(source, properties, handle)
        if (!page)
            return
        const old = currentItem
        pages = (old ? pages.slice(0, -1) : pages).concat([page])
        if (!old || forwardMs <= 0) {
            discard(old)
            settle()
        } else {
            page.opacity = 0
            run(replaceEnter, page, [old])
        }
    }

    // Removes the top page (never the first).
    function pop() {
        if (pages.length <= 1)
            return
        const top = currentItem
        pages = pages.slice(0, -1)
        leave(top)
    }

    // Removes every page above the first; only the top one is seen going.
    function popToFirst() {
        if (pages.length <= 1)
            return
        const top = currentItem
        const between = pages.slice(1, -1)
        pages = pages.slice(0, 1)
        for (let i = between.length - 1; i >= 0; --i)
            discard(between[i])
        leave(top)
    }

    function leave(page) {
        currentItem.visible = true
        if (reverseMs <= 0) {
            discard(page)
            settle()
        } else {
            run(popExit, page, [page])
        }
    }

    function createPage(source, properties, handle) {
        const component = Qt.createComponent(source)
        const page = component.status === Component.Ready ? component.createObject(stack, properties) : null
        if (!page) {
            const reason = component.status === Component.Ready ? "the page could not be created"
                                                               : component.errorString()
            console.warn("Cannot open page", source, reason)
            if (handle)
                handle.fail(reason)
            return null
        }
        page.width = Qt.binding(() => stack.width)
        page.height = Qt.binding(() => stack.height)
        if (handle)
            handles.set(page, handle)
        return page
    }

    // Tells a page it has left the stack, destroys it and closes its handle.
    function discard(page) {
        if (!page)
            return
        if (typeof page.removedFromStack === "function")
            page.removedFromStack()
        const handle = handles.get(page)
        handles.delete(page)
        page.destroy()
        if (handle)
            handle.close()
    }

    // Only the top page stays visible.
    function settle() {
        for (let i = 0; i < pages.length; ++i) {
            pages[i].visible = i === pages.length - 1
            pages[i].opacity = 1
            pages[i].y = 0
        }
    }

    // Runs a transition on a page; the pages in `done` are discarded at its end (the
    // ones still on the stack are kept).
    function run(animation, page, done) {
        const running = animation.createObject(stack, { page: page, durationMs: animation === popExit ? reverseMs : forwardMs })
        transitions += 1
        running.finished.connect(() => {
            stack.transitions -= 1
            for (const item of done) {
                if (item && stack.pages.indexOf(item) < 0)
                    stack.discard(item)
            }
            if (stack.transitions === 0)
                stack.settle()
            running.destroy()
        })
        running.start()
    }

    Component {
        id: pushEnter
        ParallelAnimation {
            id: enter
            property Item page
            property int durationMs
            NumberAnimation { target: enter.page; property: "opacity"; from: 0; to: 1; duration: enter.durationMs; easing.type: Easing.OutCubic }
            NumberAnimation { target: enter.page; property: "y"; from: stack.height * 0.08; to: 0; duration: enter.durationMs; easing.type: Easing.OutCubic }
        }
    }
    Component {
        id: replaceEnter
        NumberAnimation {
            id: fadeIn
            property Item page
            property int durationMs
            target: fadeIn.page; property: "opacity"; from: 0; to: 1; duration: fadeIn.durationMs; easing.type: Easing.Linear
        }
    }
    Component {
        id: popExit
        ParallelAnimation {
            id: exit
            property Item page
            property int durationMs
            NumberAnimation { target: exit.page; property: "opacity"; from: 1; to: 0; duration: exit.durationMs; easing.type: Easing.InCubic }
            NumberAnimation { target: exit.page; property: "y"; from: 0; to: stack.height * 0.08; duration: exit.durationMs; easing.type: Easing.InCubic }
        }
    }
}
