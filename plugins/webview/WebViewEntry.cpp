#include "QtWebView.h"

// The entry the loader looks up after loading this library.
extern "C" Q_DECL_EXPORT brimble::WebViewControllerFactory *brimble_create_web_view_factory()
{
    return new brimble::QtWebViewControllerFactory();
}
