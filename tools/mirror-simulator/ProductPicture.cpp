#include "ProductPicture.hpp"

#include <QColor>

#include <algorithm>
#include <bit>
#include <cmath>

namespace mirrorsim {
namespace {

// splitmix64: small, fast and the same on every platform.
struct Random {
    unsigned long long state;
    unsigned long long next() {
        unsigned long long z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double range(double low, double high) { return low + (high - low) * unit(); }
};

struct Colour {
    double r, g, b;
};

}  // namespace

// The 64 up/down steps of a picture's brightness field. The low 16 bits of the seed are
// encoded with the binary BCH code of length 63 and designed distance 23 (generator
// polynomial below) plus an overall parity bit, so two seeds that differ in their low 16
// bits give step patterns at least 24 of 64 steps apart.
unsigned long long stepPattern(unsigned long long seed) {
    constexpr unsigned long long generator = 0xcd930bdd3b2bULL;  // degree 47
    const unsigned long long message = seed & 0xffff;
    unsigned long long code = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (message >> bit & 1) code ^= generator << bit;
    if (std::popcount(code) & 1) code |= 1ULL << 63;
    return code;
}

QImage productPicture(unsigned long long seed, int width, int height) {
    Random random{seed * 0x2545F4914F6CDD1DULL + 17};
    // A 9 x 8 field of brightness levels, each row a walk of prescribed up and down steps,
    // smoothly interpolated: a difference hash of the picture, or of a crop a few pixels off,
    // reads the step pattern.
    constexpr int columns = 9, rows = 8, levels = 16;
    const unsigned long long pattern = stepPattern(seed);
    double field[rows][columns];
    for (int row = 0; row < rows; ++row) {
        int level = levels / 2;
        field[row][0] = level;
        for (int x = 1; x < columns; ++x) {
            const bool down = pattern >> (63 - (row * 8 + x - 1)) & 1;
            level += down ? -1 : 1;
            field[row][x] = level;
        }
        for (double& value : field[row]) value = 0.05 + value * 0.9 / levels;
    }
    // Two shades around one hue, far apart in brightness.
    const double hue = random.unit();
    const QColor darkShade = QColor::fromHsvF(std::fmod(hue + random.range(-0.08, 0.08) + 1.0, 1.0),
                                              random.range(0.55, 0.9), random.range(0.2, 0.4));
    const QColor lightShade = QColor::fromHsvF(hue, random.range(0.25, 0.6), random.range(0.9, 1.0));
    const Colour dark{darkShade.redF() * 255, darkShade.greenF() * 255, darkShade.blueF() * 255};
    const Colour light{lightShade.redF() * 255, lightShade.greenF() * 255, lightShade.blueF() * 255};
    auto smooth = [](double t) { return t * t * (3 - 2 * t); };
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const double gy = std::clamp((y + 0.5) * rows / height - 0.5, 0.0, rows - 1.0);
        const int y0 = std::min(static_cast<int>(gy), rows - 2);
        const double ty = smooth(gy - y0);
        for (int x = 0; x < width; ++x) {
            const double gx = std::clamp((x + 0.5) * columns / width - 0.5, 0.0, columns - 1.0);
            const int x0 = std::min(static_cast<int>(gx), columns - 2);
            const double tx = smooth(gx - x0);
            const double top = field[y0][x0] + (field[y0][x0 + 1] - field[y0][x0]) * tx;
            const double bottom = field[y0 + 1][x0] + (field[y0 + 1][x0 + 1] - field[y0 + 1][x0]) * tx;
            const double v = top + (bottom - top) * ty;
            auto channel = [v](double a, double b) {
                return static_cast<int>(std::lround(std::clamp(a + (b - a) * v, 0.0, 255.0)));
            };
            line[x] = qRgb(channel(dark.r, light.r), channel(dark.g, light.g), channel(dark.b, light.b));
        }
    }
    return image;
}

}  // namespace mirrorsim
