/*
 * Derives a light colour scheme from one seed colour. The seed is measured as CAM16 hue and chroma
 * plus CIE lightness (the tone), palettes are set up from that hue, and each role of the scheme is
 * a fixed tone of one palette. The way back from hue, chroma and tone to sRGB first solves for the
 * exact colour and, when that lies outside the gamut, bisects along the gamut's edge at the same
 * luminance and hue. Both directions share one set of viewing conditions, built on first use, and
 * work on linear sRGB scaled to 0..100.
 */
#include "ColorScheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

namespace brimble {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = std::numbers::pi;

// Linear sRGB (0..100) -> CIE XYZ (0..100); the middle row is the luminance Y.
constexpr Mat3 kSrgbToXyz = {{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};
// XYZ to the cone-like RGB space in which CAM16 adapts to the white point. Each row sums to 1, so
// equal X, Y and Z pass through unchanged.
constexpr Mat3 kXyzToCam16Rgb = {{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};
// This equals 100 times the row sums of kSrgbToXyz (first row 0.95047), so linear sRGB white (100,
// 100, 100) lands on it. The two must stay in step, or greys would pick up a hue.
constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};

// CIE L* constants: epsilon = (6/29)^3 and kappa = (29/3)^3.
constexpr double kLabEpsilon = 216.0 / 24389.0;
constexpr double kLabKappa = 24389.0 / 27.0;

// Default viewing conditions.
constexpr double kAdaptingLstar = 50.0; // adapting field: mid grey under 200 lux
constexpr double kBackgroundLstar = 50.0;
constexpr double kSurround = 2.0; // "average"

Vec3 multiply(const Mat3 &m, const Vec3 &v)
{
    Vec3 out{};
    for (int row = 0; row < 3; ++row)
        out[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
    return out;
}

Mat3 multiply(const Mat3 &a, const Mat3 &b)
{
    Mat3 out{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            out[row][col] = a[row][0] * b[0][col] + a[row][1] * b[1][col] + a[row][2] * b[2][col];
    return out;
}

// Cofactors divided by the determinant; the matrix must not be singular, as det is not checked.
Mat3 inverse(const Mat3 &m)
{
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    return {{
        {c00 / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
         (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det},
        {c01 / det, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
         (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det},
        {c02 / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
         (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det},
    }};
}

double signum(double x)
{
    return x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0);
}

// fmod keeps the sign of its input, hence the correction: -30 becomes 330 and 385 becomes 25.
double sanitizeDegrees(double degrees)
{
    degrees = std::fmod(degrees, 360.0);
    return degrees < 0.0 ? degrees + 360.0 : degrees;
}

// Adding four whole turns first makes the fmod result non-negative for angles down to -8 pi, which
// covers differences of two atan2 hues.
double sanitizeRadians(double angle)
{
    return std::fmod(angle + 8.0 * kPi, 2.0 * kPi);
}

// Encoded sRGB 0..1 -> linear 0..100.
double linearFromEncoded(double normalized)
{
    // sRGB is a straight line near black and a power curve above it. Channel 128 is 0.502 encoded
    // and comes out as about 21.6 of 100.
    const double linear =
        normalized <= 0.040449936 ? normalized / 12.92 : std::pow((normalized + 0.055) / 1.055, 2.4);
    return linear * 100.0;
}

// sRGB channel 0..255 -> linear 0..100.
double linearized(int channel)
{
    return linearFromEncoded(channel / 255.0);
}

// Linear 0..100 -> sRGB 0..255, unrounded and unclamped.
double trueDelinearized(double linear)
{
    const double normalized = linear / 100.0;
    const double encoded =
        normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    return encoded * 255.0;
}

int delinearized(double linear)
{
    // The clamp matters for slight overshoots: findResultByJ accepts linear values up to 100.01,
    // which must still give 255.
    return std::clamp(static_cast<int>(std::lround(trueDelinearized(linear))), 0, 255);
}

QRgb argbFromLinrgb(const Vec3 &linrgb)
{
    return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

// Above L* 8 luminance follows a cube, below it a straight line; the branches meet there. L* 50
// gives ft 0.569 and Y about 18.42.
double yFromLstar(double lstar)
{
    const double ft = (lstar + 16.0) / 116.0;
    const double ft3 = ft * ft * ft;
    return 100.0 * (ft3 > kLabEpsilon ? ft3 : (116.0 * ft - 16.0) / kLabKappa);
}

// The inverse of yFromLstar, with the same switch-over point: Y 18.42 gives 50 again.
double lstarFromY(double y)
{
    const double t = y / 100.0;
    const double ft = t > kLabEpsilon ? std::cbrt(t) : (kLabKappa * t + 16.0) / 116.0;
    return 116.0 * ft - 16.0;
}

// The CAM16 constants of the default viewing conditions, plus the matrices the
// solver uses to go straight between linear sRGB and the discounted, luminance-
// scaled cone responses (CAM16 RGB * D * F_L / 100) and back.
struct ViewingConditions {
    // n is the background's luminance relative to white, and aw the achromatic response of white,
    // against which J is measured. The product c * z is the exponent of J, nc and ncb scale the
    // chroma, nbb scales the achromatic response, and fl adapts the responses to the level of
    // light.
    double n, aw, nbb, ncb, c, nc, fl, z;
    Mat3 scaledDiscountFromLinrgb;
    Mat3 linrgbFromScaledDiscount;
    // Linear sRGB values (0..100) at which an sRGB channel crosses k + 0.5, k = 0..254.
    std::array<double, 255> criticalPlanes;
};

ViewingConditions makeDefaultViewingConditions()
{
    ViewingConditions vc{};
    // The grey field reflects Y 18.42 of 100 under 200 lux, which gives a luminance of about
    // 11.73.
    const double adaptingLuminance = 200.0 / kPi * yFromLstar(kAdaptingLstar) / 100.0;
    const Vec3 rgbW = multiply(kXyzToCam16Rgb, kWhitePointD65);
    const double f = 0.8 + kSurround / 10.0;
    // The surround 2.0 gives f = 1.0 and so c = 0.69; the other branch serves surrounds below 1.0.
    vc.c = f >= 0.9 ? std::lerp(0.59, 0.69, (f - 0.9) * 10.0) : std::lerp(0.525, 0.59, (f - 0.8) * 10.0);
    vc.nc = f;
    // Degree of adaptation: incomplete, since the illuminant is not discounted.
    const double d =
        std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
    // Each gain lies between 1 (no adaptation) and 100 / rgbW (full adaptation); d is about 0.845
    // here.
    Vec3 rgbD{};
    for (int i = 0; i < 3; ++i)
        rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    // The first term fades out as the light grows: k4 is below 1e-7 here, so fl is practically the
    // cube-root term, about 0.388.
    vc.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    vc.n = yFromLstar(kBackgroundLstar) / kWhitePointD65[1];
    vc.z = 1.48 + std::sqrt(vc.n);
    vc.nbb = 0.725 / std::pow(vc.n, 0.2);
    vc.ncb = vc.nbb;
    Vec3 rgbA{};
    for (int i = 0; i < 3; ++i) {
        // The same compression as chromaticAdaptation, without the sign, since the white point's
        // responses are positive.
        const double factor = std::pow(vc.fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
        rgbA[i] = 400.0 * factor / (factor + 27.13);
    }
    // The weights are those of p2 in Hct::fromArgb (40, 20 and 1 over 20), so white gets J = 100.
    vc.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * vc.nbb;

    Mat3 scale{};
    for (int i = 0; i < 3; ++i)
        scale[i][i] = rgbD[i] * vc.fl / 100.0;
    // Applied from the right: linear sRGB to XYZ, to cone RGB, then the gain and fl / 100. With
    // the division by 100 built in, chromaticAdaptation can take the result as it is.
    vc.scaledDiscountFromLinrgb = multiply(scale, multiply(kXyzToCam16Rgb, kSrgbToXyz));
    vc.linrgbFromScaledDiscount = inverse(vc.scaledDiscountFromLinrgb);
    for (int i = 0; i < 255; ++i)
        vc.criticalPlanes[i] = linearFromEncoded((i + 0.5) / 255.0);
    return vc;
}

const ViewingConditions &viewingConditions()
{
    // A function-local static is initialised once, even when several threads make the first call.
    static const ViewingConditions vc = makeDefaultViewingConditions();
    return vc;
}

// Compresses the response towards a limit of 400. The sign is taken off and put back because a
// negative base with a fractional exponent would give NaN.
double chromaticAdaptation(double component)
{
    const double af = std::pow(std::abs(component), 0.42);
    return signum(component) * 400.0 * af / (af + 27.13);
}

double inverseChromaticAdaptation(double adapted)
{
    const double adaptedAbs = std::abs(adapted);
    // Solves adapted = 400 * af / (af + 27.13) for af. Beyond 400 the quotient turns negative, and
    // the max makes it 0 so that the power stays defined.
    const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
    return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Post-adaptation cone responses of a linear sRGB colour.
Vec3 adaptedResponses(const Vec3 &linrgb)
{
    const Vec3 scaled = multiply(viewingConditions().scaledDiscountFromLinrgb, linrgb);
    return {chromaticAdaptation(scaled[0]), chromaticAdaptation(scaled[1]), chromaticAdaptation(scaled[2])};
}

// CAM16 hue angle in radians (-pi..pi) of a linear sRGB colour.
double hueOf(const Vec3 &linrgb)
{
    // Uses the same a and b as Hct::fromArgb, so that a hue measured there can be compared with
    // the ones found during bisection.
    const Vec3 rgbA = adaptedResponses(linrgb);
    const double a = (11.0 * rgbA[0] - 12.0 * rgbA[1] + rgbA[2]) / 11.0;
    const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
    return std::atan2(b, a);
}

// --- HCT -> sRGB -------------------------------------------------------------

// Inside the gamut: J is found from Y by Newton's method, taking 2 * Y(J) / J as
// Y'(J) (Y grows about like J squared). Returns nothing when the colour leaves
// the gamut, so that the caller falls back to the gamut's edge.
std::optional<QRgb> findResultByJ(double hueRadians, double chroma, double y)
{
    const ViewingConditions &vc = viewingConditions();
    constexpr int kRounds = 5;
    constexpr double kYTolerance = 0.002;
    // Luminance 18.42, for example, starts the search at J 47.2.
    double j = std::sqrt(y) * 11.0; // a good first guess over the whole range
    const double tInnerCoeff = 1.0 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
    const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
    // The factors up to here depend only on hue and viewing conditions, so they stay outside the
    // loop.
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double hSin = std::sin(hueRadians);
    const double hCos = std::cos(hueRadians);
    for (int round = 0; round < kRounds; ++round) {
        const double jNormalized = j / 100.0;
        // Grey and black take 0 here, which avoids dividing by the root of a zero J.
        const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
        const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
        // Undoes J = 100 * (ac / aw)^(c * z) from Hct::fromArgb, hence the reciprocal exponent.
        const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
        const double p2 = ac / vc.nbb;
        // Finds the length of the vector (a, b) along the wanted hue that yields t, by solving
        // fromArgb's formula for t.
        const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
        const double a = gamma * hCos;
        const double b = gamma * hSin;
        // These three lines invert the sums p2, a and b. With a = b = 0 each response is p2 * 460
        // / 1403, that is p2 / 3.05, and 3.05 is the sum of p2's weights.
        const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
        const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
        const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
        const Vec3 scaled = {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                             inverseChromaticAdaptation(bA)};
        const Vec3 linrgb = multiply(vc.linrgbFromScaledDiscount, scaled);
        // A negative channel means that no sRGB colour has this hue and chroma at the current J.
        if (linrgb[0] < 0.0 || linrgb[1] < 0.0 || linrgb[2] < 0.0)
            return std::nullopt;
        const double fnj =
            kSrgbToXyz[1][0] * linrgb[0] + kSrgbToXyz[1][1] * linrgb[1] + kSrgbToXyz[1][2] * linrgb[2];
        // fnj is the divisor of the Newton step below, so it must be positive.
        if (fnj <= 0.0)
            return std::nullopt;
        // The last round accepts the luminance it has reached, even outside the tolerance.
        if (round == kRounds - 1 || std::abs(fnj - y) < kYTolerance) {
            // The upper limit is tested only on the final value, as an earlier round may overshoot
            // and come back. The extra 0.01 allows for rounding error.
            if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01)
                return std::nullopt;
            return argbFromLinrgb(linrgb);
        }
        // With y = 20 and fnj = 22, j shrinks by 2 / 44, about 4.5 percent.
        j -= (fnj - y) * j / (2.0 * fnj);
    }
    return std::nullopt;
}

// True when, turning upwards from a, b is met before c. In degrees, 350, 10, 30 gives 20 < 40 and
// is true, while 10, 350, 30 gives 340 < 20 and is false. When a equals c the arc is empty and the
// answer is false.
bool areInCyclicOrder(double a, double b, double c)
{
    return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}

bool isBounded(double x)
{
    return 0.0 <= x && x <= 100.0;
}

// The n-th (0..11) edge of the RGB cube crossed with the plane of luminance y,
// if that crossing lies on the cube.
std::optional<Vec3> nthVertex(double y, int n)
{
    const Vec3 &k = kSrgbToXyz[1];
    // n / 4 picks the free channel, and n % 4 sets the other two to 0 or 100. For n = 6 red is 0,
    // blue is 100 and green is free: at y = 18.42 it becomes (18.42 - 7.22) / 0.7152, about 15.66,
    // so the vertex exists.
    const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
    const double coordB = n % 2 == 0 ? 0.0 : 100.0;
    Vec3 v{};
    int free = 0;
    if (n < 4) {
        v = {0.0, coordA, coordB};
        free = 0;
    } else if (n < 8) {
        v = {coordB, 0.0, coordA};
        free = 1;
    } else {
        v = {coordA, coordB, 0.0};
        free = 2;
    }
    double rest = y;
    for (int i = 0; i < 3; ++i)
        if (i != free)
            rest -= v[i] * k[i];
    v[free] = rest / k[free];
    if (!isBounded(v[free]))
        return std::nullopt;
    return v;
}

Vec3 lerpPoint(const Vec3 &source, double t, const Vec3 &target)
{
    return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
            source[2] + (target[2] - source[2]) * t};
}

// The point of segment source..target whose `axis` coordinate is `coordinate`.
Vec3 setCoordinate(const Vec3 &source, double coordinate, const Vec3 &target, int axis)
{
    // The two ends must differ on this axis, or the division is by zero.
    return lerpPoint(source, (coordinate - source[axis]) / (target[axis] - source[axis]), target);
}

// The polygon where the luminance plane y cuts the RGB cube, narrowed to the
// edge whose hues bracket the target hue.
std::pair<Vec3, Vec3> bisectToSegment(double y, double targetHue)
{
    Vec3 left{}, right{};
    double leftHue = 0.0, rightHue = 0.0;
    bool initialized = false;
    bool uncut = true;
    // Needs a y strictly between 0 and 100, where the plane crosses several edges of the cube;
    // argbFromHct handles black and white before it gets here.
    for (int n = 0; n < 12; ++n) {
        const std::optional<Vec3> mid = nthVertex(y, n);
        if (!mid)
            continue;
        const double midHue = hueOf(*mid);
        if (!initialized) {
            // The first vertex serves as both ends, which makes the whole circle of hues the
            // starting arc.
            left = right = *mid;
            leftHue = rightHue = midHue;
            initialized = true;
            continue;
        }
        // With both ends equal, areInCyclicOrder finds nothing between them, so uncut lets the
        // second vertex through. Later vertices count only when they fall inside the current arc.
        if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
            uncut = false;
            // Keeps the part of the arc that holds the target hue.
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = *mid;
                rightHue = midHue;
            } else {
                left = *mid;
                leftHue = midHue;
            }
        }
    }
    return {left, right};
}

// Index of a critical plane at or below an unrounded sRGB value: 100.3 gives 99, whose plane is at
// 99.5, while criticalPlaneAbove gives 100, at 100.5. At the ends of the range the two can return
// -1 and 255, which are bounds and not valid indexes.
int criticalPlaneBelow(double x)
{
    return static_cast<int>(std::floor(x - 0.5));
}

int criticalPlaneAbove(double x)
{
    return static_cast<int>(std::ceil(x - 0.5));
}

// The most chromatic colour of luminance y and the target hue: bisects the edge
// segment, one channel at a time, at the values where that channel's rounded
// sRGB value changes, so that the answer is exact to the 8-bit grid.
Vec3 bisectToLimit(double y, double targetHue)
{
    auto [left, right] = bisectToSegment(y, targetHue);
    double leftHue = hueOf(left);
    const auto &planes = viewingConditions().criticalPlanes;
    for (int axis = 0; axis < 3; ++axis) {
        // A channel that does not change along the segment has nothing to bisect, and
        // setCoordinate would divide by zero.
        if (left[axis] == right[axis])
            continue;
        int lPlane = 0, rPlane = 0;
        // The bounds are rounded outwards, whichever way the channel runs, so that the whole
        // segment lies between them.
        if (left[axis] < right[axis]) {
            lPlane = criticalPlaneBelow(trueDelinearized(left[axis]));
            rPlane = criticalPlaneAbove(trueDelinearized(right[axis]));
        } else {
            lPlane = criticalPlaneAbove(trueDelinearized(left[axis]));
            rPlane = criticalPlaneBelow(trueDelinearized(right[axis]));
        }
        // Eight halvings suffice, as the widest span, -1 to 255, is 256 planes.
        for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
            // The bounds are more than 1 apart, so the middle lies strictly between them and stays
            // within 0..254 even when a bound is -1 or 255.
            const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
            const Vec3 mid = setCoordinate(left, planes[mPlane], right, axis);
            const double midHue = hueOf(mid);
            if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                right = mid;
                rPlane = mPlane;
            } else {
                left = mid;
                // leftHue has to follow left, because the next test measures the arc from it; the
                // right end's hue is never needed.
                leftHue = midHue;
                lPlane = mPlane;
            }
        }
    }
    // The ends are now at most one 8-bit step apart in each channel, so the midpoint can stand for
    // both.
    return lerpPoint(left, 0.5, right);
}

} // namespace

// Alpha is ignored.
Hct Hct::fromArgb(QRgb argb)
{
    const ViewingConditions &vc = viewingConditions();
    const Vec3 linrgb = {linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))};
    const Vec3 rgbA = adaptedResponses(linrgb);
    // Opponent dimensions: red-green a, yellow-blue b, and the achromatic response.
    const double a = (11.0 * rgbA[0] - 12.0 * rgbA[1] + rgbA[2]) / 11.0;
    const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
    const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
    const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;

