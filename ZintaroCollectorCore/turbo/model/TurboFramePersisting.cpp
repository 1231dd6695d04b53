#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

TurboRepositoryError::TurboRepositoryError(Case kind) : kind_(kind) {}

void TurboRepositoryError::describe() {
    description_ = std::string("TurboRepositoryError.") + caseName(kind_);
    auto add = [this](const std::string& text) {
        if (!text.empty()) description_ += " " + text;
    };
    add(label_);
    add(field_);
    add(value_);
    if (id_) add(id_->uppercaseString());
    if (actual_) add(actual_->uppercaseString());
    if (kind_ == Case::invalidStoredBoolean) add(std::to_string(storedValue_));
}

TurboRepositoryError TurboRepositoryError::invalidUUID(std::string column, std::string value) {
    TurboRepositoryError e(Case::invalidUUID);
    e.label_ = std::move(column);
    e.value_ = std::move(value);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidRawValue(std::string type, std::string value) {
    TurboRepositoryError e(Case::invalidRawValue);
    e.label_ = std::move(type);
    e.value_ = std::move(value);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidEvidence(std::string type) {
    TurboRepositoryError e(Case::invalidEvidence);
    e.label_ = std::move(type);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidTransition(std::string type, Uuid id) {
    TurboRepositoryError e(Case::invalidTransition);
    e.label_ = std::move(type);
    e.id_ = id;
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidRelativePath(std::string path) {
    TurboRepositoryError e(Case::invalidRelativePath);
    e.value_ = std::move(path);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::missingRecord(std::string type, Uuid id) {
    TurboRepositoryError e(Case::missingRecord);
    e.label_ = std::move(type);
    e.id_ = id;
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::relationshipMismatch(std::string type, std::string field, Uuid expected,
                                                                Uuid actual) {
    TurboRepositoryError e(Case::relationshipMismatch);
    e.label_ = std::move(type);
    e.field_ = std::move(field);
    e.id_ = expected;
    e.actual_ = actual;
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidStoredBoolean(std::string column, int64_t value) {
    TurboRepositoryError e(Case::invalidStoredBoolean);
    e.label_ = std::move(column);
    e.storedValue_ = value;
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::evidenceMismatch(std::string type, std::string field) {
    TurboRepositoryError e(Case::evidenceMismatch);
    e.label_ = std::move(type);
    e.field_ = std::move(field);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::migrationIntegrityViolation(std::string type) {
    TurboRepositoryError e(Case::migrationIntegrityViolation);
    e.label_ = std::move(type);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::invalidRecord(std::string type) {
    TurboRepositoryError e(Case::invalidRecord);
    e.label_ = std::move(type);
    e.describe();
    return e;
}

TurboRepositoryError TurboRepositoryError::leaseMismatch() {
    TurboRepositoryError e(Case::leaseMismatch);
    e.describe();
    return e;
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
