#pragma once
// The operator's three settings and the small stores that keep them in the user defaults.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/ScrollTimingPolicy.hpp"
#include "support/UserDefaults.hpp"

namespace zintaro {

struct PrimaryCategoryFilterPolicy {
    bool skipRecommended = true;
    bool skipShenjia = true;
    bool skipActivity = true;
    bool skipPresale = true;

    static PrimaryCategoryFilterPolicy defaultPolicy() { return {}; }
    bool shouldSkipPrimary(std::string_view label) const;
    static bool bypassesSecondaryPreflight(std::string_view label);
    static std::string normalize(std::string_view label);
    bool operator==(const PrimaryCategoryFilterPolicy&) const = default;
};

enum class CollectionInteractionMode { automatic, manual };
std::string_view textForm(CollectionInteractionMode mode);
std::string_view displayName(CollectionInteractionMode mode);
std::optional<CollectionInteractionMode> interactionModeFromText(std::string_view text);

enum class CollectionSpeed { turbo, high, normal };
std::string_view textForm(CollectionSpeed speed);
std::optional<CollectionSpeed> collectionSpeedFromText(std::string_view text);
ScrollTimingPolicy timingPolicy(CollectionSpeed speed);
bool usesDeferredVisualPipeline(CollectionSpeed speed);

class PrimaryCategoryFilterStore {
public:
    explicit PrimaryCategoryFilterStore(std::shared_ptr<UserDefaults> defaults,
                                        std::string storageKey = "ZintaroCollector.primaryCategoryFilterPolicy");
    PrimaryCategoryFilterPolicy load() const;
    void save(const PrimaryCategoryFilterPolicy& policy) const;
    const std::string& storageKey() const { return storageKey_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string storageKey_;
};

class CollectionInteractionModeStore {
public:
    static constexpr const char* storageKey = "ZintaroCollector.collectionInteractionMode";
    explicit CollectionInteractionModeStore(std::shared_ptr<UserDefaults> defaults);
    CollectionInteractionMode load() const;
    void save(CollectionInteractionMode mode) const;

private:
    std::shared_ptr<UserDefaults> defaults_;
};

class CollectionSpeedStore {
public:
    static constexpr const char* storageKey = "ZintaroCollector.collectionSpeed";
    explicit CollectionSpeedStore(std::shared_ptr<UserDefaults> defaults);
    CollectionSpeed load() const;
    void save(CollectionSpeed speed) const;

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace zintaro