    // atan2 gives -180..180 degrees; the hue is kept in 0..360.
    const double hue = sanitizeDegrees(std::atan2(b, a) * 180.0 / kPi);
    const double ac = p2 * vc.nbb;
    const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
    const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
    const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
    // The 0.305 keeps the divisor above zero for black, where a, b and u are all 0 and the chroma
    // comes out as 0.
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
    const double chroma = alpha * std::sqrt(j / 100.0);

    const double y =
        kSrgbToXyz[1][0] * linrgb[0] + kSrgbToXyz[1][1] * linrgb[1] + kSrgbToXyz[1][2] * linrgb[2];
    // The tone is L*, taken from luminance alone, and not the J computed above. That is why
    // findResultByJ has to search for the J that belongs to a given Y.
    return {hue, chroma, lstarFromY(y)};
}

QRgb argbFromHct(double hue, double chroma, double tone)
{
    // Greys, black and white have no hue to keep.
    if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) {
        // The hue is dropped here: tone 50 gives Y 18.42 and the grey 119, 119, 119.
        const int grey = delinearized(yFromLstar(tone));
        return qRgb(grey, grey, grey);
    }
    const double hueRadians = sanitizeDegrees(hue) * kPi / 180.0;
    const double y = yFromLstar(tone);
    // An empty result means that the chroma is out of reach at this tone. The fallback then gives
    // up chroma and holds hue and luminance.
    if (const std::optional<QRgb> exact = findResultByJ(hueRadians, chroma, y))
        return *exact;
    return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

