#include "shell/ColorScheme.h"
#include "shell/Theme.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

#include <cmath>
#include <memory>

using namespace brimble;

namespace {

double hueDistance(double a, double b)
{
    const double d = std::fmod(std::abs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

bool onGamutEdge(QRgb argb)
{
    for (int channel : {qRed(argb), qGreen(argb), qBlue(argb)})
        if (channel == 0 || channel == 255)
            return true;
    return false;
}

int largestChannelDifference(QRgb a, QRgb b)
{
    return std::max(
        {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

QString hex(QRgb argb)
{
    return QStringLiteral("#%1").arg(argb & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
}

} // namespace

class TestColorScheme : public QObject {
    Q_OBJECT
private slots:
    void hctOfKnownColours_data()
    {
        QTest::addColumn<QRgb>("argb");
        QTest::addColumn<double>("hue");
        QTest::addColumn<double>("chroma");
        QTest::addColumn<double>("tone");
        // Tones use sRGB's luminance weights 0.2126/0.7152/0.0722, so red is 53.233
        // rather than the 53.24 of the CIE's longer-digit weights.
        QTest::newRow("red") << QRgb(0xFFFF0000) << 27.408 << 113.358 << 53.233;
        QTest::newRow("green") << QRgb(0xFF00FF00) << 142.140 << 108.410 << 87.737;
        QTest::newRow("blue") << QRgb(0xFF0000FF) << 282.788 << 87.231 << 32.303;
        // D65 white is not perfectly achromatic under these viewing conditions.
        QTest::newRow("white") << QRgb(0xFFFFFFFF) << 209.492 << 2.869 << 100.0;
        QTest::newRow("black") << QRgb(0xFF000000) << 0.0 << 0.0 << 0.0;
        QTest::newRow("baseline seed") << QRgb(0xFF6750A4) << 298.981 << 47.857 << 40.083;
    }

    void hctOfKnownColours()
    {
        QFETCH(QRgb, argb);
        QFETCH(double, hue);
        QFETCH(double, chroma);
        QFETCH(double, tone);
        const Hct hct = Hct::fromArgb(argb);
        QVERIFY2(hueDistance(hct.hue, hue) < 0.01, qPrintable(QString::number(hct.hue)));
        QVERIFY2(std::abs(hct.chroma - chroma) < 0.01, qPrintable(QString::number(hct.chroma)));
        QVERIFY2(std::abs(hct.tone - tone) < 0.01, qPrintable(QString::number(hct.tone)));
    }

    // The solver is exact to the 8-bit grid: an sRGB colour comes back unchanged,
    // in the gamut's interior (Newton on J) as on its faces (bisection).
    void srgbColoursSurviveARoundTrip()
    {
        constexpr int kStep = 3; // 0, 3, ..., 255 keeps both ends of every channel
        int failures = 0;
        for (int r = 0; r <= 255; r += kStep)
            for (int g = 0; g <= 255; g += kStep)
                for (int b = 0; b <= 255; b += kStep) {
                    const QRgb argb = qRgb(r, g, b);
                    const Hct hct = Hct::fromArgb(argb);
                    const QRgb back = argbFromHct(hct.hue, hct.chroma, hct.tone);
                    if (back != argb && ++failures <= 5)
                        qWarning() << hex(argb) << "came back as" << hex(back);
                }
        QCOMPARE(failures, 0);
    }

    // Any requested colour keeps its tone and hue; chroma is only ever lost to
    // the gamut, so a colour with less chroma than asked lies on the gamut's edge.
    // Hue is checked only where the colour has enough chroma for the 8-bit grid to
    // resolve it, and tones only in 10..90, where one sRGB step moves L* by little.
    void solverKeepsToneAndHueAndLosesChromaOnlyToTheGamut()
    {
        constexpr double kToneTolerance = 0.5;
        constexpr double kHueTolerance = 4.0;
        constexpr double kChromaTolerance = 3.0; // sRGB greys carry up to 2.87 (white)
        constexpr double kChromaForHue = 20.0;
        int failures = 0;
        for (double hue = 0.0; hue < 360.0; hue += 7.5)
            for (double chroma = 0.0; chroma <= 150.0; chroma += 5.0)
                for (double tone = 10.0; tone <= 90.0; tone += 2.5) {
                    const QRgb argb = argbFromHct(hue, chroma, tone);
                    const Hct got = Hct::fromArgb(argb);
                    const bool ok =
                        std::abs(got.tone - tone) <= kToneTolerance &&
                        got.chroma <= chroma + kChromaTolerance &&
                        (got.chroma < kChromaForHue || hueDistance(got.hue, hue) <= kHueTolerance) &&
                        (got.chroma >= chroma - kChromaTolerance || onGamutEdge(argb));
                    if (!ok && ++failures <= 5)
                        qWarning() << "asked" << hue << chroma << tone << "got" << hex(argb) << got.hue
                                   << got.chroma << got.tone;
                }
        QCOMPARE(failures, 0);
    }

    void schemeRoles_data()
    {
        QTest::addColumn<QRgb>("seed");
        QTest::addColumn<QByteArray>("role");
        QTest::addColumn<QRgb>("expected");
        QTest::addColumn<int>("tolerance");

        // Material's published baseline scheme. It was generated with the older
        // iterative solver, whose rounding differs from the exact one by up to one
        // step per channel (e.g. primaryContainer #E9DDFF here against #EADDFF).
        const QRgb baseline = 0xFF6750A4;
        const struct {
            const char *role;
            QRgb expected;
        } published[] = {
            {"primary", 0xFF6750A4},
            {"onPrimary", 0xFFFFFFFF},
            {"primaryContainer", 0xFFEADDFF},
            {"onPrimaryContainer", 0xFF21005D},
            {"secondary", 0xFF625B71},
            {"onSecondary", 0xFFFFFFFF},
            {"secondaryContainer", 0xFFE8DEF8},
            {"onSecondaryContainer", 0xFF1D192B},
            {"tertiary", 0xFF7D5260},
            {"onTertiary", 0xFFFFFFFF},
            {"tertiaryContainer", 0xFFFFD8E4},
            {"onTertiaryContainer", 0xFF31111D},
            {"onError", 0xFFFFFFFF},
            {"background", 0xFFFFFBFE},
            {"onBackground", 0xFF1C1B1F},
            {"surface", 0xFFFFFBFE},
            {"onSurface", 0xFF1C1B1F},
            {"surfaceVariant", 0xFFE7E0EC},
            {"onSurfaceVariant", 0xFF49454F},
            {"outline", 0xFF79747E},
            {"outlineVariant", 0xFFCAC4D0},
            {"shadow", 0xFF000000},
            {"scrim", 0xFF000000},
            {"inverseSurface", 0xFF313033},
            {"onInverseSurface", 0xFFF4EFF4},
            {"inversePrimary", 0xFFD0BCFF},
        };
        for (const auto &row : published)
            QTest::addRow("baseline %s", row.role) << baseline << QByteArray(row.role) << row.expected << 1;

        // The baseline's error colours (#B3261E, #F9DEDC, #410E0B) were picked by
        // hand: #B3261E has chroma 76 at tone 39.7, not 84 at 40. The palette of
        // hue 25 and chroma 84 gives these, whatever the seed.
        const struct {
            QRgb seed;
            const char *role;
            QRgb expected;
        } exact[] = {
            {baseline, "error", 0xFFBA1A1A},
            {baseline, "errorContainer", 0xFFFFDAD6},
            {baseline, "onErrorContainer", 0xFF410002},
            // A seed more chromatic than 48 keeps its chroma in the primary palette,
            // and its tertiary hue (337 + 60) wraps past 360.
            {0xFFFA2BEC, "primary", 0xFFAB00A2},
            {0xFFFA2BEC, "primaryContainer", 0xFFFFD7F3},
            {0xFFFA2BEC, "onPrimaryContainer", 0xFF390035},
            {0xFFFA2BEC, "secondary", 0xFF6E5868},
            {0xFFFA2BEC, "tertiary", 0xFF815343},
            // Pure blue lies far outside the gamut at tone 40: the solver clips chroma.
            {0xFF0000FF, "primary", 0xFF343DFF},
            {0xFF0000FF, "inversePrimary", 0xFFBEC2FF},
        };
        for (const auto &row : exact)
            QTest::addRow("%s %s", qPrintable(hex(row.seed)), row.role)
                << row.seed << QByteArray(row.role) << row.expected << 0;
    }

    // Read through the properties that QML binds to, so a misnamed role fails here.
    void schemeRoles()
    {
        QFETCH(QRgb, seed);
        QFETCH(QByteArray, role);
        QFETCH(QRgb, expected);
        QFETCH(int, tolerance);
        const Theme colors(seed, nullptr);
        const QVariant value = colors.property(role.constData());
        QVERIFY2(value.isValid(), role.constData());
        const QRgb got = value.value<QColor>().rgba();
        QVERIFY2(qAlpha(got) == 255, qPrintable(hex(got)));
        QVERIFY2(largestChannelDifference(got, expected) <= tolerance,
                 qPrintable(QStringLiteral("got %1, expected %2").arg(hex(got), hex(expected))));
    }

    void appSchemeIsUsableFromQml()
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml\nimport Brimble\n"
                          "QtObject { property var seed: Theme.seed;"
                          " property var primary: Theme.primary;"
                          " property var onSurface: Theme.onSurface;"
                          " property real scrimOpacity: Theme.scrimOpacity }",
                          QUrl());
        const std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        const ColorScheme scheme = ColorScheme::light(kSeedColor);
        QCOMPARE(object->property("seed").value<QColor>().rgba(), QRgb(0xFF2AA7A5));
        QCOMPARE(object->property("primary").value<QColor>().rgba(), scheme.primary);
        QCOMPARE(object->property("onSurface").value<QColor>().rgba(), scheme.onSurface);
        // The scrim of a dialog route that asks for none.
        QCOMPARE(object->property("scrimOpacity").toDouble(), DialogRoute().scrimOpacity);
    }
};

QTEST_GUILESS_MAIN(TestColorScheme)
#include "tst_color_scheme.moc"
