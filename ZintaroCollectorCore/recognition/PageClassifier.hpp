#pragma once
// Which kind of screen the mirrored phone shows, decided from the text and the few counts the
// screen recogniser has already read off a frame. Pure and stateless; never fails.

#include <optional>
#include <string>

#include "support/Geometry.hpp"

namespace zintaro {

struct PageEvidence {
    std::string text;  // recognised lines joined by line feeds
    int productCardCount = 0;
    double loadingCoverage = 0;
    std::optional<Point> detailCloseTarget;  // screen point
    int detailContentSignals = 0;

    PageEvidence() = default;
    // Negative counts become 0; a coverage that is not finite becomes 0, others are clamped to 0...1.
    PageEvidence(std::string text, int productCardCount, double loadingCoverage, std::optional<Point> detailCloseTarget,
                 int detailContentSignals);
    bool operator==(const PageEvidence&) const = default;
};

struct PageKind {
    enum class Kind { risk, productDetail, mirrorDisconnected, loading, productList, unknown };
    Kind kind = Kind::unknown;
    std::string reason;  // risk only
    Point closeTarget;   // productDetail only

    static PageKind risk(std::string reason) { return {Kind::risk, std::move(reason), {}}; }
    static PageKind productDetail(Point closeTarget) { return {Kind::productDetail, {}, closeTarget}; }
    static PageKind mirrorDisconnected() { return {Kind::mirrorDisconnected, {}, {}}; }
    static PageKind loading() { return {Kind::loading, {}, {}}; }
    static PageKind productList() { return {Kind::productList, {}, {}}; }
    static PageKind unknown() { return {Kind::unknown, {}, {}}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const PageKind& other) const {
        if (kind != other.kind) return false;
        if (kind == Kind::risk) return reason == other.reason;
        if (kind == Kind::productDetail) return closeTarget == other.closeTarget;
        return true;
    }
};
const char* caseName(PageKind::Kind kind);

class PageClassifier {
public:
    PageClassifier() = default;
    PageKind classify(const PageEvidence& evidence) const;
};

}  // namespace zintaro
