#include "turbo/intake/FrameRegistrationService.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/ImageRegistration.hpp"

namespace zintaro {

namespace {
using Error = FrameRegistrationError;
constexpr int columns = FrameRegistrationSearchPlan::columns;

int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

// A crop resampled to `columns` × rows, as luma floats row by row.
struct GreyImage {
    int64_t rows = 0;
    std::vector<float> values;
    const float* row(int64_t y) const { return values.data() + y * columns; }
};

uint8_t luma(const uint8_t* p) { return static_cast<uint8_t>(std::min(255, (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) / 256)); }

GreyImage prepare(const BgraImage& crop, int64_t rows) {
    if (crop.isEmpty() || rows < 1 || rows > (int64_t{1} << 24)) throw Error(Error::Case::incompatibleImageGeometry);
    const BgraImage scaled = resampledBgra(crop, columns, static_cast<int>(rows));
    if (scaled.width() != columns || scaled.height() != rows) throw Error(Error::Case::accelerateFailure, -1);
    GreyImage out;
    out.rows = rows;
    out.values.resize(static_cast<size_t>(rows) * columns);
    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* p = scaled.row(static_cast<int>(y));
        float* o = out.values.data() + y * columns;
        for (int x = 0; x < columns; ++x, p += 4) o[x] = luma(p);
    }
    return out;
}

// Mean absolute difference of n rows, previous from row p0 and current from row c0.
float shiftScore(const GreyImage& previous, const GreyImage& current, int64_t p0, int64_t c0, int64_t n) {
    float sum = 0;
    for (int64_t r = 0; r < n; ++r) {
        const float* a = previous.row(p0 + r);
        const float* b = current.row(c0 + r);
        for (int x = 0; x < columns; ++x) sum += std::fabs(a[x] - b[x]);
    }
    return sum / static_cast<float>(n * columns);
}

std::vector<uint8_t> fullLuma(const BgraImage& crop, int64_t firstRow, int64_t rows) {
    std::vector<uint8_t> out(static_cast<size_t>(rows) * crop.width());
    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* p = crop.row(static_cast<int>(firstRow + y));
        uint8_t* o = out.data() + y * crop.width();
        for (int x = 0; x < crop.width(); ++x, p += 4) o[x] = luma(p);
    }
    return out;
}
}  // namespace

const char* FrameRegistrationError::caseName() const noexcept {
    switch (kind_) {
        case Case::accelerateFailure: return "accelerateFailure";
        case Case::invalidRegion: return "invalidRegion";
        case Case::incompatibleImageGeometry: return "incompatibleImageGeometry";
        case Case::imageCropFailed: return "imageCropFailed";
        case Case::imageConversionFailed: return "imageConversionFailed";
        case Case::fastEstimatorUnavailable: return "fastEstimatorUnavailable";
        case Case::preciseEstimatorUnavailable: return "preciseEstimatorUnavailable";
        case Case::invalidFastEstimate: return "invalidFastEstimate";
        case Case::invalidPreciseEstimate: return "invalidPreciseEstimate";
        case Case::insufficientOverlap: return "insufficientOverlap";
        case Case::ambiguousReprojection: return "ambiguousReprojection";
    }
    return "ambiguousReprojection";
}

const char* FrameRegistrationError::what() const noexcept {
    switch (kind_) {
        case Case::insufficientOverlap: return "相邻两幅画面重叠太少，无法确定列表滚动的位置";
        case Case::ambiguousReprojection: return "相邻两幅画面无法可靠对齐，列表滚动的位置不明确";
        case Case::invalidRegion:
        case Case::incompatibleImageGeometry: return "画面的列表区域与前一幅画面不一致，无法对齐";
        case Case::invalidFastEstimate:
        case Case::invalidPreciseEstimate: return "相邻两幅画面的对齐结果无效";
        case Case::accelerateFailure:
        case Case::imageCropFailed:
        case Case::imageConversionFailed:
        case Case::fastEstimatorUnavailable:
        case Case::preciseEstimatorUnavailable: return "画面对齐计算失败";
    }
    return "画面对齐计算失败";
}

