#pragma once

#include <QLatin1String>

#include <array>

namespace brimble::screens {

// The screens and dialogs the app opens, by the file name of their QML component in
// the module "Brimble" (the navigator finds them by that name). tst_navigator checks
// that each names exactly one file of the module, so a rename fails there rather
// than when a child taps the screen.
inline constexpr QLatin1String kSplashPage("SplashPage.qml");
inline constexpr QLatin1String kHomePage("HomePage.qml");
inline constexpr QLatin1String kFlashcardsWebViewPage("FlashcardsWebViewPage.qml");
inline constexpr QLatin1String kVideoPlayerPage("VideoPlayerPage.qml");
inline constexpr QLatin1String kAssetDownloadDialog("AssetDownloadDialog.qml");
inline constexpr QLatin1String kExitConfirmationDialog("ExitConfirmationDialog.qml");
inline constexpr QLatin1String kAppUpdateNoticeSheet("AppUpdateNoticeSheet.qml");

inline constexpr std::array kAll{kSplashPage,
                                 kHomePage,
                                 kFlashcardsWebViewPage,
                                 kVideoPlayerPage,
                                 kAssetDownloadDialog,
                                 kExitConfirmationDialog,
                                 kAppUpdateNoticeSheet};

} // namespace brimble::screens
