#pragma once
// Points and rectangles in floating-point units (screen points, image points or pixels;
// on X11 a window's points are its pixels). Origin top-left, y grows downwards.

#include <algorithm>
#include <cmath>

namespace zintaro {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return std::min(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxX() const { return std::max(x, x + width); }
    double maxY() const { return std::max(y, y + height); }
    double absWidth() const { return std::fabs(width); }
    double absHeight() const { return std::fabs(height); }
    double midX() const { return (minX() + maxX()) / 2; }
    double midY() const { return (minY() + maxY()) / 2; }
    bool isEmptyArea() const { return !(std::fabs(width) > 0) || !(std::fabs(height) > 0); }
    // Inclusive of the top-left edges, exclusive of the bottom-right ones.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    Rect standardized() const { return {minX(), minY(), absWidth(), absHeight()}; }
    // The overlap of two rectangles, or a zero rectangle when they do not overlap.
    Rect intersection(const Rect& other) const {
        double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
        double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace zintaro
