#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

TurboRepositoryError::TurboRepositoryError(Case kind, std::string label, std::string field, std::string value,
                                           std::optional<Uuid> id, std::optional<Uuid> actual, int64_t storedValue)
    : kind_(kind),
      label_(std::move(label)),
      field_(std::move(field)),
      value_(std::move(value)),
      id_(id),
      actual_(actual),
      storedValue_(storedValue) {
    detail_ = std::string("TurboRepositoryError.") + caseName(kind_);
    auto add = [this](const std::string& text) {
        if (!text.empty()) detail_ += " " + text;
    };
    add(label_);
    add(field_);
    add(value_);
    if (id_) add(id_->uppercaseString());
    if (actual_) add(actual_->uppercaseString());
    if (kind_ == Case::invalidStoredBoolean) add(std::to_string(storedValue_));
}

TurboRepositoryError TurboRepositoryError::invalidUUID(std::string column, std::string value) {
    return {Case::invalidUUID, std::move(column), {}, std::move(value)};
}

TurboRepositoryError TurboRepositoryError::invalidRawValue(std::string type, std::string value) {
    return {Case::invalidRawValue, std::move(type), {}, std::move(value)};
}

TurboRepositoryError TurboRepositoryError::invalidEvidence(std::string type) {
    return {Case::invalidEvidence, std::move(type)};
}

TurboRepositoryError TurboRepositoryError::invalidEvidence(std::string type, const std::string& detail) {
    TurboRepositoryError error{Case::invalidEvidence, std::move(type)};
    if (!detail.empty()) error.detail_ += " (" + detail + ")";
    return error;
}

TurboRepositoryError TurboRepositoryError::invalidTransition(std::string type, Uuid id) {
    return {Case::invalidTransition, std::move(type), {}, {}, id};
}

TurboRepositoryError TurboRepositoryError::invalidRelativePath(std::string path) {
    return {Case::invalidRelativePath, {}, {}, std::move(path)};
}

TurboRepositoryError TurboRepositoryError::missingRecord(std::string type, Uuid id) {
    return {Case::missingRecord, std::move(type), {}, {}, id};
}

TurboRepositoryError TurboRepositoryError::relationshipMismatch(std::string type, std::string field, Uuid expected,
                                                                Uuid actual) {
    return {Case::relationshipMismatch, std::move(type), std::move(field), {}, expected, actual};
}

TurboRepositoryError TurboRepositoryError::invalidStoredBoolean(std::string column, int64_t value) {
    return {Case::invalidStoredBoolean, std::move(column), {}, {}, std::nullopt, std::nullopt, value};
}

TurboRepositoryError TurboRepositoryError::evidenceMismatch(std::string type, std::string field) {
    return {Case::evidenceMismatch, std::move(type), std::move(field)};
}

TurboRepositoryError TurboRepositoryError::migrationIntegrityViolation(std::string type) {
    return {Case::migrationIntegrityViolation, std::move(type)};
}

TurboRepositoryError TurboRepositoryError::invalidRecord(std::string type) {
    return {Case::invalidRecord, std::move(type)};
}

TurboRepositoryError TurboRepositoryError::leaseMismatch() { return {Case::leaseMismatch, {}}; }

const char* TurboRepositoryError::description(Case kind) {
    switch (kind) {
        case Case::invalidRelativePath: return "临时画面文件的路径无效";
        case Case::missingRecord: return "极速采集的存储记录缺失";
        case Case::invalidTransition: return "极速采集的存储记录不允许这一步操作";
        case Case::relationshipMismatch: return "极速采集的存储记录彼此不一致";
        case Case::migrationIntegrityViolation: return "极速采集的存储结构校验失败";
        case Case::leaseMismatch: return "极速采集的处理租约已失效";
        case Case::invalidUUID:
        case Case::invalidRawValue:
        case Case::invalidEvidence:
        case Case::invalidStoredBoolean:
        case Case::evidenceMismatch:
        case Case::invalidRecord: return "极速采集的存储记录无效或已损坏";
    }
    return "极速采集的存储记录无效";
}

const char* TurboRepositoryError::caseName(Case kind) {
    switch (kind) {
        case Case::invalidUUID: return "invalidUUID";
        case Case::invalidRawValue: return "invalidRawValue";
        case Case::invalidEvidence: return "invalidEvidence";
        case Case::invalidTransition: return "invalidTransition";
        case Case::invalidRelativePath: return "invalidRelativePath";
        case Case::missingRecord: return "missingRecord";
        case Case::relationshipMismatch: return "relationshipMismatch";
        case Case::invalidStoredBoolean: return "invalidStoredBoolean";
        case Case::evidenceMismatch: return "evidenceMismatch";
        case Case::migrationIntegrityViolation: return "migrationIntegrityViolation";
        case Case::invalidRecord: return "invalidRecord";
        case Case::leaseMismatch: return "leaseMismatch";
    }
    return "unknown";
}

const char* rawValue(TurboPersistedCardState value) {
    switch (value) {
        case TurboPersistedCardState::discovered: return "discovered";
        case TurboPersistedCardState::processing: return "processing";
        case TurboPersistedCardState::needsHuman: return "needsHuman";
        case TurboPersistedCardState::committed: return "committed";
    }
    return "";
}

template <>
std::optional<TurboPersistedCardState> fromRawValue<TurboPersistedCardState>(std::string_view text) {
    for (auto state : {TurboPersistedCardState::discovered, TurboPersistedCardState::processing,
                       TurboPersistedCardState::needsHuman, TurboPersistedCardState::committed}) {
        if (text == rawValue(state)) return state;
    }
    return std::nullopt;
}

const char* rawValue(TurboPersistedFrameFinalizationStage value) {
    switch (value) {
        case TurboPersistedFrameFinalizationStage::frameCompleted: return "frame_completed";
        case TurboPersistedFrameFinalizationStage::watermarkSaved: return "watermark_saved";
    }
    return "";
}

template <>
std::optional<TurboPersistedFrameFinalizationStage> fromRawValue<TurboPersistedFrameFinalizationStage>(
    std::string_view text) {
    if (text == "frame_completed") return TurboPersistedFrameFinalizationStage::frameCompleted;
    if (text == "watermark_saved") return TurboPersistedFrameFinalizationStage::watermarkSaved;
    return std::nullopt;
}

}  // namespace zintaro
