// Results, statistics, logs, turbo figures and the active collecting time of the current run.
#include <cmath>

#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }
}  // namespace

bool AppViewModel::durationContextIsCurrentLocked(uint64_t g, const std::optional<Uuid>& runID,
                                                  const std::shared_ptr<CollectionPipelineRunning>& pipeline,
                                                  const CollectionState& state) const {
    return generation_ == g && currentRunID_ == runID && published_.state == state && activePipeline_ == pipeline;
}

void AppViewModel::loadActiveCollectionDuration(std::optional<double> at) {
    uint64_t g;
    std::optional<Uuid> runID;
    std::shared_ptr<CollectionPipelineRunning> engine;
    CollectionState state;
    {
        Lock lock(mutex_);
        if (!currentRunID_) {
            activeCollectionTimer_ = ActiveCollectionTimer();
            published_.activeCollectionDuration = 0;
            lock.unlock();
            notifyChanged();
            return;
        }
        g = generation_;
        runID = currentRunID_;
        engine = activePipeline_;
        state = published_.state;
    }
    double stored = 0;
    try {
        stored = ports_.repository->activeCollectionDuration(*runID);
    } catch (...) {
        stored = 0;
    }
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
    }
    const bool collecting = isKind(state, CollectionState::Kind::running) && engine && engine->countsAsActiveCollectionTime();
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
        double t = at ? *at : now();
        if (!std::isfinite(t)) t = 0;
        activeCollectionTimer_ = ActiveCollectionTimer(stored);
        if (collecting) activeCollectionTimer_.runningSince = t;
        published_.activeCollectionDuration = activeCollectionTimer_.accumulated;
    }
    notifyChanged();
}

void AppViewModel::refreshActiveCollectionDuration(std::optional<double> at, bool forcePersist) {
    uint64_t g;
    std::optional<Uuid> runID;
    std::shared_ptr<CollectionPipelineRunning> engine;
    CollectionState state;
    double t;
    {
        Lock lock(mutex_);
        if (!currentRunID_) return;
        g = generation_;
        runID = currentRunID_;
        engine = activePipeline_;
        state = published_.state;
        t = at ? *at : now();
    }
    const bool collecting = isKind(state, CollectionState::Kind::running) && engine && engine->countsAsActiveCollectionTime();
    double value;
    {
        Lock lock(mutex_);
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) return;
        activeCollectionTimer_.transition(collecting, t);
        value = activeCollectionTimer_.elapsed(t);
        published_.activeCollectionDuration = value;
        if (!forcePersist && !durationPersistenceThrottle_.shouldRender(t)) {
            lock.unlock();
            notifyChanged();
            return;
        }
        if (!durationContextIsCurrentLocked(g, runID, engine, state)) {
            lock.unlock();
            notifyChanged();
            return;
        }
    }
    notifyChanged();
    try {
        ports_.repository->saveActiveCollectionDuration(*runID, value);
    } catch (...) {
    }
}

void AppViewModel::refreshResults(std::optional<double> at, bool force) {
    Uuid runID;
    uint64_t g;
    double t;
    {
        Lock lock(mutex_);
        if (!currentRunID_) return;
        runID = *currentRunID_;
        g = generation_;
        t = at ? *at : now();
        if (!force && !throttle_.shouldRender(t)) return;
    }
    std::vector<ExportRow> rows;
    try {
        rows = ports_.repository->exportRows(runID);
    } catch (...) {
        const auto description = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (!force || generation_ != g || currentRunID_ != runID) return;
            published_.banner = CollectorBanner::failure("读取采集结果失败：" + description);
        }
        notifyChanged();
        return;
    }
    std::shared_ptr<ScreenMetricsReading> metrics;
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        metrics = activeMetrics_;
    }
    ScreenProcessingSnapshot processing;
    if (metrics) processing = metrics->snapshot();
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
    }
    const auto usage = ports_.resourceSampler->sample();
    const int count = static_cast<int>(rows.size());
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        const double total = std::isfinite(processing.totalDuration) ? processing.totalDuration : 0;
        const double average =
            metrics && processing.processedScreenCount > 0 ? total / processing.processedScreenCount : 0;
        publishRowsLocked(std::move(rows), average, usage);
    }
    notifyChanged();
    doEvaluateCollectionWatchdog(count, t);
}