CorePalette CorePalette::of(QRgb seed)
{
    // Tonal spot: the seed's hue everywhere but the tertiary (a third of the way
    // to the complement) and the error palette (a fixed red).
    constexpr double kMinPrimaryChroma = 48.0;
    constexpr double kSecondaryChroma = 16.0;
    // The sum with the seed's hue may pass 360 (330 gives 390); argbFromHct wraps the hue it is
    // given.
    constexpr double kTertiaryHueShift = 60.0;
    constexpr double kTertiaryChroma = 24.0;
    // Not zero, so backgrounds and surfaces carry a faint tint of the seed's hue.
    constexpr double kNeutralChroma = 4.0;
    constexpr double kNeutralVariantChroma = 8.0;
    constexpr double kErrorHue = 25.0;
    constexpr double kErrorChroma = 84.0;
    // Only hue and chroma are used below. The seed's own tone is dropped, so the seed colour
    // itself need not appear in the scheme.
    const Hct hct = Hct::fromArgb(seed);
    return {
        .primary = TonalPalette(hct.hue, std::max(kMinPrimaryChroma, hct.chroma)),
        .secondary = TonalPalette(hct.hue, kSecondaryChroma),
        .tertiary = TonalPalette(hct.hue + kTertiaryHueShift, kTertiaryChroma),
        .neutral = TonalPalette(hct.hue, kNeutralChroma),
        .neutralVariant = TonalPalette(hct.hue, kNeutralVariantChroma),
        .error = TonalPalette(kErrorHue, kErrorChroma),
    };
}

