# The web view seam needs Qt Gui (colours), so it lives with the screens; the other
# platform interfaces are in the core library.
target_sources(App PRIVATE platform/WebViewController.cpp platform/WebViewController.h)
