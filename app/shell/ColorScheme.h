#pragma once

// The app's Material Design 3 colours, generated from one seed colour.
//
// Colours are described in HCT: the hue and chroma of CAM16 under the standard
// viewing conditions (D65 white, adapting luminance 200/pi * Y(L* 50) / 100,
// background L* 50, average surround, no discounting) and the CIE L* tone. A
// tonal palette keeps hue and chroma and varies the tone; a scheme picks tones
// of six palettes derived from the seed.
//
// HCT -> sRGB uses the exact solver of the method (Newton steps on J inside
// the gamut, else a bisection along the gamut's edge at the asked tone), not its
// iterative predecessor that searched CAM16 J by trial.

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// The app's seed colour (teal).
inline constexpr QRgb kSeedColor = 0xFF2AA7A5;

struct Hct {
    double hue = 0.0;    // degrees, 0 <= hue < 360
    double chroma = 0.0; // CAM16 chroma
    double tone = 0.0;   // CIE L*, 0..100

    static Hct fromArgb(QRgb argb);
};

// The opaque sRGB colour of the given hue and tone whose chroma is nearest to
// the one asked for (colours outside the gamut lose chroma, never tone or hue).
QRgb argbFromHct(double hue, double chroma, double tone);

class TonalPalette {
public:
    TonalPalette(double hue, double chroma) : _hue(hue), _chroma(chroma) {}
    QRgb tone(double tone) const { return argbFromHct(_hue, _chroma, tone); }
    double hue() const { return _hue; }
    double chroma() const { return _chroma; }

private:
    double _hue;
    double _chroma;
};

// The six palettes of a seed, as Material's "tonal spot" core palette makes them.
struct CorePalette {
    TonalPalette primary;
    TonalPalette secondary;
    TonalPalette tertiary;
    TonalPalette neutral;
    TonalPalette neutralVariant;
    TonalPalette error;

    static CorePalette of(QRgb seed);
};

struct ColorScheme {
    QRgb primary, onPrimary, primaryContainer, onPrimaryContainer;
    QRgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QRgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QRgb error, onError, errorContainer, onErrorContainer;
    QRgb background, onBackground, surface, onSurface;
    QRgb surfaceVariant, onSurfaceVariant, outline, outlineVariant;
    QRgb shadow, scrim, inverseSurface, onInverseSurface, inversePrimary;

    static ColorScheme light(QRgb seed);
};

// The light scheme of kSeedColor for QML: BrimbleColors.primary and so on.
class BrimbleColors : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor seed MEMBER _seed CONSTANT)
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

public:
    explicit BrimbleColors(QObject *parent = nullptr) : BrimbleColors(kSeedColor, parent) {}
    BrimbleColors(QRgb seed, QObject *parent);

private:
    QColor _seed;
    QColor _primary, _onPrimary, _primaryContainer, _onPrimaryContainer;
    QColor _secondary, _onSecondary, _secondaryContainer, _onSecondaryContainer;
    QColor _tertiary, _onTertiary, _tertiaryContainer, _onTertiaryContainer;
    QColor _error, _onError, _errorContainer, _onErrorContainer;
    QColor _background, _onBackground, _surface, _onSurface;
    QColor _surfaceVariant, _onSurfaceVariant, _outline, _outlineVariant;
    QColor _shadow, _scrim, _inverseSurface, _onInverseSurface, _inversePrimary;
};

} // namespace brimble