// Legibility rests on the distance between tones: each on-colour is at least 60 tones from the
// colour it is drawn on. For onPrimary on primary, tones 100 and 40 have Y 100 and 11.25, a
// contrast of 105 / 16.25, about 6.5 to 1. Keep that distance when changing a tone.
ColorScheme ColorScheme::light(QRgb seed)
{
    const CorePalette p = CorePalette::of(seed);
    return {
        .primary = p.primary.tone(40),
        .onPrimary = p.primary.tone(100),
        .primaryContainer = p.primary.tone(90),
        .onPrimaryContainer = p.primary.tone(10),
        .secondary = p.secondary.tone(40),
        .onSecondary = p.secondary.tone(100),
        .secondaryContainer = p.secondary.tone(90),
        .onSecondaryContainer = p.secondary.tone(10),
        .tertiary = p.tertiary.tone(40),
        .onTertiary = p.tertiary.tone(100),
        .tertiaryContainer = p.tertiary.tone(90),
        .onTertiaryContainer = p.tertiary.tone(10),
        .error = p.error.tone(40),
        .onError = p.error.tone(100),
        .errorContainer = p.error.tone(90),
        .onErrorContainer = p.error.tone(10),
        .background = p.neutral.tone(99),
        .onBackground = p.neutral.tone(10),
        .surface = p.neutral.tone(99),
        .onSurface = p.neutral.tone(10),
        .surfaceVariant = p.neutralVariant.tone(90),
        .onSurfaceVariant = p.neutralVariant.tone(30),
        .outline = p.neutralVariant.tone(50),
        .outlineVariant = p.neutralVariant.tone(80),
        .shadow = p.neutral.tone(0),
        .scrim = p.neutral.tone(0),
        .inverseSurface = p.neutral.tone(20),
        .onInverseSurface = p.neutral.tone(95),
        .inversePrimary = p.primary.tone(80),
    };
}

} // namespace brimble
