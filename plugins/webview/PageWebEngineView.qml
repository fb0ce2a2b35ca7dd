import QtQuick
import QtWebEngine
import Brimble.WebView

// The web view of the app's pages: a WebEngineView set up through its own QML API
// from its controller (WebViewBridge), which the page's state object drives.
WebEngineView {
    id: view

    // The controller the page's state object takes.
    readonly property WebViewBridge controller: bridge

    profile: bridge.profile
    backgroundColor: bridge.backgroundColor
    webChannel: bridge.channel
    webChannelWorld: bridge.channelWorld

    settings.javascriptEnabled: bridge.javaScriptEnabled
    // Sound needs a user gesture, as on the platforms the pages were made for.
    settings.playbackRequiresUserGesture: true
    settings.localContentCanAccessFileUrls: true
    settings.localContentCanAccessRemoteUrls: false
    // A page that cannot be loaded leaves the view blank, never the engine's error page.
    settings.errorPageEnabled: false

    onLoadingChanged: loadingInfo => bridge.handleLoadingChanged(loadingInfo)
    onNavigationRequested: request => bridge.handleNavigationRequest(request)
    onJavaScriptConsoleMessage: (level, message, lineNumber, sourceID) =>
        bridge.logConsoleMessage(level, message, lineNumber, sourceID)

    WebViewBridge {
        id: bridge
        viewUrl: view.url
        onUserScriptsChanged: {
            view.userScripts.clear()
            for (let i = 0; i < bridge.userScriptCount; ++i)
                view.userScripts.insert(bridge.userScript(i))
        }
        onLoadRequested: url => view.url = url
        onHtmlLoadRequested: (html, baseUrl) => view.loadHtml(html, baseUrl)
        onScriptRunRequested: (script, id) =>
            view.runJavaScript(script, result => bridge.completeScript(id, result))
    }
}
