#include "platform/TextCropCleanup.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zintaro::textcrop {

// Pixels that differ clearly from the median grey, the background of a text crop.
cv::Mat inkMask(const cv::Mat& gray, int* backgroundOut) {
    int histogram[256] = {0};
    for (int y = 0; y < gray.rows; ++y) {
        const uint8_t* row = gray.ptr<uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) ++histogram[row[x]];
    }
    int background = 0;
    for (int v = 0, seen = 0; v < 256; ++v) {
        seen += histogram[v];
        if (seen * 2 >= gray.rows * gray.cols) {
            background = v;
            break;
        }
    }
    cv::Mat ink;
    cv::absdiff(gray, cv::Scalar(background), ink);
    ink = ink > 40;
    if (backgroundOut) *backgroundOut = background;
    return ink;
}

// A text run inside a tag or a button often brings the frame's straight edges into its
// crop, and the network reads them as brackets. Solid lines along the crop's edges are
// cut off.
cv::Rect withoutFrame(const cv::Mat& bgr, cv::Rect crop) {
    // Looked at with some room around the crop, a frame shows how it encloses the text.
    const int room = std::max(3, crop.height / 3);
    const cv::Rect analysis = cv::Rect(crop.x - room, crop.y - room, crop.width + 2 * room, crop.height + 2 * room) &
                              cv::Rect(0, 0, bgr.cols, bgr.rows);
    cv::Mat gray;
    cv::cvtColor(bgr(analysis), gray, cv::COLOR_BGR2GRAY);
    const cv::Mat ink = inkMask(gray);
    // A frame edge is a thin solid run of lines with blank space on its inner side that
    // reaches beyond the text on both ends (it encloses the text); a glyph's stroke stays
    // within the text's extent.
    auto coverage = [&](bool columns, int i) {
        return columns ? cv::countNonZero(ink.col(i)) / static_cast<double>(ink.rows)
                       : cv::countNonZero(ink.row(i)) / static_cast<double>(ink.cols);
    };
    // The longest unbroken stretch of ink along line i, as a share of the line: a frame
    // edge is one stretch, a row through text is many short ones.
    auto solid = [&](bool columns, int i) {
        const int length = columns ? ink.rows : ink.cols;
        int best = 0, run = 0;
        for (int k = 0; k < length; ++k) {
            const bool on = columns ? ink.at<uint8_t>(k, i) != 0 : ink.at<uint8_t>(i, k) != 0;
            run = on ? run + 1 : 0;
            best = std::max(best, run);
        }
        return best >= 0.6 * length;
    };
    // Whether line i (a column, or a row) reaches at least 2 pixels beyond the text on both
    // ends. The text's extent is that of the ink between the zones at both sides, leaving
    // out lines that are themselves solid (the frame's other edges).
    auto enclosesText = [&](bool columns, int i, int zone) {
        const int across = columns ? ink.rows : ink.cols;  // positions along line i
        const int along = columns ? ink.cols : ink.rows;
        if (along - 2 * zone < 1) return false;
        int lineLo = -1, lineHi = -1, textLo = -1, textHi = -1;
        for (int k = 0; k < across; ++k) {
            const uint8_t* at = columns ? ink.ptr<uint8_t>(k) : nullptr;
            const bool onLine = columns ? at[i] != 0 : ink.at<uint8_t>(i, k) != 0;
            if (onLine) {
                if (lineLo < 0) lineLo = k;
                lineHi = k;
            }
            if (solid(!columns, k)) continue;
            bool text = false;
            for (int j = zone; j < along - zone && !text; ++j) text = columns ? at[j] != 0 : ink.at<uint8_t>(j, k) != 0;
            if (text) {
                if (textLo < 0) textLo = k;
                textHi = k;
            }
        }
        return textLo >= 0 && lineLo >= 0 && lineLo <= textLo - 2 && lineHi >= textHi + 2;
    };
    auto frameEdge = [&](bool columns, int from, int step, int zone) -> int {
        const int length = columns ? ink.cols : ink.rows;
        const int thickness = std::max(3, (columns ? ink.rows : ink.cols) / 8);
        int i = from;
        for (int n = 0; n < zone && (i < 0 || i >= length || !solid(columns, i)); ++n) i += step;
        if (i < 0 || i >= length || std::abs(i - from) >= zone || !enclosesText(columns, i, zone)) return from;
        int run = 0;
        while (i >= 0 && i < length && solid(columns, i) && run <= thickness) {
            i += step;
            ++run;
        }
        if (run > thickness) return from;
        for (int k = 0; k < 2; ++k) {
            const int inner = i + k * step;
            if (inner < 0 || inner >= length || coverage(columns, inner) > 0.15) return from;
        }
        return i;
    };
    const int sideZone = std::min(ink.cols / 3, static_cast<int>(0.8 * ink.rows));
    const int edgeZone = ink.rows / 4;
    const int left = frameEdge(true, 0, 1, sideZone);
    const int right = frameEdge(true, ink.cols - 1, -1, sideZone) + 1;
    const int top = frameEdge(false, 0, 1, edgeZone);
    const int bottom = frameEdge(false, ink.rows - 1, -1, edgeZone) + 1;
    const cv::Rect kept = crop & cv::Rect(analysis.x + left, analysis.y + top, right - left, bottom - top);
    if (kept.width < 2 || kept.height < 2) return crop;
    return kept;
}

