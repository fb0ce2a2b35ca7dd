#pragma once

#include "ColorScheme.h"
#include "platform/Navigator.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// The app's look for QML, in one place: Theme.primary and the other roles of the light
// colour scheme generated from the seed colour, the app's own colours, the scrim's
// opacity and the sizes that several screens share.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor seed MEMBER _seed CONSTANT)
    // The scheme of the seed.
    Q_PROPERTY(QColor primary MEMBER _primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER _onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER _primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER _onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER _secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary MEMBER _onSecondary CONSTANT)
    Q_PROPERTY(QColor secondaryContainer MEMBER _secondaryContainer CONSTANT)
    Q_PROPERTY(QColor onSecondaryContainer MEMBER _onSecondaryContainer CONSTANT)
    Q_PROPERTY(QColor tertiary MEMBER _tertiary CONSTANT)
    Q_PROPERTY(QColor onTertiary MEMBER _onTertiary CONSTANT)
    Q_PROPERTY(QColor tertiaryContainer MEMBER _tertiaryContainer CONSTANT)
    Q_PROPERTY(QColor onTertiaryContainer MEMBER _onTertiaryContainer CONSTANT)
    Q_PROPERTY(QColor error MEMBER _error CONSTANT)
    Q_PROPERTY(QColor onError MEMBER _onError CONSTANT)
    Q_PROPERTY(QColor errorContainer MEMBER _errorContainer CONSTANT)
    Q_PROPERTY(QColor onErrorContainer MEMBER _onErrorContainer CONSTANT)
    Q_PROPERTY(QColor background MEMBER _background CONSTANT)
    Q_PROPERTY(QColor onBackground MEMBER _onBackground CONSTANT)
    Q_PROPERTY(QColor surface MEMBER _surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER _onSurface CONSTANT)
    Q_PROPERTY(QColor surfaceVariant MEMBER _surfaceVariant CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER _onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline MEMBER _outline CONSTANT)
    Q_PROPERTY(QColor outlineVariant MEMBER _outlineVariant CONSTANT)
    Q_PROPERTY(QColor shadow MEMBER _shadow CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER _scrim CONSTANT)
    Q_PROPERTY(QColor inverseSurface MEMBER _inverseSurface CONSTANT)
    Q_PROPERTY(QColor onInverseSurface MEMBER _onInverseSurface CONSTANT)
    Q_PROPERTY(QColor inversePrimary MEMBER _inversePrimary CONSTANT)
    // The bars around the app's 16:9 area.
    Q_PROPERTY(QColor letterbox MEMBER _letterbox CONSTANT)
    // Behind the video page's player.
    Q_PROPERTY(QColor videoBackground MEMBER _videoBackground CONSTANT)
    // Behind a content page until its web view has drawn it, and the web view's own
    // background: the sky of the pages' scenes.
    Q_PROPERTY(QColor pageBackground MEMBER _pageBackground CONSTANT)
    // Dialog cards.
    Q_PROPERTY(QColor card MEMBER _card CONSTANT)
    // Icons and labels on gradients and coloured bars.
    Q_PROPERTY(QColor onGradient MEMBER _onGradient CONSTANT)
    // The splash screen.
    Q_PROPERTY(QColor splashBackground MEMBER _splashBackground CONSTANT)
    // The splash's status card (white at 94 %).
    Q_PROPERTY(QColor splashCard MEMBER _splashCard CONSTANT)
    // The splash's sparkle.
    Q_PROPERTY(QColor sparkle MEMBER _sparkle CONSTANT)
    // The splash's status line.
    Q_PROPERTY(QColor statusText MEMBER _statusText CONSTANT)
    // The progress bar's track.
    Q_PROPERTY(QColor progressTrack MEMBER _progressTrack CONSTANT)
    // The progress bar's fill, left end.
    Q_PROPERTY(QColor progressStart MEMBER _progressStart CONSTANT)
    // The progress bar's fill, right end.
    Q_PROPERTY(QColor progressEnd MEMBER _progressEnd CONSTANT)
    // The plain message bar.
    Q_PROPERTY(QColor messageBar MEMBER _messageBar CONSTANT)
    // The error message bar.
    Q_PROPERTY(QColor errorBar MEMBER _errorBar CONSTANT)
    // The download dialog's shadow.
    Q_PROPERTY(QColor dialogShadow MEMBER _dialogShadow CONSTANT)
    // The dialog frames' teal end.
    Q_PROPERTY(QColor frameEnd MEMBER _frameEnd CONSTANT)
    // The download dialog frame's orange end.
    Q_PROPERTY(QColor downloadFrameStart MEMBER _downloadFrameStart CONSTANT)
    // The download dialog's message.
    Q_PROPERTY(QColor downloadMessage MEMBER _downloadMessage CONSTANT)
    // The download dialog's percentage.
    Q_PROPERTY(QColor downloadPercent MEMBER _downloadPercent CONSTANT)
    // The exit dialog frame's yellow end.
    Q_PROPERTY(QColor exitFrameStart MEMBER _exitFrameStart CONSTANT)
    // The exit dialog's question.
    Q_PROPERTY(QColor exitQuestion MEMBER _exitQuestion CONSTANT)
    // Notice sheets.
    Q_PROPERTY(QColor sheetBackground MEMBER _sheetBackground CONSTANT)
    // Notice sheets' raised shadow.
    Q_PROPERTY(QColor sheetShadow MEMBER _sheetShadow CONSTANT)
    // The bar at the top of a sheet.
    Q_PROPERTY(QColor sheetHandle MEMBER _sheetHandle CONSTANT)
    // A sheet's title.
    Q_PROPERTY(QColor sheetTitle MEMBER _sheetTitle CONSTANT)
    // A sheet's message.
    Q_PROPERTY(QColor sheetMessage MEMBER _sheetMessage CONSTANT)
    // The update notice's gradient, first colour.
    Q_PROPERTY(QColor noticeStart MEMBER _noticeStart CONSTANT)
    // The update notice's gradient, last colour.
    Q_PROPERTY(QColor noticeEnd MEMBER _noticeEnd CONSTANT)
    // The glow under the update notice's badge.
    Q_PROPERTY(QColor noticeBadgeGlow MEMBER _noticeBadgeGlow CONSTANT)
    // The home background without its picture, top.
    Q_PROPERTY(QColor homeTop MEMBER _homeTop CONSTANT)
    // The home background without its picture, bottom.
    Q_PROPERTY(QColor homeBottom MEMBER _homeBottom CONSTANT)
    // The scrim under a dialog whose route asks for no other.
    Q_PROPERTY(double scrimOpacity MEMBER _scrimOpacity CONSTANT)
    // A dialog and its scrim fade in.
    Q_PROPERTY(int dialogFadeMs MEMBER _dialogFadeMs CONSTANT)
    // The back button over web pages.
    Q_PROPERTY(int backButtonSize MEMBER _backButtonSize CONSTANT)
    // Its distance from the page's top-left corner.
    Q_PROPERTY(int backButtonMargin MEMBER _backButtonMargin CONSTANT)
    // The dialogs' shaded frame.
    Q_PROPERTY(int dialogFrameRadius MEMBER _dialogFrameRadius CONSTANT)
    Q_PROPERTY(int dialogFrameWidth MEMBER _dialogFrameWidth CONSTANT)
    // The white card inside the frame.
    Q_PROPERTY(int dialogCardRadius MEMBER _dialogCardRadius CONSTANT)
    // The message bar: from the bottom, and its text from the sides.
    Q_PROPERTY(int messageBarMargin MEMBER _messageBarMargin CONSTANT)
    Q_PROPERTY(int messageBarMaxWidth MEMBER _messageBarMaxWidth CONSTANT)
    Q_PROPERTY(int messageBarRadius MEMBER _messageBarRadius CONSTANT)
    Q_PROPERTY(int errorBarRadius MEMBER _errorBarRadius CONSTANT)
    Q_PROPERTY(int messageFontSize MEMBER _messageFontSize CONSTANT)

