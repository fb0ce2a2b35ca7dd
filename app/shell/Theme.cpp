/*
 * Fills the colours that QML reads from the Theme singleton. The constructor first generates the
 * light scheme from the seed and copies its roles, then sets the app's own fixed colours, which do
 * not follow the seed. The properties are constant and have no change signal, so each colour has
 * to be set here, before QML bindings read it. Sizes and the scrim's opacity keep the defaults of
 * their declarations.
 */
#include "Theme.h"

#include "viewer/FlashcardsWebViewPage.h"

namespace brimble {

namespace {
QColor rgb(QRgb value)
{
    // Ignores the top byte and makes the colour opaque, so six-digit values such as 0xF2F3F5 work;
    // argb() would read their missing alpha as fully transparent.
    return QColor::fromRgb(value);
}

QColor argb(QRgb value)
{
    // Keeps the top byte as alpha: 0x40000000 is black at 64/255, about 25 %.
    return QColor::fromRgba(value);
}
} // namespace

Theme::Theme(QRgb seed, QObject *parent) : QObject(parent), _seed(QColor::fromRgba(seed))
{
    const ColorScheme s = ColorScheme::light(seed);
    _primary = argb(s.primary);
    _onPrimary = argb(s.onPrimary);
    _primaryContainer = argb(s.primaryContainer);
    _onPrimaryContainer = argb(s.onPrimaryContainer);
    _secondary = argb(s.secondary);
    _onSecondary = argb(s.onSecondary);
    _secondaryContainer = argb(s.secondaryContainer);
    _onSecondaryContainer = argb(s.onSecondaryContainer);
    _tertiary = argb(s.tertiary);
    _onTertiary = argb(s.onTertiary);
    _tertiaryContainer = argb(s.tertiaryContainer);
    _onTertiaryContainer = argb(s.onTertiaryContainer);
    _error = argb(s.error);
    _onError = argb(s.onError);
    _errorContainer = argb(s.errorContainer);
    _onErrorContainer = argb(s.onErrorContainer);
    _background = argb(s.background);
    _onBackground = argb(s.onBackground);
    _surface = argb(s.surface);
    _onSurface = argb(s.onSurface);
    _surfaceVariant = argb(s.surfaceVariant);
    _onSurfaceVariant = argb(s.onSurfaceVariant);
    _outline = argb(s.outline);
    _outlineVariant = argb(s.outlineVariant);
    _shadow = argb(s.shadow);
    _scrim = argb(s.scrim);
    _inverseSurface = argb(s.inverseSurface);
    _onInverseSurface = argb(s.onInverseSurface);
    _inversePrimary = argb(s.inversePrimary);
    _letterbox = QColor(Qt::black);
    _videoBackground = QColor(Qt::black);
    // Taken from the web view page's constant, so the two backgrounds stay the same.
    _pageBackground = QColor(kPageBackground);
    _card = QColor(Qt::white);
    _onGradient = QColor(Qt::white);
    _splashBackground = rgb(0xF2F3F5);
    _splashCard = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.94f);
    _sparkle = rgb(0xFF9800);
    _statusText = rgb(0x36454F);
    _progressTrack = rgb(0xE3EEE9);
    _progressStart = rgb(0xFFB443);
    _progressEnd = rgb(0x39B993);
    _messageBar = rgb(0x323232);
    _errorBar = rgb(0xB23A48);
    _dialogShadow = argb(0x40000000);
    _frameEnd = rgb(0x1FB5A8);
    _downloadFrameStart = rgb(0xFFA53D);
    _downloadMessage = rgb(0x37474F);
    _downloadPercent = rgb(0x1B8A7E);
    _exitFrameStart = rgb(0xFFD54A);
    _exitQuestion = rgb(0x263238);
    _sheetBackground = rgb(0xF7FBFF);
    // Alpha 0x59 is 89/255, about 35 %.
    _sheetShadow = argb(0x59000000);
    _sheetHandle = rgb(0xC7DDF3);
    _sheetTitle = rgb(0x1B2A44);
    _sheetMessage = rgb(0x5B6E8C);
    _noticeStart = rgb(0x48B5F4);
    _noticeEnd = rgb(0x08D9D6);
    // The colour of _noticeStart at one third opacity (0x55 is 85/255); change the two together.
    _noticeBadgeGlow = argb(0x5548B5F4);
    _homeTop = rgb(0x7ED957);
    _homeBottom = rgb(0x42C7E8);
}

} // namespace brimble
