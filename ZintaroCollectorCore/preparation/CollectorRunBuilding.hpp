#pragma once
// What building or resuming a run yields, and the run-builder ports the view model holds.
// The view model holds the builder as CollectorRunBuilding and tests with dynamic_cast
// whether the same object offers the other forms.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/CollectionPipelineRunning.hpp"
#include "pipeline/ScreenMetricsReading.hpp"
#include "platform/CapturedFrame.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "storage/CollectionSettings.hpp"

namespace zintaro {

struct CollectorRun {
    std::shared_ptr<CollectionPipelineRunning> pipeline;
    std::string initialCategory;
    std::string storeName;
    std::shared_ptr<ScreenMetricsReading> metrics;  // absent for the turbo engine
    // How many categories the run's walk saw and left without collecting them (none when absent).
    std::function<size_t()> leftOutCategoryCount;
};

class CollectorRunBuilding {
public:
    virtual ~CollectorRunBuilding() = default;
    virtual CollectorRun build(const WindowDescriptor& window, const CalibrationProfile& calibration, const Uuid& runID) = 0;
};

class CollectionSpeedAwareRunBuilding : public virtual CollectorRunBuilding {
public:
    virtual CollectorRun build(const WindowDescriptor& window, const CalibrationProfile& calibration, const Uuid& runID,
                               CollectionSpeed speed) = 0;
    using CollectorRunBuilding::build;
};

class CollectorRunResuming {
public:
    virtual ~CollectorRunResuming() = default;
    virtual CollectorRun resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                const ResumableRun& resumable) = 0;
};

class CollectionSpeedAwareRunResuming : public virtual CollectorRunResuming {
public:
    virtual CollectorRun resume(const WindowDescriptor& window, const CalibrationProfile& calibration,
                                const ResumableRun& resumable, CollectionSpeed speed) = 0;
    using CollectorRunResuming::resume;
};

class CurrentStorePreflighting {
public:
    virtual ~CurrentStorePreflighting() = default;
    virtual std::optional<std::string> recognizeCurrentStoreName(const WindowDescriptor& window,
                                                                 const CalibrationProfile& calibration) = 0;
};

}  // namespace zintaro