void AppViewModel::publishRowsLocked(std::vector<ExportRow> rows, double averageScreenTime,
                                     const ProcessResourceUsage& usage) {
    sortRowsNewestFirst(rows);
    CollectorStats stats;
    stats.productCount = static_cast<int>(rows.size());
    std::set<std::string> categories;
    for (const auto& row : rows) categories.insert(row.category);
    stats.categoryCount = static_cast<int>(categories.size());
    stats.averageScreenTime = averageScreenTime;
    stats.hundredProductDuration = estimatedHundredProductDuration(rows);
    stats.cpuPercent = usage.cpuPercent;
    stats.memoryBytes = usage.memoryBytes;
    published_.stats = stats;
    std::vector<RecentProduct> recent;
    for (size_t i = 0; i < rows.size() && i < 50; ++i) recent.emplace_back(rows[i], imagesRoot_);
    published_.recentProductSections = makeRecentProductSections(recent);
    published_.recentProducts = std::move(recent);
    if (!rows.empty()) {
        published_.currentCategory = rows.front().category;
        if (!rows.front().storeName.empty()) published_.storeName = rows.front().storeName;
    }
}

void AppViewModel::refreshLogs(std::optional<double> at, bool force) {
    Uuid runID;
    uint64_t g;
    {
        Lock lock(mutex_);
        if (!currentRunID_) {
            published_.recentLogEntries.clear();
            lock.unlock();
            notifyChanged();
            return;
        }
        runID = *currentRunID_;
        g = generation_;
        const double t = at ? *at : now();
        if (!force && !logThrottle_.shouldRender(t)) return;
    }
    std::vector<CollectionLogEntry> entries;
    try {
        entries = ports_.repository->logEntries(runID, 200);
    } catch (...) {
        const auto description = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (!force || generation_ != g || currentRunID_ != runID) return;
            published_.banner = CollectorBanner::failure("读取采集日志失败：" + description);
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        if (generation_ != g || currentRunID_ != runID) return;
        published_.recentLogEntries = std::move(entries);
    }
    notifyChanged();
}

void AppViewModel::refreshTurboMetrics(std::optional<double> at) {
    std::shared_ptr<CollectionPipelineRunning> engine;
    TurboProgressReading* reader = nullptr;
    uint64_t g;
    double t;
    // A failed or completed run's engine stays held until it is stopped or replaced: its last
    // figures would still read as a scan going on beside the ending. Only with mutex_ held.
    auto ended = [&] {
        return isKind(published_.state, CollectionState::Kind::failed) ||
               isKind(published_.state, CollectionState::Kind::completed);
    };
    {
        Lock lock(mutex_);
        engine = activePipeline_;
        reader = dynamic_cast<TurboProgressReading*>(engine.get());
        if (ended()) reader = nullptr;
        if (!reader) {
            const bool changed = published_.turboProgress || published_.turboDiagnostics;
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
            lock.unlock();
            if (changed) notifyChanged();
            return;
        }
        g = generation_;
        t = at ? *at : now();
        if (!std::isfinite(t)) return;
    }
    auto valid = [&] { return currentLocked(g) && sameEngineLocked(engine) && !ended(); };
    bool readProgress;
    {
        Lock lock(mutex_);
        readProgress = turboProgressThrottle_.shouldRender(t);
    }
    if (readProgress) {
        auto progress = reader->snapshot();
        {
            Lock lock(mutex_);
            if (!valid()) return;
            published_.turboProgress = std::move(progress);
        }
        notifyChanged();
    }
    bool readDiagnostics;
    {
        Lock lock(mutex_);
        readDiagnostics = turboDiagnosticsThrottle_.shouldRender(t);
    }
    if (readDiagnostics) {
        auto diagnostics = reader->diagnostics();
        {
            Lock lock(mutex_);
            if (!valid()) return;
            published_.turboDiagnostics = std::move(diagnostics);
        }
        notifyChanged();
    }
}

}  // namespace zintaro