std::optional<std::pair<int, int>> inkRows(const cv::Mat& bgr, const cv::Rect& box) {
    const cv::Rect inside = box & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.width < 1 || inside.height < 1) return std::nullopt;
    // Glyphs reach at most half a line beyond a detected box.
    const int reach = std::max(1, inside.height / 2);
    const cv::Rect analysis = cv::Rect(inside.x, inside.y - reach, inside.width, inside.height + 2 * reach) & cv::Rect(0, 0, bgr.cols, bgr.rows);
    cv::Mat gray;
    cv::cvtColor(bgr(analysis), gray, cv::COLOR_BGR2GRAY);
    const cv::Mat ink = inkMask(gray);
    auto inked = [&](int row) { return row >= 0 && row < ink.rows && cv::countNonZero(ink.row(row)) > 0; };
    int first = -1, last = -1;
    for (int row = inside.y - analysis.y; row < inside.y + inside.height - analysis.y; ++row) {
        if (!inked(row)) continue;
        if (first < 0) first = row;
        last = row;
    }
    if (first < 0) return std::nullopt;
    while (inked(first - 1)) --first;
    while (inked(last + 1)) ++last;
    return std::make_pair(analysis.y + first, analysis.y + last);
}

// A struck-out run (a card's regular price): one thin line through the middle of the whole
// run. On a short run at the card's small size the line merges with the few glyphs and
// the network reads nothing or the currency sign alone, so the run is also read with the
// line taken out. Absent when the crop holds no such line; a single glyph ("+", "十") is
// left alone, its own stroke spans it.
std::optional<cv::Mat> withoutStrikeLine(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    int background = 0;
    const cv::Mat ink = inkMask(gray, &background);
    const cv::Rect extent = cv::boundingRect(ink);
    if (extent.height < 6 || extent.width < 1.25 * extent.height) return std::nullopt;

    // Rows in the middle half of the text whose longest ink stretch spans nearly all of it.
    int first = -1, last = -1;
    for (int y = extent.y + extent.height / 4; y < extent.y + extent.height - extent.height / 4; ++y) {
        int best = 0, run = 0;
        for (int x = extent.x; x < extent.x + extent.width; ++x) {
            run = ink.at<uint8_t>(y, x) ? run + 1 : 0;
            best = std::max(best, run);
        }
        if (best < 0.9 * extent.width) continue;
        if (first >= 0 && y != last + 1) return std::nullopt;  // two lines: not a strike
        if (first < 0) first = y;
        last = y;
    }
    if (first < 0 || last - first + 1 > std::max(2, extent.height / 5)) return std::nullopt;
    const int above = first - 1, below = last + 1;
    if (cv::countNonZero(ink.row(above)) == 0 || cv::countNonZero(ink.row(below)) == 0) return std::nullopt;

    // Where a glyph's stroke crosses the line (ink right above and below) the stroke is
    // carried through; elsewhere the line becomes background.
    cv::Mat cleared = bgr.clone();
    const cv::Vec3b plain(static_cast<uint8_t>(background), static_cast<uint8_t>(background), static_cast<uint8_t>(background));
    for (int x = 0; x < cleared.cols; ++x) {
        const bool crossing = ink.at<uint8_t>(above, x) && ink.at<uint8_t>(below, x);
        cv::Vec3b fill = plain;
        if (crossing) {
            const cv::Vec3b a = bgr.at<cv::Vec3b>(above, x), b = bgr.at<cv::Vec3b>(below, x);
            for (int c = 0; c < 3; ++c) fill[c] = static_cast<uint8_t>((a[c] + b[c] + 1) / 2);
        }
        for (int y = first; y <= last; ++y) cleared.at<cv::Vec3b>(y, x) = fill;
    }
    return cleared;
}

}  // namespace zintaro::textcrop
