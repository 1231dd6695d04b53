#include "turbo/model/TurboCollectionModels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "support/Clock.hpp"

namespace zintaro {

// ---------------------------------------------------------------------------------------
// Errors

TurboDecodingError::TurboDecodingError(Case kind, std::string codingPath, const std::string& description)
    : std::runtime_error(std::string(caseName(kind)) + " at \"" + codingPath + "\": " + description),
      kind_(kind),
      codingPath_(std::move(codingPath)) {}

const char* TurboDecodingError::caseName(Case kind) {
    switch (kind) {
        case Case::keyNotFound: return "keyNotFound";
        case Case::valueNotFound: return "valueNotFound";
        case Case::typeMismatch: return "typeMismatch";
        case Case::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

TurboEvidenceError::TurboEvidenceError(Case kind, Uuid identifier) : kind_(kind), identifier_(identifier) {}
TurboEvidenceError::TurboEvidenceError(Case kind) : kind_(kind) {}

TurboEvidenceError TurboEvidenceError::wrongBatch(Uuid expected, Uuid actual) {
    TurboEvidenceError error(Case::wrongBatch, expected);
    error.actual_ = actual;
    return error;
}

const char* TurboEvidenceError::description(Case kind) {
    switch (kind) {
        case Case::ambiguousCardTrack: return "无法分辨相邻画面中的同一张商品卡片";
        case Case::rescanRequired:
        case Case::incompleteCard:
        case Case::incompleteCoverage: return "商品卡片没有被完整看到，需要补扫";
        case Case::insufficientIndependentTextFrames: return "商品卡片清晰可读的画面不足";
        case Case::missingRawFrame:
        case Case::rawFrameLoadFailed:
        case Case::invalidRawFrame: return "商品卡片所在的临时画面文件缺失或损坏";
        case Case::frameNotCovered:
        case Case::duplicateCoverageFrame:
        case Case::coverageTimestampMismatch: return "商品卡片的画面覆盖记录不一致";
        case Case::invalidSourceCrop: return "商品卡片在画面中的区域无效";
        case Case::invalidDividerEvidence:
        case Case::missingCategoryEntry:
        case Case::invalidCategoryProof: return "分类开始或结束的证据无效";
        case Case::invalidObservation:
        case Case::invalidSealedTrack:
        case Case::wrongBatch:
        case Case::identifierCollision:
        case Case::frameReplayMismatch:
        case Case::invalidFrameMetadata:
        case Case::unfinishedBatch:
        case Case::invalidScanWatermark: return "商品卡片的采集记录不一致";
    }
    return "商品卡片的采集记录不一致";
}

const char* TurboEvidenceError::caseName(Case kind) {
    switch (kind) {
        case Case::invalidObservation: return "invalidObservation";
        case Case::invalidSealedTrack: return "invalidSealedTrack";
        case Case::wrongBatch: return "wrongBatch";
        case Case::identifierCollision: return "identifierCollision";
        case Case::frameReplayMismatch: return "frameReplayMismatch";
        case Case::ambiguousCardTrack: return "ambiguousCardTrack";
        case Case::rescanRequired: return "rescanRequired";
        case Case::incompleteCard: return "incompleteCard";
        case Case::missingRawFrame: return "missingRawFrame";
        case Case::frameNotCovered: return "frameNotCovered";
        case Case::duplicateCoverageFrame: return "duplicateCoverageFrame";
        case Case::coverageTimestampMismatch: return "coverageTimestampMismatch";
        case Case::invalidFrameMetadata: return "invalidFrameMetadata";
        case Case::invalidSourceCrop: return "invalidSourceCrop";
        case Case::rawFrameLoadFailed: return "rawFrameLoadFailed";
        case Case::invalidRawFrame: return "invalidRawFrame";
        case Case::invalidDividerEvidence: return "invalidDividerEvidence";
        case Case::unfinishedBatch: return "unfinishedBatch";
        case Case::invalidScanWatermark: return "invalidScanWatermark";
        case Case::incompleteCoverage: return "incompleteCoverage";
        case Case::insufficientIndependentTextFrames: return "insufficientIndependentTextFrames";
        case Case::missingCategoryEntry: return "missingCategoryEntry";
        case Case::invalidCategoryProof: return "invalidCategoryProof";
    }
    return "invalidObservation";
}

// ---------------------------------------------------------------------------------------
// Raw values

namespace {

template <typename E, size_t N>
std::optional<E> lookup(std::string_view text, const std::pair<E, const char*> (&table)[N]) {
    for (const auto& [value, raw] : table)
        if (text == raw) return value;
    return std::nullopt;
}

template <typename E, size_t N>
const char* rawOf(E value, const std::pair<E, const char*> (&table)[N]) {
    for (const auto& [candidate, raw] : table)
        if (candidate == value) return raw;
    return table[0].second;
}

const std::pair<TurboFrameState, const char*> kFrameStates[] = {{TurboFrameState::pending, "pending"},
                                                                {TurboFrameState::processing, "processing"},
                                                                {TurboFrameState::processed, "processed"},
                                                                {TurboFrameState::ambiguous, "ambiguous"}};
const std::pair<TurboBatchState, const char*> kBatchStates[] = {{TurboBatchState::scanning, "scanning"},
                                                                {TurboBatchState::recognizing, "recognizing"},
                                                                {TurboBatchState::rescanning, "rescanning"},
                                                                {TurboBatchState::completed, "completed"}};
const std::pair<TurboStage, const char*> kStages[] = {{TurboStage::scanning, "scanning"},
                                                      {TurboStage::recognizing, "recognizing"},
                                                      {TurboStage::rescanning, "rescanning"},
                                                      {TurboStage::waitingForUser, "waitingForUser"},
                                                      {TurboStage::completed, "completed"}};
const std::pair<TurboCategoryEvidenceKind, const char*> kEvidenceKinds[] = {
    {TurboCategoryEvidenceKind::entry, "entry"},
    {TurboCategoryEvidenceKind::divider, "divider"},
    {TurboCategoryEvidenceKind::end, "end"}};
const std::pair<TurboRescanReason, const char*> kRescanReasons[] = {
    {TurboRescanReason::coverageGap, "coverageGap"},
    {TurboRescanReason::registrationConflict, "registrationConflict"},
    {TurboRescanReason::incompleteCardEvidence, "incompleteCardEvidence"},
    {TurboRescanReason::fieldConflict, "fieldConflict"},
    {TurboRescanReason::imagePlaceholder, "imagePlaceholder"},
    {TurboRescanReason::categoryConflict, "categoryConflict"}};
const std::pair<TurboOCRField, const char*> kOCRFields[] = {{TurboOCRField::name, "name"},
                                                            {TurboOCRField::currentPrice, "currentPrice"},
                                                            {TurboOCRField::regularPrice, "regularPrice"},
                                                            {TurboOCRField::sales, "sales"},
                                                            {TurboOCRField::promotion, "promotion"}};

}  // namespace

const char* rawValue(TurboFrameState value) { return rawOf(value, kFrameStates); }
const char* rawValue(TurboBatchState value) { return rawOf(value, kBatchStates); }
const char* rawValue(TurboStage value) { return rawOf(value, kStages); }
const char* rawValue(TurboCategoryEvidenceKind value) { return rawOf(value, kEvidenceKinds); }
const char* rawValue(TurboRescanReason value) { return rawOf(value, kRescanReasons); }
const char* rawValue(TurboOCRField value) { return rawOf(value, kOCRFields); }

template <> std::optional<TurboFrameState> fromRawValue<TurboFrameState>(std::string_view text) {
    return lookup(text, kFrameStates);
}
template <> std::optional<TurboBatchState> fromRawValue<TurboBatchState>(std::string_view text) {
    return lookup(text, kBatchStates);
}
template <> std::optional<TurboStage> fromRawValue<TurboStage>(std::string_view text) { return lookup(text, kStages); }
template <> std::optional<TurboCategoryEvidenceKind> fromRawValue<TurboCategoryEvidenceKind>(std::string_view text) {
    return lookup(text, kEvidenceKinds);
}
template <> std::optional<TurboRescanReason> fromRawValue<TurboRescanReason>(std::string_view text) {
    return lookup(text, kRescanReasons);
}
template <> std::optional<TurboOCRField> fromRawValue<TurboOCRField>(std::string_view text) {
    return lookup(text, kOCRFields);
}

const char* displayName(TurboStage stage) {
    switch (stage) {
        case TurboStage::scanning: return "连续扫描中";
        case TurboStage::recognizing: return "扫描完成，识别中";
        case TurboStage::rescanning: return "定点补扫中";
        case TurboStage::waitingForUser: return "等待人工处理";
        case TurboStage::completed: return "完成";
    }
    return "连续扫描中";
}

const std::vector<TurboOCRField>& allTurboOCRFields() {
    static const std::vector<TurboOCRField> fields = {TurboOCRField::name, TurboOCRField::currentPrice,
                                                      TurboOCRField::regularPrice, TurboOCRField::sales,
                                                      TurboOCRField::promotion};
    return fields;
}

// ---------------------------------------------------------------------------------------
// JSON reading and writing

namespace {

using DE = TurboDecodingError;

std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Reads the members of one JSON object by name; unknown keys are never looked at.
class Reader {
public:
    Reader(const Json& json, std::string path) : json_(json), path_(std::move(path)) {
        if (!json_.is_object()) throw DE(DE::Case::typeMismatch, path_, "expected an object");
    }

    // A required member: missing fails, null fails.
    const Json& required(const char* key) const {
        auto it = json_.find(key);
        if (it == json_.end()) throw DE(DE::Case::keyNotFound, join(path_, key), "missing required key");
        if (it->is_null()) throw DE(DE::Case::valueNotFound, join(path_, key), "null for a required value");
        return *it;
    }
    // An optional member: missing or null both read as absent.
    const Json* optional(const char* key) const {
        auto it = json_.find(key);
        if (it == json_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::string pathOf(const char* key) const { return join(path_, key); }

private:
    const Json& json_;
    std::string path_;
};

double asNumber(const Json& v, const std::string& path) {
    if (!v.is_number()) throw DE(DE::Case::typeMismatch, path, "expected a number");
    return v.get<double>();
}

int64_t asInt64(const Json& v, const std::string& path) {
    if (!v.is_number_integer()) throw DE(DE::Case::typeMismatch, path, "expected an integer");
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DE(DE::Case::dataCorrupted, path, "integer does not fit a signed 64-bit value");
        return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
}

uint64_t asUInt64(const Json& v, const std::string& path) {
    if (!v.is_number_integer()) throw DE(DE::Case::typeMismatch, path, "expected an unsigned integer");
    if (!v.is_number_unsigned()) {
        int64_t s = v.get<int64_t>();
        if (s < 0) throw DE(DE::Case::dataCorrupted, path, "negative value for an unsigned integer");
        return static_cast<uint64_t>(s);
    }
    return v.get<uint64_t>();
}

bool asBool(const Json& v, const std::string& path) {
    if (!v.is_boolean()) throw DE(DE::Case::typeMismatch, path, "expected a Boolean");
    return v.get<bool>();
}

std::string asString(const Json& v, const std::string& path) {
    if (!v.is_string()) throw DE(DE::Case::typeMismatch, path, "expected a string");
    return v.get<std::string>();
}

Uuid asUuid(const Json& v, const std::string& path) {
    auto parsed = Uuid::parse(asString(v, path));
    if (!parsed) throw DE(DE::Case::dataCorrupted, path, "invalid UUID string");
    return *parsed;
}

// JSON times are seconds since 2001-01-01.
double asTime(const Json& v, const std::string& path) { return asNumber(v, path) + kReferenceDateOffset; }

template <typename E>
E asRaw(const Json& v, const std::string& path) {
    auto value = fromRawValue<E>(asString(v, path));
    if (!value) throw DE(DE::Case::dataCorrupted, path, "not a raw value of the enumeration");
    return *value;
}

template <typename F>
auto asArray(const Json& v, const std::string& path, F element) {
    if (!v.is_array()) throw DE(DE::Case::typeMismatch, path, "expected an array");
    std::vector<decltype(element(v, path))> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        std::string at = path + "[" + std::to_string(i) + "]";
        if (v[i].is_null()) throw DE(DE::Case::valueNotFound, at, "null in an array");
        out.push_back(element(v[i], at));
    }
    return out;
}

// A rectangle as [[x, y], [width, height]].
Rect asRect(const Json& v, const std::string& path) {
    auto pair = [&](const Json& p, const std::string& at) {
        if (!p.is_array() || p.size() != 2) throw DE(DE::Case::typeMismatch, at, "expected a pair of numbers");
        return std::pair{asNumber(p[0], at + "[0]"), asNumber(p[1], at + "[1]")};
    };
    if (!v.is_array() || v.size() != 2) throw DE(DE::Case::typeMismatch, path, "expected [[x, y], [width, height]]");
    auto [x, y] = pair(v[0], path + "[0]");
    auto [w, h] = pair(v[1], path + "[1]");
    return Rect{x, y, w, h};
}

Json number(double value, const char* key) {
    if (!std::isfinite(value)) throw TurboEncodingError(std::string("non-finite number for \"") + key + "\"");
    return Json(value);
}
Json timeValue(double secondsSince1970, const char* key) { return number(secondsSince1970 - kReferenceDateOffset, key); }
Json uuidValue(const Uuid& id) { return Json(id.uppercaseString()); }
Json uuidList(const std::vector<Uuid>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(uuidValue(id));
    return out;
}
Json rectValue(const Rect& r, const char* key) {
    return Json::array({Json::array({number(r.x, key), number(r.y, key)}),
                        Json::array({number(r.width, key), number(r.height, key)})});
}

std::vector<Uuid> uuidArray(const Json& v, const std::string& path) { return asArray(v, path, asUuid); }

// Internal decoders carry the path of the value they read.
TurboLogicalInterval decodeInterval(const Json& json, const std::string& path) {
    Reader r(json, path);
    return {asNumber(r.required("startY"), r.pathOf("startY")), asNumber(r.required("endY"), r.pathOf("endY"))};
}

TurboPixelRect decodePixelRect(const Json& json, const std::string& path) {
    Reader r(json, path);
    return {asInt64(r.required("x"), r.pathOf("x")), asInt64(r.required("y"), r.pathOf("y")),
            asInt64(r.required("width"), r.pathOf("width")), asInt64(r.required("height"), r.pathOf("height"))};
}

TurboCoverageEvidence decodeCoverage(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboCoverageEvidence c;
    c.interval = decodeInterval(r.required("interval"), r.pathOf("interval"));
    c.frameIDs = uuidArray(r.required("frameIDs"), r.pathOf("frameIDs"));
    c.captureTimes = asArray(r.required("captureTimes"), r.pathOf("captureTimes"), asTime);
    c.maximumRegistrationErrorPixels =
        asNumber(r.required("maximumRegistrationErrorPixels"), r.pathOf("maximumRegistrationErrorPixels"));
    c.containsLoadingCandidate = asBool(r.required("containsLoadingCandidate"), r.pathOf("containsLoadingCandidate"));
    return c;
}

TurboCategoryEvidence decodeCategoryEvidence(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboCategoryEvidence e;
    e.id = asUuid(r.required("id"), r.pathOf("id"));
    e.kind = asRaw<TurboCategoryEvidenceKind>(r.required("kind"), r.pathOf("kind"));
    e.batchID = asUuid(r.required("batchID"), r.pathOf("batchID"));
    e.navigationEpoch = asUInt64(r.required("navigationEpoch"), r.pathOf("navigationEpoch"));
    e.frameID = asUuid(r.required("frameID"), r.pathOf("frameID"));
    e.capturedAt = asTime(r.required("capturedAt"), r.pathOf("capturedAt"));
    e.cropRect = decodePixelRect(r.required("cropRect"), r.pathOf("cropRect"));
    e.primary = asString(r.required("primary"), r.pathOf("primary"));
    e.secondary = asString(r.required("secondary"), r.pathOf("secondary"));
    e.selectedIdentity = asString(r.required("selectedIdentity"), r.pathOf("selectedIdentity"));
    if (const Json* y = r.optional("logicalY")) e.logicalY = asNumber(*y, r.pathOf("logicalY"));
    return e;
}

TurboCategoryProofReference decodeProofReference(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboCategoryProofReference ref;
    ref.batchID = asUuid(r.required("batchID"), r.pathOf("batchID"));
    ref.navigationEpoch = asUInt64(r.required("navigationEpoch"), r.pathOf("navigationEpoch"));
    ref.entryEvidenceID = asUuid(r.required("entryEvidenceID"), r.pathOf("entryEvidenceID"));
    ref.applicableDividerEvidenceIDs =
        uuidArray(r.required("applicableDividerEvidenceIDs"), r.pathOf("applicableDividerEvidenceIDs"));
    return ref;
}

TurboCardObservation decodeObservation(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboCardObservation o;
    o.frameID = asUuid(r.required("frameID"), r.pathOf("frameID"));
    o.batchID = asUuid(r.required("batchID"), r.pathOf("batchID"));
    o.logicalRect = asRect(r.required("logicalRect"), r.pathOf("logicalRect"));
    o.sourceCardRect = decodePixelRect(r.required("sourceCardRect"), r.pathOf("sourceCardRect"));
    o.sourceImageRect = decodePixelRect(r.required("sourceImageRect"), r.pathOf("sourceImageRect"));
    o.sourceTextRect = decodePixelRect(r.required("sourceTextRect"), r.pathOf("sourceTextRect"));
    o.isComplete = asBool(r.required("isComplete"), r.pathOf("isComplete"));
    o.imageIsPlaceholder = asBool(r.required("imageIsPlaceholder"), r.pathOf("imageIsPlaceholder"));
    o.structuralHash = asUInt64(r.required("structuralHash"), r.pathOf("structuralHash"));
    return o;
}

TurboTextSourceEvidence decodeTextSource(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboTextSourceEvidence t;
    t.frameID = asUuid(r.required("frameID"), r.pathOf("frameID"));
    t.batchID = asUuid(r.required("batchID"), r.pathOf("batchID"));
    t.capturedAt = asTime(r.required("capturedAt"), r.pathOf("capturedAt"));
    t.cardCropRect = decodePixelRect(r.required("cardCropRect"), r.pathOf("cardCropRect"));
    t.textCropRect = decodePixelRect(r.required("textCropRect"), r.pathOf("textCropRect"));
    t.sharpnessRatio = asNumber(r.required("sharpnessRatio"), r.pathOf("sharpnessRatio"));
    return t;
}

TurboImageEvidence decodeImage(const Json& json, const std::string& path) {
    Reader r(json, path);
    TurboImageEvidence i;
    i.frameID = asUuid(r.required("frameID"), r.pathOf("frameID"));
    i.batchID = asUuid(r.required("batchID"), r.pathOf("batchID"));
    i.cardCropRect = decodePixelRect(r.required("cardCropRect"), r.pathOf("cardCropRect"));
    i.cropRect = decodePixelRect(r.required("cropRect"), r.pathOf("cropRect"));
    i.sharpnessRatio = asNumber(r.required("sharpnessRatio"), r.pathOf("sharpnessRatio"));
    i.isPlaceholder = asBool(r.required("isPlaceholder"), r.pathOf("isPlaceholder"));
    return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Frames, batches and coverage

double TurboLogicalInterval::length() const {
    double d = endY - startY;
    return d >= 0 ? d : 0;
}

Json TurboLogicalInterval::toJson() const {
    return Json{{"startY", number(startY, "startY")}, {"endY", number(endY, "endY")}};
}
TurboLogicalInterval TurboLogicalInterval::fromJson(const Json& json) { return decodeInterval(json, ""); }

Json TurboPixelRect::toJson() const { return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}}; }
TurboPixelRect TurboPixelRect::fromJson(const Json& json) { return decodePixelRect(json, ""); }

namespace {

// The unit in the last place: 2^(e - 1075) for a normal double of biased exponent e, the
// smallest positive double for zero and subnormal values.
double unitInLastPlace(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0) return std::numeric_limits<double>::denorm_min();
    return std::ldexp(1.0, biased - 1075);
}

}  // namespace

bool TurboEvidenceTiming::hasMinimumSeparation(double a, double b) {
    // The tolerance is the rounding of the timestamps as they are held (seconds since 1970),
    // so two captures stored 0.05 s apart count as independent.
    double difference = b - a;
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(difference)) return false;
    double d = std::fabs(difference);
    double t = std::max(unitInLastPlace(a), unitInLastPlace(b));
    double gap = t <= 0.000001 ? d + t : d - t;
    return gap >= minimumSeparationSeconds;
}

bool TurboEvidenceTiming::hasMinimumSpan(const std::vector<double>& times) {
    if (times.empty()) return false;
    for (double t : times)
        if (!std::isfinite(t)) return false;
    auto [earliest, latest] = std::minmax_element(times.begin(), times.end());
    return hasMinimumSeparation(*earliest, *latest);
}

bool TurboCoverageEvidence::isComplete() const {
    if (frameIDs.size() != captureTimes.size()) return false;
    if (std::set<Uuid>(frameIDs.begin(), frameIDs.end()).size() < minimumDistinctFrames) return false;
    if (!TurboEvidenceTiming::hasMinimumSpan(captureTimes)) return false;
    if (!std::isfinite(interval.startY) || !std::isfinite(interval.endY) || interval.startY < 0 ||
        interval.startY > interval.endY)
        return false;
    double error = maximumRegistrationErrorPixels;
    if (!std::isfinite(error) || error < 0 || error > maximumRegistrationErrorBound) return false;
    return !containsLoadingCandidate;
}

Json TurboCoverageEvidence::toJson() const {
    Json times = Json::array();
    for (double t : captureTimes) times.push_back(timeValue(t, "captureTimes"));
    return Json{{"interval", interval.toJson()},
                {"frameIDs", uuidList(frameIDs)},
                {"captureTimes", std::move(times)},
                {"maximumRegistrationErrorPixels",
                 number(maximumRegistrationErrorPixels, "maximumRegistrationErrorPixels")},
                {"containsLoadingCandidate", containsLoadingCandidate}};
}
TurboCoverageEvidence TurboCoverageEvidence::fromJson(const Json& json) { return decodeCoverage(json, ""); }

Json TurboFramePlacement::toJson() const {
    Json out{{"frameID", uuidValue(frameID)},
             {"batchID", uuidValue(batchID)},
             {"originY", number(originY, "originY")},
             {"height", number(height, "height")}};
    if (registrationOffset) out["registrationOffset"] = number(*registrationOffset, "registrationOffset");
    if (registrationErrorPixels)
        out["registrationErrorPixels"] = number(*registrationErrorPixels, "registrationErrorPixels");
    return out;
}

TurboFramePlacement TurboFramePlacement::fromJson(const Json& json) {
    Reader r(json, "");
    TurboFramePlacement p;
    p.frameID = asUuid(r.required("frameID"), "frameID");
    p.batchID = asUuid(r.required("batchID"), "batchID");
    p.originY = asNumber(r.required("originY"), "originY");
    p.height = asNumber(r.required("height"), "height");
    if (const Json* v = r.optional("registrationOffset")) p.registrationOffset = asNumber(*v, "registrationOffset");
    if (const Json* v = r.optional("registrationErrorPixels"))
        p.registrationErrorPixels = asNumber(*v, "registrationErrorPixels");
    return p;
}

// ---------------------------------------------------------------------------------------
// Category evidence

Json TurboCategoryEvidence::toJson() const {
    Json out{{"id", uuidValue(id)},
             {"kind", rawValue(kind)},
             {"batchID", uuidValue(batchID)},
             {"navigationEpoch", navigationEpoch},
             {"frameID", uuidValue(frameID)},
             {"capturedAt", timeValue(capturedAt, "capturedAt")},
             {"cropRect", cropRect.toJson()},
             {"primary", primary},
             {"secondary", secondary},
             {"selectedIdentity", selectedIdentity}};
    if (logicalY) out["logicalY"] = number(*logicalY, "logicalY");
    return out;
}
TurboCategoryEvidence TurboCategoryEvidence::fromJson(const Json& json) { return decodeCategoryEvidence(json, ""); }

std::vector<TurboCategoryEvidence> TurboCategoryProof::inProofOrder(std::vector<TurboCategoryEvidence> evidence) {
    // Upper-case UUID text orders like the identifier's bytes, so the bytes stand in for it.
    std::stable_sort(evidence.begin(), evidence.end(), [](const auto& a, const auto& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        double ay = a.logicalY.value_or(0), by = b.logicalY.value_or(0);
        if (ay != by) return ay < by;
        if (a.capturedAt != b.capturedAt) return a.capturedAt < b.capturedAt;
        return a.id < b.id;
    });
    return evidence;
}

namespace {

// The same boundary seen twice: one position, one category, one batch and epoch.
bool sameBoundary(const TurboCategoryEvidence& a, const TurboCategoryEvidence& b) {
    return a.logicalY == b.logicalY && a.batchID == b.batchID && a.navigationEpoch == b.navigationEpoch &&
           a.primary == b.primary && a.secondary == b.secondary && a.selectedIdentity == b.selectedIdentity;
}

}  // namespace

bool TurboCategoryProof::holds(TurboCategoryEvidenceKind kind) const {
    return std::any_of(evidence.begin(), evidence.end(), [&](const auto& e) { return e.kind == kind; });
}

std::optional<std::vector<TurboCategoryEvidence>> TurboCategoryProof::distinctDividers() const {
    std::vector<TurboCategoryEvidence> dividers;
    for (const auto& item : evidence) {
        if (item.kind != TurboCategoryEvidenceKind::divider) continue;
        if (!item.logicalY || !std::isfinite(*item.logicalY)) return std::nullopt;
        dividers.push_back(item);
    }
    std::stable_sort(dividers.begin(), dividers.end(), [](const auto& a, const auto& b) {
        if (*a.logicalY != *b.logicalY) return *a.logicalY < *b.logicalY;
        return a.id < b.id;
    });
    std::vector<TurboCategoryEvidence> distinct;
    for (auto& divider : dividers) {
        if (!distinct.empty() && *distinct.back().logicalY == *divider.logicalY) {
            if (!sameBoundary(distinct.back(), divider)) return std::nullopt;
            continue;
        }
        distinct.push_back(std::move(divider));
    }
    return distinct;
}

std::optional<std::vector<Uuid>> TurboCategoryProof::applicableDividerEvidenceIDs(double cardMiddleY) const {
    auto dividers = distinctDividers();
    if (!dividers) return std::nullopt;
    std::vector<Uuid> applicable;
    for (const auto& divider : *dividers)
        if (*divider.logicalY <= cardMiddleY) applicable = {divider.id};
    return applicable;
}

Json TurboCategoryProof::toJson() const {
    Json items = Json::array();
    for (const auto& item : evidence) items.push_back(item.toJson());
    return Json{{"batchID", uuidValue(batchID)}, {"navigationEpoch", navigationEpoch}, {"evidence", std::move(items)}};
}

TurboCategoryProof TurboCategoryProof::fromJson(const Json& json) {
    Reader r(json, "");
    TurboCategoryProof proof;
    proof.batchID = asUuid(r.required("batchID"), "batchID");
    proof.navigationEpoch = asUInt64(r.required("navigationEpoch"), "navigationEpoch");
    proof.evidence = asArray(r.required("evidence"), "evidence", decodeCategoryEvidence);
    return proof;
}

Json TurboCategoryProofReference::toJson() const {
    return Json{{"batchID", uuidValue(batchID)},
                {"navigationEpoch", navigationEpoch},
                {"entryEvidenceID", uuidValue(entryEvidenceID)},
                {"applicableDividerEvidenceIDs", uuidList(applicableDividerEvidenceIDs)}};
}
TurboCategoryProofReference TurboCategoryProofReference::fromJson(const Json& json) {
    return decodeProofReference(json, "");
}

Json TurboCoverageGap::toJson() const {
    return Json{{"id", uuidValue(id)},
                {"batchID", uuidValue(batchID)},
                {"interval", interval.toJson()},
                {"observedFrameIDs", uuidList(observedFrameIDs)}};
}

TurboCoverageGap TurboCoverageGap::fromJson(const Json& json) {
    Reader r(json, "");
    TurboCoverageGap gap;
    gap.id = asUuid(r.required("id"), "id");
    gap.batchID = asUuid(r.required("batchID"), "batchID");
    gap.interval = decodeInterval(r.required("interval"), "interval");
    gap.observedFrameIDs = uuidArray(r.required("observedFrameIDs"), "observedFrameIDs");
    return gap;
}

// ---------------------------------------------------------------------------------------
// Card records

Json TurboCardObservation::toJson() const {
    return Json{{"frameID", uuidValue(frameID)},
                {"batchID", uuidValue(batchID)},
                {"logicalRect", rectValue(logicalRect, "logicalRect")},
                {"sourceCardRect", sourceCardRect.toJson()},
                {"sourceImageRect", sourceImageRect.toJson()},
                {"sourceTextRect", sourceTextRect.toJson()},
                {"isComplete", isComplete},
                {"imageIsPlaceholder", imageIsPlaceholder},
                {"structuralHash", structuralHash}};
}
TurboCardObservation TurboCardObservation::fromJson(const Json& json) { return decodeObservation(json, ""); }

Json TurboCardRescanRequirement::toJson() const {
    return Json{{"batchID", uuidValue(batchID)},
                {"interval", interval.toJson()},
                {"observedFrameIDs", uuidList(observedFrameIDs)},
                {"structuralHash", structuralHash}};
}

TurboCardRescanRequirement TurboCardRescanRequirement::fromJson(const Json& json) {
    Reader r(json, "");
    TurboCardRescanRequirement req;
    req.batchID = asUuid(r.required("batchID"), "batchID");
    req.interval = decodeInterval(r.required("interval"), "interval");
    req.observedFrameIDs = uuidArray(r.required("observedFrameIDs"), "observedFrameIDs");
    req.structuralHash = asUInt64(r.required("structuralHash"), "structuralHash");
    return req;
}

Json TurboTextSourceEvidence::toJson() const {
    return Json{{"frameID", uuidValue(frameID)},
                {"batchID", uuidValue(batchID)},
                {"capturedAt", timeValue(capturedAt, "capturedAt")},
                {"cardCropRect", cardCropRect.toJson()},
                {"textCropRect", textCropRect.toJson()},
                {"sharpnessRatio", number(sharpnessRatio, "sharpnessRatio")}};
}
TurboTextSourceEvidence TurboTextSourceEvidence::fromJson(const Json& json) { return decodeTextSource(json, ""); }

Json TurboImageEvidence::toJson() const {
    return Json{{"frameID", uuidValue(frameID)},
                {"batchID", uuidValue(batchID)},
                {"cardCropRect", cardCropRect.toJson()},
                {"cropRect", cropRect.toJson()},
                {"sharpnessRatio", number(sharpnessRatio, "sharpnessRatio")},
                {"isPlaceholder", isPlaceholder}};
}
TurboImageEvidence TurboImageEvidence::fromJson(const Json& json) { return decodeImage(json, ""); }

Json TurboCardEvidence::toJson() const {
    Json sources = Json::array();
    for (const auto& source : textSources) sources.push_back(source.toJson());
    Json out{{"id", uuidValue(id)},
             {"batchID", uuidValue(batchID)},
             {"logicalRect", rectValue(logicalRect, "logicalRect")},
             {"isCompleteCard", isCompleteCard},
             {"textSources", std::move(sources)},
             {"categoryProofReference", categoryProofReference.toJson()},
             {"coverage", coverage.toJson()}};
    if (image) out["image"] = image->toJson();
    return out;
}

TurboCardEvidence TurboCardEvidence::fromJson(const Json& json) {
    Reader r(json, "");
    TurboCardEvidence e;
    e.id = asUuid(r.required("id"), "id");
    e.batchID = asUuid(r.required("batchID"), "batchID");
    e.logicalRect = asRect(r.required("logicalRect"), "logicalRect");
    e.isCompleteCard = asBool(r.required("isCompleteCard"), "isCompleteCard");
    e.textSources = asArray(r.required("textSources"), "textSources", decodeTextSource);
    if (const Json* image = r.optional("image")) e.image = decodeImage(*image, "image");
    e.categoryProofReference = decodeProofReference(r.required("categoryProofReference"), "categoryProofReference");
    e.coverage = decodeCoverage(r.required("coverage"), "coverage");
    return e;
}

// ---------------------------------------------------------------------------------------
// Rescans and progress

TurboRescanTask::TurboRescanTask(Uuid id, Uuid runID, Uuid batchID, TurboLogicalInterval interval,
                                 TurboRescanReason reason, std::vector<uint64_t> expectedAnchorHashes,
                                 std::optional<uint64_t> structuralHash, std::vector<Uuid> observedFrameIDs,
                                 int64_t minimumCompleteFrames, double createdAt)
    : id(id),
      runID(runID),
      batchID(batchID),
      interval(interval),
      reason(reason),
      expectedAnchorHashes(std::move(expectedAnchorHashes)),
      structuralHash(structuralHash),
      observedFrameIDs(std::move(observedFrameIDs)),
      minimumCompleteFrames(minimumCompleteFrames),
      createdAt(createdAt) {
    if (reason == TurboRescanReason::incompleteCardEvidence && minimumCompleteFrames != incompleteCardFrames)
        throw std::invalid_argument("incomplete-card rescans require exactly three complete frames");
}

Json TurboRescanTask::toJson() const {
    Json hashes = Json::array();
    for (uint64_t h : expectedAnchorHashes) hashes.push_back(h);
    Json out{{"id", uuidValue(id)},
             {"runID", uuidValue(runID)},
             {"batchID", uuidValue(batchID)},
             {"interval", interval.toJson()},
             {"reason", rawValue(reason)},
             {"expectedAnchorHashes", std::move(hashes)},
             {"observedFrameIDs", uuidList(observedFrameIDs)},
             {"minimumCompleteFrames", minimumCompleteFrames},
             {"createdAt", timeValue(createdAt, "createdAt")}};
    if (structuralHash) out["structuralHash"] = *structuralHash;
    return out;
}

TurboRescanTask TurboRescanTask::fromJson(const Json& json) {
    Reader r(json, "");
    TurboRescanTask task;
    task.id = asUuid(r.required("id"), "id");
    task.runID = asUuid(r.required("runID"), "runID");
    task.batchID = asUuid(r.required("batchID"), "batchID");
    task.interval = decodeInterval(r.required("interval"), "interval");
    task.reason = asRaw<TurboRescanReason>(r.required("reason"), "reason");
    task.expectedAnchorHashes = asArray(r.required("expectedAnchorHashes"), "expectedAnchorHashes", asUInt64);
    if (const Json* v = r.optional("structuralHash")) task.structuralHash = asUInt64(*v, "structuralHash");
    if (const Json* v = r.optional("observedFrameIDs")) task.observedFrameIDs = uuidArray(*v, "observedFrameIDs");
    if (const Json* v = r.optional("minimumCompleteFrames"))
        task.minimumCompleteFrames = asInt64(*v, "minimumCompleteFrames");
    task.createdAt = asTime(r.required("createdAt"), "createdAt");
    if (task.reason == TurboRescanReason::incompleteCardEvidence &&
        task.minimumCompleteFrames != incompleteCardFrames)
        throw DE(DE::Case::dataCorrupted, "minimumCompleteFrames",
                 "Incomplete-card rescans require exactly three complete frames");
    return task;
}

TurboRescanPlan::TurboRescanPlan(Uuid taskID, std::optional<std::vector<Uuid>> taskIDs, CategoryPath category,
                                 TurboLogicalInterval logicalInterval, std::vector<uint64_t> expectedAnchorHashes,
                                 int64_t minimumStationaryFrames)
    : taskID(taskID),
      category(std::move(category)),
      logicalInterval(logicalInterval),
      expectedAnchorHashes(std::move(expectedAnchorHashes)),
      minimumStationaryFrames(minimumStationaryFrames) {
    if (!taskIDs) {
        this->taskIDs = {taskID};
        return;
    }
    std::set<Uuid> seen;
    for (const auto& id : *taskIDs)
        if (seen.insert(id).second) this->taskIDs.push_back(id);
}

namespace {

double clampFraction(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return value > 1 ? 1 : value;
}

int64_t clampCount(int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

TurboProgressSnapshot::TurboProgressSnapshot(TurboStage stage, double scanFraction, double recognitionFraction,
                                             int64_t qualifiedFrameCount, int64_t confirmedProductCount,
                                             int64_t coverageGapCount, int64_t pendingRescanCount,
                                             uint64_t temporaryDiskBytes, int64_t discoveredProductCount,
                                             int64_t pendingProductCount, int64_t pendingFrameCount)
    : stage(stage),
      scanFraction(clampFraction(scanFraction)),
      recognitionFraction(clampFraction(recognitionFraction)),
      qualifiedFrameCount(clampCount(qualifiedFrameCount)),
      confirmedProductCount(clampCount(confirmedProductCount)),
      coverageGapCount(clampCount(coverageGapCount)),
      pendingRescanCount(clampCount(pendingRescanCount)),
      temporaryDiskBytes(temporaryDiskBytes),
      discoveredProductCount(clampCount(discoveredProductCount)),
      pendingProductCount(clampCount(pendingProductCount)),
      pendingFrameCount(clampCount(pendingFrameCount)) {}

std::string TurboProgressSnapshot::scanPercentText() const { return scanFraction >= 1 ? "100%" : "采集中"; }

std::string TurboProgressSnapshot::recognitionPercentText() const {
    // std::round rounds halves away from zero.
    return std::to_string(static_cast<int64_t>(std::round(recognitionFraction * 100))) + "%";
}

// ---------------------------------------------------------------------------------------
// Capture sequence

TurboCaptureSequence::TurboCaptureSequence(std::optional<int64_t> largestStoredSequence)
    : last_(largestStoredSequence && *largestStoredSequence >= 0 ? *largestStoredSequence : -1) {}

int64_t TurboCaptureSequence::next() {
    int64_t last = last_.load();
    do {
        if (last == std::numeric_limits<int64_t>::max()) throw std::overflow_error("capture sequence exhausted");
    } while (!last_.compare_exchange_weak(last, last + 1));
    return last + 1;
}

// ---------------------------------------------------------------------------------------
// Port defaults

TurboCardIngestResult TurboCardEvidenceAssembling::sealIncompleteCardEvidence(const TurboRescanTask& task,
                                                                              const std::vector<Uuid>&,
                                                                              const Uuid&) {
    throw TurboEvidenceError(TurboEvidenceError::Case::incompleteCard, task.id);
}

std::unordered_set<Uuid> TurboCardEvidenceAssembling::unresolvedFrameIDs(const Uuid&) { return {}; }

void TurboCardEvidenceAssembling::finishBatch(const Uuid&) {}

void TurboCardEvidenceAssembling::restoreStoredCards(const Uuid&, const std::vector<Rect>&) {}

}  // namespace zintaro

size_t std::hash<zintaro::TurboPixelRect>::operator()(const zintaro::TurboPixelRect& rect) const noexcept {
    size_t seed = 0;
    for (int64_t v : {rect.x, rect.y, rect.width, rect.height})
        seed ^= std::hash<int64_t>{}(v) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
}

size_t std::hash<zintaro::TurboOCRCacheKey>::operator()(const zintaro::TurboOCRCacheKey& key) const noexcept {
    size_t seed = std::hash<zintaro::Uuid>{}(key.frameID);
    seed ^= std::hash<zintaro::TurboPixelRect>{}(key.pixelRect) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    seed ^= std::hash<int>{}(static_cast<int>(key.recognitionLevel)) + 0x9E3779B97F4A7C15ull + (seed << 6) +
            (seed >> 2);
    return seed;
}
