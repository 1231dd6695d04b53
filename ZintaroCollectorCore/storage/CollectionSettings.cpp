#include "storage/CollectionSettings.hpp"

#include "support/Text.hpp"

namespace zintaro {

std::string PrimaryCategoryFilterPolicy::normalize(std::string_view label) {
    return text::lowercased(text::replaceAll(label, "\\s+", ""));
}

bool PrimaryCategoryFilterPolicy::shouldSkipPrimary(std::string_view label) const {
    const std::string n = normalize(label);
    if (n.empty()) return false;
    if (skipRecommended && n == "推荐") return true;
    if (skipShenjia && n.find("神价") != std::string::npos) return true;
    if (skipActivity && n.find("活动") != std::string::npos) return true;
    if (skipPresale && n.find("预售") != std::string::npos) return true;
    return false;
}

bool PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(std::string_view label) {
    const std::string n = normalize(label);
    return n == "推荐" || n.find("神价") != std::string::npos || n.find("活动") != std::string::npos ||
           n.find("预售") != std::string::npos;
}

std::string_view textForm(CollectionInteractionMode mode) {
    return mode == CollectionInteractionMode::manual ? "manual" : "automatic";
}

std::string_view displayName(CollectionInteractionMode mode) {
    return mode == CollectionInteractionMode::manual ? "人工确认模式" : "全自动模式";
}

std::optional<CollectionInteractionMode> interactionModeFromText(std::string_view text) {
    if (text == "automatic") return CollectionInteractionMode::automatic;
    if (text == "manual") return CollectionInteractionMode::manual;
    return std::nullopt;
}

std::string_view textForm(CollectionSpeed speed) {
    switch (speed) {
        case CollectionSpeed::turbo: return "turbo";
        case CollectionSpeed::high: return "high";
        case CollectionSpeed::normal: return "normal";
    }
    return "normal";
}

std::optional<CollectionSpeed> collectionSpeedFromText(std::string_view text) {
    if (text == "turbo") return CollectionSpeed::turbo;
    if (text == "high") return CollectionSpeed::high;
    if (text == "normal") return CollectionSpeed::normal;
    return std::nullopt;
}

ScrollTimingPolicy timingPolicy(CollectionSpeed speed) {
    switch (speed) {
        case CollectionSpeed::turbo: return ScrollTimingPolicy::immediate();
        case CollectionSpeed::high: return {500, 700};
        case CollectionSpeed::normal: return ScrollTimingPolicy::production();
    }
    return ScrollTimingPolicy::production();
}

bool usesDeferredVisualPipeline(CollectionSpeed speed) { return speed == CollectionSpeed::turbo; }

PrimaryCategoryFilterStore::PrimaryCategoryFilterStore(std::shared_ptr<UserDefaults> defaults, std::string storageKey)
    : defaults_(std::move(defaults)), storageKey_(std::move(storageKey)) {}

PrimaryCategoryFilterPolicy PrimaryCategoryFilterStore::load() const {
    auto stored = defaults_->value(storageKey_);
    if (!stored || !stored->is_object()) return PrimaryCategoryFilterPolicy::defaultPolicy();
    bool values[4];
    const char* keys[4] = {"skipRecommended", "skipShenjia", "skipActivity", "skipPresale"};
    for (int i = 0; i < 4; ++i) {
        auto it = stored->find(keys[i]);
        if (it == stored->end() || !it->is_boolean()) return PrimaryCategoryFilterPolicy::defaultPolicy();
        values[i] = it->get<bool>();
    }
    return {values[0], values[1], values[2], values[3]};
}

void PrimaryCategoryFilterStore::save(const PrimaryCategoryFilterPolicy& p) const {
    defaults_->set(storageKey_, Json{{"skipRecommended", p.skipRecommended},
                                     {"skipShenjia", p.skipShenjia},
                                     {"skipActivity", p.skipActivity},
                                     {"skipPresale", p.skipPresale}});
    defaults_->synchronize();
}

CollectionInteractionModeStore::CollectionInteractionModeStore(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

CollectionInteractionMode CollectionInteractionModeStore::load() const {
    auto stored = defaults_->string(storageKey);
    return stored && *stored == "manual" ? CollectionInteractionMode::manual : CollectionInteractionMode::automatic;
}

void CollectionInteractionModeStore::save(CollectionInteractionMode mode) const {
    defaults_->set(storageKey, std::string(textForm(mode)));
    defaults_->synchronize();
}

CollectionSpeedStore::CollectionSpeedStore(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

CollectionSpeed CollectionSpeedStore::load() const {
    auto stored = defaults_->string(storageKey);
    if (!stored) return CollectionSpeed::normal;
    if (*stored == "low") {
        defaults_->set(storageKey, "normal");
        return CollectionSpeed::normal;
    }
    return collectionSpeedFromText(*stored).value_or(CollectionSpeed::normal);
}

void CollectionSpeedStore::save(CollectionSpeed speed) const {
    defaults_->set(storageKey, std::string(textForm(speed)));
    defaults_->synchronize();
}

}  // namespace zintaro