bool FrameRegistrationResult::isAccepted() const {
    return std::isfinite(verticalOffset) && std::isfinite(fastOffset) && std::isfinite(preciseOffset) &&
           std::isfinite(reprojectionErrorPixels) && reprojectionErrorPixels >= 0 &&
           std::fabs(fastOffset - preciseOffset) <= maximumDisagreement &&
           reprojectionErrorPixels <= maximumReprojectionError;
}

// ---------------------------------------------------------------------------------------
// Search arithmetic

int64_t FrameRegistrationSearchPlan::fastRows(int64_t cropWidth, int64_t cropHeight) {
    return std::max<int64_t>(2, roundHalfAway(static_cast<double>(cropHeight) * columns / static_cast<double>(cropWidth)));
}

int64_t FrameRegistrationSearchPlan::maximumShift(int64_t rows) {
    return rows - std::max<int64_t>(1, static_cast<int64_t>(std::ceil(0.35 * static_cast<double>(rows))));
}

FrameRegistrationSearchPlan::Refinement FrameRegistrationSearchPlan::refinement(int64_t cropWidth, int64_t cropHeight,
                                                                                double coarse) {
    const int64_t c = fastRows(cropWidth, cropHeight);
    int64_t doubled;
    const int64_t rows = __builtin_mul_overflow(c, int64_t{2}, &doubled) ? cropHeight : std::min(doubled, cropHeight);
    if (c >= rows) return {};
    const int64_t s = maximumShift(rows);
    if (s < 0) throw Error(Error::Case::insufficientOverlap);
    const double l = static_cast<double>(cropHeight) / static_cast<double>(rows);
    const int64_t t = roundHalfAway(coarse / l);
    const double fastRowPixels = static_cast<double>(cropHeight) / static_cast<double>(c);
    const int64_t radius = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(fastRowPixels / l)) + 2);
    Refinement out{rows, std::max(-s, t - radius), std::min(t + radius, s), t};
    if (out.first > out.last) throw Error(Error::Case::insufficientOverlap);
    return out;
}

FrameRegistrationSearchPlan::Bands FrameRegistrationSearchPlan::bands(int64_t cropHeight, double p) {
    if (cropHeight < 2) throw Error(Error::Case::incompatibleImageGeometry);
    const int64_t s = maximumShift(cropHeight);
    Bands b;
    b.firstShift = std::max(static_cast<int64_t>(std::floor(p)) - 8, -s);
    b.lastShift = std::min(static_cast<int64_t>(std::ceil(p)) + 8, s);
    if (b.lastShift < b.firstShift) throw Error(Error::Case::insufficientOverlap);
    b.firstRow = std::max<int64_t>(-b.firstShift, 0);
    b.endRow = cropHeight - std::max<int64_t>(b.lastShift, 0);
    const int64_t n = b.endRow - b.firstRow;
    if (n < 6) throw Error(Error::Case::insufficientOverlap);
    b.bandHeight = std::max<int64_t>(2, n / 12);
    const int64_t centres[3] = {b.firstRow + n / 6, b.firstRow + n / 2, b.firstRow + 5 * n / 6};
    for (int i = 0; i < 3; ++i) {
        b.starts[i] = std::clamp(centres[i] - b.bandHeight / 2, b.firstRow, b.endRow - b.bandHeight);
    }
    return b;
}

