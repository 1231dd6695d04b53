#pragma once
// A category walk over a FakeStore, started as run preparation leaves the phone, and the calls
// the walk tests make of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeStore.hpp"

namespace zintaro::testing {

struct Walk {
    FakeStore store;
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>(mirroringWindow(), poster);
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    std::unique_ptr<HierarchicalCategoryTraversalController> traversal;
    std::vector<std::string> leftOut;  // what the walk reported seen and not collected

    // Starts at `primary` with `chip` shown selected, as run preparation leaves the phone.
    Walk(FakeStore s, const std::string& primary, std::optional<std::string> chip,
         PrimaryCategoryFilterPolicy policy = PrimaryCategoryFilterPolicy::defaultPolicy(), size_t chipOffset = 0)
        : store(std::move(s)) {
        store.attach(*poster);
        store.show(primary, chip);
        store.chipOffset = chipOffset;
        CategoryTarget current{CategoryTraversalPolicy::normalized(primary), primary, {60, 40}};
        auto rail = store.primaryRail();
        for (const auto& t : rail.targets)
            if (t.label == primary) current = t;
        traversal = std::make_unique<HierarchicalCategoryTraversalController>(
            rail, current, store.secondaryReading(), policy, navigation, [this] { return store.primaryRail(); },
            [this] { return store.secondaryReading(); }, store.confirmation(),
            HierarchicalCategoryTraversalController::RefreshSecondaryAnalysis{},
            [this](const std::string& label) { leftOut.push_back(label); });
        store.primaryReadings = store.secondaryReadings = 0;
    }

    NavigationPermit permit() { return authorization->makePermit(); }
    std::string advance(const std::string& after) { return name([&] { return traversal->advance(after, kPID, permit()); }); }
    std::string skip(const std::string& after) { return name([&] { return traversal->skip(after, kPID, permit()); }); }
    std::string recover(const std::string& label) {
        try {
            return traversal->recoverConfirmedCategory({CategoryTraversalPolicy::normalized(label), label}, kPID, permit()).label;
        } catch (const NavigationControllerError& e) {
            return std::string(e.caseName());
        }
    }
    int scrolls(PostedEvent::Kind kind) const {
        int n = 0;
        for (const auto& e : poster->posted()) n += e.kind == kind;
        return n;
    }

    // Advances after each collected leaf until the walk stops; answers every result.
    std::vector<std::string> walkFrom(std::string after) {
        std::vector<std::string> results;
        for (int i = 0; i < 50; ++i) {
            results.push_back(advance(after));
            if (results.back() == "complete" || results.back() == "paused" || results.back().find("automation") == 0)
                break;
            after = results.back();
        }
        return results;
    }

private:
    template <class F>
    static std::string name(F&& f) {
        try {
            auto r = f();
            if (r.kind == CategoryAdvance::Kind::selected) return r.target.label;
            return r.kind == CategoryAdvance::Kind::complete ? "complete" : "paused";
        } catch (const NavigationControllerError& e) {
            return std::string(e.caseName());
        }
    }
};

using Primaries = std::vector<FakeStore::Primary>;
using Strings = std::vector<std::string>;

}  // namespace zintaro::testing
