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

#include <QRgb>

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

} // namespace brimble