std::vector<int64_t> FrameRegistrationSearchPlan::bandStarts(const Bands& b, int index) {
    const int64_t n = b.endRow - b.firstRow;
    const int64_t low = b.firstRow + index * n / 3;
    const int64_t high = b.firstRow + (index + 1) * n / 3 - b.bandHeight;  // the last start inside the third
    const int64_t own = b.starts[index];
    std::vector<int64_t> out{own};
    const int64_t step = std::max<int64_t>(1, b.bandHeight / 2);
    for (int64_t j = 1;; ++j) {
        const int64_t down = own + j * step, up = own - j * step;
        const bool downFits = down <= high, upFits = up >= low;
        if (!downFits && !upFits) break;
        if (downFits) out.push_back(down);
        if (upFits) out.push_back(up);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Service

struct FrameRegistrationService::Scratch {
    std::mutex mutex;  // the searches take turns; they are the heavy part
};

FrameRegistrationService::FrameRegistrationService() : scratch_(std::make_shared<Scratch>()) {}

FrameRegistrationService::FrameRegistrationService(Estimator fastEstimator, Estimator preciseEstimator)
    : fast_(std::move(fastEstimator)), precise_(std::move(preciseEstimator)), scratch_(std::make_shared<Scratch>()) {}

namespace {

double fastSearch(const BgraImage& previous, const BgraImage& current) {
    const int64_t W = previous.width(), H = previous.height();
    const int64_t c = FrameRegistrationSearchPlan::fastRows(W, H);
    const GreyImage a = prepare(previous, c), b = prepare(current, c);
    const int64_t s = FrameRegistrationSearchPlan::maximumShift(c);
    if (s < 0) throw Error(Error::Case::insufficientOverlap);
    float bestScore = FLT_MAX;
    int64_t best = 0;
    for (int64_t i = -s; i <= s; ++i) {
        const float score = shiftScore(a, b, std::max<int64_t>(i, 0), std::max<int64_t>(-i, 0), c - std::llabs(i));
        if (score < bestScore || (score == bestScore && std::llabs(i) < std::llabs(best))) {
            bestScore = score;
            best = i;
        }
    }
    if (!std::isfinite(bestScore) || bestScore == FLT_MAX) throw Error(Error::Case::fastEstimatorUnavailable);
    return static_cast<double>(best) * static_cast<double>(H) / static_cast<double>(c);
}

double refinedSearch(const BgraImage& previous, const BgraImage& current, double coarse) {
    const int64_t W = previous.width(), H = previous.height();
    const auto plan = FrameRegistrationSearchPlan::refinement(W, H, coarse);
    if (plan.rows == 0) return coarse;
    const GreyImage a = prepare(previous, plan.rows), b = prepare(current, plan.rows);
    float bestScore = FLT_MAX;
    int64_t best = plan.centre;
    for (int64_t i = plan.first; i <= plan.last; ++i) {
        const float score =
            shiftScore(a, b, std::max<int64_t>(i, 0), std::max<int64_t>(-i, 0), plan.rows - std::llabs(i));
        if (score < bestScore || (score == bestScore && std::llabs(i - plan.centre) < std::llabs(best - plan.centre))) {
            bestScore = score;
            best = i;
        }
    }
    if (!std::isfinite(bestScore) || bestScore == FLT_MAX) throw Error(Error::Case::fastEstimatorUnavailable);
    return static_cast<double>(best) * static_cast<double>(H) / static_cast<double>(plan.rows);
}

// Phase correlation of the parts the coarse offset says overlap: what is left is a small
// shift, far from the correlation's wrap-around.
double platformEstimate(const BgraImage& previous, const BgraImage& current, double coarse) {
    const int64_t H = previous.height();
    const int64_t f = std::clamp<int64_t>(roundHalfAway(coarse), -(H - 2), H - 2);
    const int64_t rows = H - std::llabs(f);
    const auto a = fullLuma(previous, std::max<int64_t>(f, 0), rows);
    const auto b = fullLuma(current, std::max<int64_t>(-f, 0), rows);
    const auto residual = phaseCorrelationUpwardShift(a, b, previous.width(), static_cast<int>(rows));
    if (!residual) throw Error(Error::Case::preciseEstimatorUnavailable);
    return static_cast<double>(f) + *residual;
}

// What one band of the current crop says about the shift near the precise offset.
struct BandReading {
    int64_t best = 0;
    bool textured = false;
    bool matching = false;   // strongly correlated with the other frame at the best shift
    bool separated = false;  // clearly better than every distant shift
};

BandReading readBand(const GreyImage& a, const GreyImage& b, const FrameRegistrationSearchPlan::Bands& plan,
                     int64_t start, double p) {
    const int64_t bh = plan.bandHeight;
    std::vector<float> scores;
    float bestScore = FLT_MAX;
    int64_t best = plan.firstShift;
    for (int64_t k = plan.firstShift; k <= plan.lastShift; ++k) {
        const float score = shiftScore(a, b, start + k, start, bh);
        scores.push_back(score);
        if (score < bestScore ||
            (score == bestScore && std::fabs(static_cast<double>(k) - p) < std::fabs(static_cast<double>(best) - p))) {
            bestScore = score;
            best = k;
        }
    }
    // Structure at the best shift.
    double sp = 0, sc = 0, mp = 0, mc = 0, mpp = 0, mcc = 0, mpc = 0;
    const double count = static_cast<double>(bh * columns);
    for (int64_t r = 0; r < bh; ++r) {
        const float* x = a.row(start + best + r);
        const float* y = b.row(start + r);
        for (int i = 0; i < columns; ++i) {
            mp += x[i];
            mc += y[i];
            mpp += static_cast<double>(x[i]) * x[i];
            mcc += static_cast<double>(y[i]) * y[i];
            mpc += static_cast<double>(x[i]) * y[i];
        }
    }
    mp /= count, mc /= count, mpp /= count, mcc /= count, mpc /= count;
    sp = std::sqrt(std::max(0.0, mpp - mp * mp));
    sc = std::sqrt(std::max(0.0, mcc - mc * mc));
    BandReading reading;
    reading.best = best;
    const double correlation = sp * sc > 0 ? std::clamp((mpc - mp * mc) / (sp * sc), -1.0, 1.0) : 0.0;
    reading.textured = std::min(sp, sc) >= 4.0;
    reading.matching = correlation >= 0.9;
    float distant = FLT_MAX;
    for (int64_t k = plan.firstShift; k <= plan.lastShift; ++k) {
        if (std::fabs(static_cast<double>(k - best)) > 2.0) {
            distant = std::min(distant, scores[static_cast<size_t>(k - plan.firstShift)]);
        }
    }
    const double separation = static_cast<double>(distant) - static_cast<double>(bestScore);
    reading.separated = std::isfinite(separation) && separation >= 1.0;
    return reading;
}

double threeBandReprojectionError(const BgraImage& previous, const BgraImage& current, double p) {
    const int64_t H = previous.height();
    const auto plan = FrameRegistrationSearchPlan::bands(H, p);
    const GreyImage a = prepare(previous, H), b = prepare(current, H);
    double error = 0;
    for (int band = 0; band < 3; ++band) {
        std::optional<BandReading> told;
        for (const int64_t start : FrameRegistrationSearchPlan::bandStarts(plan, band)) {
            const BandReading reading = readBand(a, b, plan, start, p);
            // A textured band that matches the other frame at no near shift is evidence
            // against the offset, whatever the rest of its third shows.
            if (reading.textured && !reading.matching) throw Error(Error::Case::ambiguousReprojection);
            if (reading.textured && reading.separated) {
                told = reading;
                break;
            }
        }
        if (!told) throw Error(Error::Case::ambiguousReprojection);
        error = std::max(error, std::fabs(static_cast<double>(told->best) - p));
    }
    return error;
}

// Below this a measured shift is no shift: whole-pixel scrolls measure within it.
constexpr double kStillShift = 0.05;

template <class F>
double guarded(Error::Case otherwise, F body) {
    try {
        return body();
    } catch (const FrameRegistrationError&) {
        throw;
    } catch (...) {
        throw Error(otherwise);
    }
}

}  // namespace

namespace {

// Pearson correlation of one band of the current crop with the previous crop's rows `shift`
// further down; the deviations are kept for the texture test.
struct BandMatch {
    double correlation = 0;
    double previousDeviation = 0, currentDeviation = 0;
};

BandMatch matchBand(const std::vector<uint8_t>& previous, const std::vector<uint8_t>& current, int64_t width,
                    int64_t firstRow, int64_t rows, int64_t shift) {
    double sp = 0, sc = 0, spp = 0, scc = 0, spc = 0;
    for (int64_t y = firstRow; y < firstRow + rows; ++y) {
        const uint8_t* a = previous.data() + (y + shift) * width;
        const uint8_t* b = current.data() + y * width;
        for (int64_t x = 0; x < width; ++x) {
            const double p = a[x], c = b[x];
            sp += p, sc += c, spp += p * p, scc += c * c, spc += p * c;
        }
    }
    const double n = static_cast<double>(rows * width);
    const double mp = sp / n, mc = sc / n;
    BandMatch m;
    m.previousDeviation = std::sqrt(std::max(0.0, spp / n - mp * mp));
    m.currentDeviation = std::sqrt(std::max(0.0, scc / n - mc * mc));
    const double denominator = m.previousDeviation * m.currentDeviation;
    m.correlation = denominator > 0 ? (spc / n - mp * mc) / denominator : 0.0;
    return m;
}

}  // namespace

FrameOverlapAgreement measureOverlapAgreement(const BgraImage& previous, const BgraImage& current,
                                              const TurboPixelRect& rect, double verticalOffset) {
    constexpr int64_t bandRows = 16;
    constexpr double texture = 4.0, sameContent = 0.9;
    FrameOverlapAgreement agreement;
    if (!std::isfinite(verticalOffset) || previous.width() != current.width() ||
        previous.height() != current.height() || rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 ||
        rect.x + rect.width > previous.width() || rect.y + rect.height > previous.height())
        throw Error(Error::Case::invalidRegion);
    const PixelRect r{static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                      static_cast<int>(rect.height)};
    const BgraImage a = previous.cropped(r), b = current.cropped(r);
    const int64_t H = r.height, W = r.width;
    const auto pa = fullLuma(a, 0, H), pb = fullLuma(b, 0, H);
    const int64_t d = roundHalfAway(verticalOffset);
    // Current rows whose previous rows lie inside the crop at every shift tried (d - 1 to d + 1).
    const int64_t first = std::max<int64_t>(0, 1 - d), end = std::min<int64_t>(H, H - d - 1);
    for (int64_t y = first; y + bandRows <= end; y += bandRows) {
        double best = -1;
        bool textured = false;
        for (int64_t shift = d - 1; shift <= d + 1; ++shift) {
            const BandMatch m = matchBand(pa, pb, W, y, bandRows, shift);
            textured = textured || std::min(m.previousDeviation, m.currentDeviation) >= texture;
            best = std::max(best, m.correlation);
        }
        if (!textured) continue;
        ++agreement.texturedBands;
        if (best >= sameContent) ++agreement.matchingBands;
    }
    return agreement;
}

FrameRegistrationResult FrameRegistrationService::registerFrames(const BgraImage& previous, const BgraImage& current,
                                                                 const TurboPixelRect& rect) {
    if (previous.width() < 1 || previous.height() < 1 || previous.width() != current.width() ||
        previous.height() != current.height()) {
        throw Error(Error::Case::incompatibleImageGeometry);
    }
    int64_t right, bottom;
    if (__builtin_add_overflow(rect.x, rect.width, &right) || __builtin_add_overflow(rect.y, rect.height, &bottom) ||
        rect.x < 0 || rect.y < 0 || rect.width < 2 || rect.height < 3 || right > previous.width() ||
        bottom > previous.height()) {
        throw Error(Error::Case::invalidRegion);
    }
    const PixelRect r{static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                      static_cast<int>(rect.height)};
    const BgraImage a = previous.cropped(r), b = current.cropped(r);
    if (a.width() != r.width || a.height() != r.height || b.width() != r.width || b.height() != r.height) {
        throw Error(Error::Case::imageCropFailed);
    }
    if (!fast_ && !precise_ && a.samePixels(b)) return {0, 0, 0, 0, true};

    std::unique_lock lock(scratch_->mutex);
    double fast = fast_ ? guarded(Error::Case::fastEstimatorUnavailable, [&] { return fast_(a, b); })
                        : fastSearch(a, b);
    if (!std::isfinite(fast)) throw Error(Error::Case::invalidFastEstimate);
    const double precise = precise_ ? guarded(Error::Case::preciseEstimatorUnavailable, [&] { return precise_(a, b); })
                                    : guarded(Error::Case::preciseEstimatorUnavailable,
                                              [&] { return platformEstimate(a, b, fast); });
    if (!std::isfinite(precise)) throw Error(Error::Case::invalidPreciseEstimate);
    if (!fast_ && std::fabs(fast - precise) > FrameRegistrationResult::maximumDisagreement) {
        fast = refinedSearch(a, b, fast);
    }
    const double H = static_cast<double>(r.height);
    if (!(0.35 * H <= H - std::fabs(fast)) || !(0.35 * H <= H - std::fabs(precise))) {
        throw Error(Error::Case::insufficientOverlap);
    }
    // A list standing still while part of it changes (a picture loading) measures a shift of
    // a few thousandths of a pixel either way; a step back that small would let go of the
    // frames that prove the list's top, or stand as a gap in the chain.
    const double offset = std::fabs(precise) < kStillShift ? 0.0 : precise;
    const double error = threeBandReprojectionError(a, b, offset);
    return {offset, fast, offset, error, false};
}

}  // namespace zintaro