public:
    explicit Theme(QObject *parent = nullptr) : Theme(kSeedColor, parent) {}
    Theme(QRgb seed, QObject *parent);

private:
    QColor _seed;
    QColor _primary;
    QColor _onPrimary;
    QColor _primaryContainer;
    QColor _onPrimaryContainer;
    QColor _secondary;
    QColor _onSecondary;
    QColor _secondaryContainer;
    QColor _onSecondaryContainer;
    QColor _tertiary;
    QColor _onTertiary;
    QColor _tertiaryContainer;
    QColor _onTertiaryContainer;
    QColor _error;
    QColor _onError;
    QColor _errorContainer;
    QColor _onErrorContainer;
    QColor _background;
    QColor _onBackground;
    QColor _surface;
    QColor _onSurface;
    QColor _surfaceVariant;
    QColor _onSurfaceVariant;
    QColor _outline;
    QColor _outlineVariant;
    QColor _shadow;
    QColor _scrim;
    QColor _inverseSurface;
    QColor _onInverseSurface;
    QColor _inversePrimary;
    QColor _letterbox;
    QColor _videoBackground;
    QColor _pageBackground;
    QColor _card;
    QColor _onGradient;
    QColor _splashBackground;
    QColor _splashCard;
    QColor _sparkle;
    QColor _statusText;
    QColor _progressTrack;
    QColor _progressStart;
    QColor _progressEnd;
    QColor _messageBar;
    QColor _errorBar;
    QColor _dialogShadow;
    QColor _frameEnd;
    QColor _downloadFrameStart;
    QColor _downloadMessage;
    QColor _downloadPercent;
    QColor _exitFrameStart;
    QColor _exitQuestion;
    QColor _sheetBackground;
    QColor _sheetShadow;
    QColor _sheetHandle;
    QColor _sheetTitle;
    QColor _sheetMessage;
    QColor _noticeStart;
    QColor _noticeEnd;
    QColor _noticeBadgeGlow;
    QColor _homeTop;
    QColor _homeBottom;
    double _scrimOpacity = kStandardScrimOpacity;
    int _dialogFadeMs = 150;
    int _backButtonSize = 48;
    int _backButtonMargin = 12;
    int _dialogFrameRadius = 26;
    int _dialogFrameWidth = 3;
    int _dialogCardRadius = 23;
    int _messageBarMargin = 16;
    int _messageBarMaxWidth = 720;
    int _messageBarRadius = 6;
    int _errorBarRadius = 16;
    int _messageFontSize = 16;
};

} // namespace brimble
