#pragma once

namespace brimble {

// Registers a web view factory that loads the Qt WebEngine web view library
// (BrimbleWebView, next to the app's other libraries) on its first use.
void registerLazyWebViewPlugin();

} // namespace brimble
