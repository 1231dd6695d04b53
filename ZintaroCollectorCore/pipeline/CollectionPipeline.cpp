#include "pipeline/CollectionPipeline.hpp"
#include "pipeline/CollectionPipelineSupport.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

#include "storage/CategoryPath.hpp"
#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

using namespace pipeline_support;

namespace {

constexpr double kDebugInterval = 0.25;
constexpr int kQueueCapacity = 3;

double uniformSample() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    constexpr uint64_t top = uint64_t(1) << 53;
    std::uniform_int_distribution<uint64_t> distribution(0, top);
    return double(distribution(engine)) * std::ldexp(1.0, -53);
}

}  // namespace

const char* CollectionPipelineError::caseName() const {
    switch (case_) {
        case Case::frameSourceUnavailable: return "frameSourceUnavailable";
        case Case::targetWindowMismatch: return "targetWindowMismatch";
    }
    return "frameSourceUnavailable";
}

const char* CollectionPipelineError::what() const noexcept {
    switch (case_) {
        case Case::frameSourceUnavailable: return "镜像画面源不可用";
        case Case::targetWindowMismatch: return "镜像窗口与目标进程不一致";
    }
    return "";
}

CollectionPipeline::CollectionPipeline(CollectionPipelineConfiguration c)
    : targetPID_(c.targetPID),
      recognizer_(std::move(c.recognizer)),
      repository_(std::move(c.repository)),
      navigation_(std::move(c.navigation)),
      scrollTimingSample_(c.scrollTimingSample ? std::move(c.scrollTimingSample) : std::function<double()>(uniformSample)),
      scrollDelay_(c.scrollDelay ? std::move(c.scrollDelay) : std::function<void(double)>()),
      navigationAuthorization_(NavigationAuthorization::make(c.targetPID)),
      frameSource_(std::move(c.frameSource)),
      categoryTraversal_(std::move(c.categoryTraversal)),
      inputMonitoringSession_(std::move(c.inputMonitoringSession)),
      frameWaitTimeout_(c.frameWaitTimeout),
      minimumStillSeconds_(std::isfinite(c.minimumStillSeconds) ? std::max(0.0, c.minimumStillSeconds) : 0.0),
      classifier_(c.classifier),
      clock_(c.clock ? std::move(c.clock) : std::shared_ptr<Clock>(SystemClock::shared())),
      eventLogger_(std::move(c.eventLogger)),
      metricsRecorder_(std::move(c.metricsRecorder)),
      navigationAllowed_(c.navigationAllowed ? std::move(c.navigationAllowed) : std::function<bool()>([] { return true; })),
      hierarchyExhaustedAtStart_(c.hierarchyExhaustedAtStart),
      listCenter_(c.listCenter),
      runID_(c.runID),
      category_(c.category),
      categoryIdentity_(c.categoryIdentity ? *c.categoryIdentity : c.category),
      interactionMode_(c.interactionMode),
      listHeightPixels_(std::max<int64_t>(0, c.listHeightPixels)),
      scrollTimingPolicy_(c.scrollTimingPolicy),
      scrollPlanner_(c.scrollFraction),
      scrollIndex_(std::max(0, c.initialScrollIndex)),
      requireControlledScrollBeforeCompletion_(c.requireControlledScrollBeforeCompletion) {
    state_ = CollectionState::running();
}

CollectionPipeline::~CollectionPipeline() = default;

// ---------------------------------------------------------------- readings and control

CollectionState CollectionPipeline::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<PipelinePauseReason> CollectionPipeline::pauseReason() {
    std::lock_guard lock(mutex_);
    return pauseReason_;
}

std::optional<std::string> CollectionPipeline::currentCategory() {
    std::lock_guard lock(mutex_);
    return category_;
}

std::optional<std::string> CollectionPipeline::runningNotice() {
    std::lock_guard lock(mutex_);
    const bool waiting = isRunningLocked() && pauseReason_ &&
                         pauseReason_->kind == PipelinePauseReason::Kind::categoryRecoveryRequired;
    if (!waiting) {
        unconfirmedCategorySince_.reset();
        return std::nullopt;
    }
    const double now = clock_->monotonicNow();
    if (!unconfirmedCategorySince_) unconfirmedCategorySince_ = now;
    // A screen or two between categories goes unconfirmed in passing; only a wait is told.
    if (now - *unconfirmedCategorySince_ < kUnconfirmedCategoryNoticeDelay) return std::nullopt;
    return "无法确认当前分类「" + category_ + "」，正在等待手机显示该分类的商品列表；如手机停在其他页面，请返回商品列表";
}

void CollectionPipeline::setInteractionMode(CollectionInteractionMode mode) {
    std::lock_guard lock(mutex_);
    interactionMode_ = mode;
}

void CollectionPipeline::setCollectionSpeed(CollectionSpeed speed) {
    std::lock_guard lock(mutex_);
    scrollTimingPolicy_ = timingPolicy(speed);
}

void CollectionPipeline::applyScrollFeedback(double suggestedFraction) {
    std::lock_guard lock(mutex_);
    scrollPlanner_.applyFeedback(suggestedFraction);
}

CollectionPipeline::Inspection CollectionPipeline::inspect() {
    std::lock_guard lock(mutex_);
    Inspection i;
    i.categoryIdentity = categoryIdentity_;
    i.scrollIndex = scrollIndex_;
    i.listHeightPixels = listHeightPixels_;
    i.scrollFraction = scrollPlanner_.fraction;
    i.scrollTimingPolicy = scrollTimingPolicy_;
    i.progressTracker = progressTracker_;
    i.requiresReclassification = requiresReclassification_;
    i.requiresCategoryRecovery = requiresCategoryRecovery_;
    i.requireControlledScrollBeforeCompletion = requireControlledScrollBeforeCompletion_;
    i.shouldSubmitCurrentStableFrame = shouldSubmitCurrentStableFrame_;
    i.consecutiveUnknownScreens = consecutiveUnknownScreens_;
    i.consecutiveCategoryAdvancePauses = consecutiveCategoryAdvancePauses_;
    i.navigationEpoch = navigationEpoch_;
    i.acceptFramesCapturedAfter = acceptFramesCapturedAfter_;
    i.hasPendingVisualTransition = pendingVisualTransition_.has_value();
    i.hasActiveQueue = activeQueue_ != nullptr;
    i.hasProducerTask = producerTask_ != nullptr;
    i.navigationGeneration = navigationAuthorization_->generation();
    i.interactionMode = interactionMode_;
    return i;
}

bool CollectionPipeline::isRunningLocked() const { return state_.is(CollectionState::Kind::running) && !cancellationRequested_; }

// The authorization's lock is a leaf: it is held at most for one posting and never takes
// the engine's lock, so revoking under the engine's lock cannot deadlock.
void CollectionPipeline::revokeNavigation() { navigationAuthorization_->revoke(); }

void CollectionPipeline::signalStateChangeLocked() {
    ++stateSignals_;
    stateChanged_.notify_all();
}

void CollectionPipeline::holdLocked(Lock& lk, PipelinePauseReason::Kind reason, CollectionState waitState,
                                    const char* event, Details details) {
    revokeNavigation();
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    pauseReason_ = PipelinePauseReason::of(reason);
    requiresReclassification_ = true;
    requiresCategoryRecovery_ = true;
    state_ = std::move(waitState);
    emitDebug(lk, event, nullptr, std::nullopt, std::move(details));
    signalStateChangeLocked();
}

void CollectionPipeline::pause() {
    Lock lk(mutex_);
    if (!state_.is(CollectionState::Kind::running)) return;
    holdLocked(lk, PipelinePauseReason::Kind::userPaused, CollectionState::paused(), "pipeline_paused",
               {{"reason", "user_action"}});
}

void CollectionPipeline::humanInputDetected() {
    Lock lk(mutex_);
    if (!state_.is(CollectionState::Kind::running)) return;
    holdLocked(lk, PipelinePauseReason::Kind::humanInput, CollectionState::waitingForUser(),
               "pipeline_human_input_detected", {});
}

void CollectionPipeline::resume() {
    Lock lk(mutex_);
    auto resumable = [&] {
        return !cancellationRequested_ &&
               (state_.is(CollectionState::Kind::paused) || state_.is(CollectionState::Kind::waitingForUser));
    };
    if (!resumable()) return;
    if (auto* resuming = dynamic_cast<CategoryRecoveryResuming*>(categoryTraversal_.get())) {
        lk.unlock();
        resuming->resumeAfterManualCheck();
        lk.lock();
        if (!resumable()) return;
    }
    consecutiveUnknownScreens_ = 0;
    requiresReclassification_ = true;
    bool knownCategory = false;
    if (interactionMode_ == CollectionInteractionMode::automatic && pauseReason_ &&
        (pauseReason_->kind == PipelinePauseReason::Kind::unknownPage ||
         pauseReason_->kind == PipelinePauseReason::Kind::categoryRecoveryRequired)) {
        knownCategory = true;
        requiresCategoryRecovery_ = false;
        progressTracker_.reset();
    } else {
        requiresCategoryRecovery_ = true;
    }
    state_ = CollectionState::running();
    emitDebug(lk, "pipeline_resumed", nullptr, std::nullopt, {{"resumes_automatic_known_category", boolText(knownCategory)}});
    beginNavigationBoundary(lk, std::nullopt);
    signalStateChangeLocked();
}

void CollectionPipeline::cancel() {
    Lock lk(mutex_);
    revokeNavigation();
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    cancellationRequested_ = true;
    // A finished run keeps its outcome; anything else ends paused.
    if (!state_.is(CollectionState::Kind::completed) && !state_.is(CollectionState::Kind::failed))
        state_ = CollectionState::paused();
    auto producer = producerTask_;
    auto queue = activeQueue_;
    lk.unlock();
    if (producer) producer->cancel();
    if (queue) queue->finish();
    if (inputMonitoringSession_ && inputMonitoringSession_->isStarted()) inputMonitoringSession_->stop();
    lk.lock();
    emitDebug(lk, "pipeline_cancelled", nullptr, std::nullopt, {{"reason", "user_cancel"}});
    signalStateChangeLocked();
}

// ---------------------------------------------------------------- shared helpers

void CollectionPipeline::emitDebug(Lock& lk, const std::string& name, const CapturedFrame* frame,
                                   std::optional<uint64_t> frameHash, Details extra) {
    if (interactionMode_ != CollectionInteractionMode::automatic) return;
    const double now = clock_->monotonicNow();
    if (now - lastDebugLogTime_ < kDebugInterval) return;
    lastDebugLogTime_ = now;
    Details details{
        {"run_id", runID_.uppercaseString()},
        {"category", category_},
        {"primary_category", primaryOf(category_)},
        {"scroll_index", decimalInt(scrollIndex_)},
        {"interaction_mode", std::string(textForm(interactionMode_))},
        {"consecutive_unknown", decimalInt(consecutiveUnknownScreens_)},
    };
    if (frame) details["capture_id"] = frame->id.uppercaseString();
    if (frameHash) details["frame_hash"] = decimalInt(*frameHash);
    for (auto& [k, v] : extra) details[k] = v;
    log(lk, CollectionLogEvent::debug(name, std::move(details)));
}

void CollectionPipeline::log(Lock& lk, CollectionLogEvent event) {
    if (!eventLogger_) return;
    const Uuid runID = runID_;
    lk.unlock();
    try {
        eventLogger_->record(event, runID);
    } catch (...) {
        // The sink's failures are its own business.
    }
    lk.lock();
}

void CollectionPipeline::beginNavigationBoundary(Lock& lk, std::optional<uint64_t> preNavigationHash) {
    navigationEpoch_ += 1;
    acceptFramesCapturedAfter_ = clock_->now();
    if (preNavigationHash)
        pendingVisualTransition_ = PendingVisualTransition{*preNavigationHash, 0, std::nullopt};
    else
        pendingVisualTransition_.reset();
    if (auto queue = activeQueue_) {
        lk.unlock();
        queue->discardBufferedAndPending();
        lk.lock();
    }
    Details extra;
    if (preNavigationHash) extra["pre_navigation_hash"] = decimalInt(*preNavigationHash);
    emitDebug(lk, "navigation_boundary_started", nullptr, std::nullopt, std::move(extra));
}

void CollectionPipeline::recordCategoryRecoveryIssue(Lock& lk, const CapturedFrame& frame, uint64_t frameHash,
                                                     const std::string& reason) {
    // The screen was not committed, so the store has no capture the issue could belong to:
    // it is stored with the issue.
    const std::string failure = storeIssue(
        lk, ProductIssue{runID_, category_, frame.id, frameHash, scrollIndex_, -1, reason, clock_->now()}, true);
    if (!failure.empty()) log(lk, CollectionLogEvent::warning("分类恢复问题记录失败：" + failure));
}

std::string CollectionPipeline::storeIssue(Lock& lk, const ProductIssue& issue, bool uncommittedScreen) {
    std::string failure;
    lk.unlock();
    try {
        const bool stored =
            uncommittedScreen ? repository_->recordScreenIssue(issue) : repository_->recordProductIssue(issue);
        if (!stored) failure = "issue not stored";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    lk.lock();
    return failure;
}

void CollectionPipeline::recordSuccessfulProcessingDuration(Lock& lk, double start) {
    const double now = clock_->monotonicNow();
    if (!metricsRecorder_) return;
    lk.unlock();
    metricsRecorder_->record(now >= start ? now - start : 0);
    lk.lock();
}

namespace {

// The mean grey of each cell of a `columns` by `rows` grid over the image, each from up to
// `samples` by `samples` pixels spread over its area.
std::vector<uint8_t> meanGreyCells(const BgraImage& image, int columns, int rows, int samples) {
    std::vector<uint8_t> cells;
    if (image.isEmpty()) return cells;
    cells.reserve(size_t(columns) * size_t(rows));
    const int w = image.width(), h = image.height();
    for (int cy = 0; cy < rows; ++cy) {
        const int y0 = cy * h / rows, y1 = std::max(y0 + 1, (cy + 1) * h / rows);
        for (int cx = 0; cx < columns; ++cx) {
            const int x0 = cx * w / columns, x1 = std::max(x0 + 1, (cx + 1) * w / columns);
            const int ny = std::min(samples, y1 - y0), nx = std::min(samples, x1 - x0);
            uint64_t sum = 0;
            for (int sy = 0; sy < ny; ++sy) {
                const int y = std::min(h - 1, y0 + (2 * sy + 1) * (y1 - y0) / (2 * ny));
                for (int sx = 0; sx < nx; ++sx) {
                    const int x = std::min(w - 1, x0 + (2 * sx + 1) * (x1 - x0) / (2 * nx));
                    const uint8_t* p = image.pixel(x, y);
                    sum += (uint64_t(p[2]) * 299 + uint64_t(p[1]) * 587 + uint64_t(p[0]) * 114) / 1000;
                }
            }
            cells.push_back(static_cast<uint8_t>(sum / uint64_t(nx * ny)));
        }
    }
    return cells;
}

}  // namespace

uint64_t CollectionPipeline::stabilityHash(const BgraImage& image) {
    if (image.isEmpty()) return 0;
    const std::vector<uint8_t> grey = meanGreyCells(image, 8, 8, 16);
    unsigned total = 0;
    for (uint8_t g : grey) total += g;
    const unsigned mean = total / 64;
    uint64_t hash = 0;
    for (uint8_t g : grey) hash = (hash << 1) | (g >= mean ? 1u : 0u);
    return hash;
}

std::vector<uint8_t> CollectionPipeline::stillnessThumbnail(const BgraImage& image) { return meanGreyCells(image, 24, 48, 6); }

bool CollectionPipeline::sameStillScreen(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A mirror's compression noise moves a cell's mean grey by a few levels; a list moved by
    // a few pixels moves the cells on every text or picture edge by far more. A few cells may
    // change on a screen at rest: a ticking countdown, an animated badge.
    constexpr int kNoise = 10;
    constexpr size_t kChangingCells = 12;
    if (a.size() != b.size()) return false;
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > kNoise && ++changed > kChangingCells) return false;
    return true;
}

// ---------------------------------------------------------------- the run loop

void CollectionPipeline::run(const Uuid& runID, const WindowDescriptor& window) {
    Lock lk(mutex_);
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt,
              {{"run_id", runID.uppercaseString()}, {"window_id", decimalInt(window.windowID)}, {"stage", "run_enter"}});
    if (!frameSource_) throw CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable);
    const bool windowMatches = window.processID == targetPID_ && window.bundleIdentifier == kMirroringBundleIdentifier &&
                               !text::trimmed(window.title).empty() && window.frame.width > 0 && window.frame.height > 0 &&
                               window.frame.contains(listCenter_);
    if (!windowMatches) throw CollectionPipelineError(CollectionPipelineError::Case::targetWindowMismatch);

    const bool recover = requiresCategoryRecovery_ || state_.is(CollectionState::Kind::waitingForMirror);
    runID_ = runID;
    cancellationRequested_ = false;
    acceptFramesCapturedAfter_.reset();
    navigationEpoch_ = 0;
    pendingVisualTransition_.reset();
    consecutiveUnknownScreens_ = 0;
    pauseReason_.reset();
    requiresReclassification_ = recover;
    requiresCategoryRecovery_ = recover;
    lastUnconfirmedScreenHash_.reset();
    state_ = CollectionState::running();

    if (hierarchyExhaustedAtStart_) {
        state_ = CollectionState::completed();
        signalStateChangeLocked();
        emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "hierarchy_exhausted"}, {"stage", "run_completed_empty"}});
        return;
    }

    auto queue = std::make_shared<FrameQueue>(kQueueCapacity);
    activeQueue_ = queue;
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"queue", "bounded:3"}, {"stage", "capture_queue_created"}});

    if (inputMonitoringSession_ && !inputMonitoringSession_->isStarted()) {
        std::weak_ptr<CollectionPipeline> weak;
        try {
            weak = weak_from_this();
        } catch (...) {
        }
        CollectionPipeline* raw = weak.expired() ? this : nullptr;
        auto session = inputMonitoringSession_;
        lk.unlock();
        std::exception_ptr startError;
        try {
            session->start([weak, raw] {
                if (auto self = weak.lock())
                    self->humanInputDetected();
                else if (raw)
                    raw->humanInputDetected();
            });
        } catch (...) {
            startError = std::current_exception();
        }
        lk.lock();
        if (startError) {
            state_ = CollectionState::failed("input monitoring failed");
            errorExit(lk, queue, startError);
        }
    }

    const uint32_t windowID = window.windowID;
    lk.unlock();
    std::optional<FrameStream> maybeStream;
    std::exception_ptr streamError;
    try {
        maybeStream.emplace(frameSource_->frames(windowID));
    } catch (...) {
        streamError = std::current_exception();
    }
    lk.lock();
    if (streamError) {
        state_ = CollectionState::failed("capture failed");
        log(lk, CollectionLogEvent::warning("镜像画面流中断：" + describe(streamError)));
        emitDebug(lk, "stream_failed", nullptr, std::nullopt, {{"error", describe(streamError)}});
        errorExit(lk, queue, std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)));
    }
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"window_id", decimalInt(windowID)}, {"stage", "stream_started"}});

    auto stream = std::make_shared<FrameStream>(std::move(*maybeStream));
    auto metrics = metricsRecorder_;
    const std::stop_token token = Task::currentStopToken();
    // The producer is cancelled with the task that runs the engine, too.
    producerTask_ = std::make_shared<Task>([stream, queue, metrics] {
        try {
            while (auto frame = stream->next()) {
                if (metrics && (queue->isBackpressured() || queue->pendingSenderCount() > 0))
                    metrics->recordQueueBackpressure();
                if (!queue->send(std::move(*frame))) break;
            }
        } catch (...) {
            queue->finish();
            throw;
        }
        queue->finish();
    }, token);

    std::optional<uint64_t> previousFrameHash, lastSubmittedHash;
    std::vector<uint8_t> previousThumbnail;
    double stillSince = 0;  // capture time of the first frame of the screen as it now stands
    uint64_t observedNavigationEpoch = navigationEpoch_;
    double waitStart = clock_->monotonicNow();  // for the metrics: since the last step or hold
    while (true) {
        if (token.stop_requested()) cancellationRequested_ = true;
        if (cancellationRequested_) return normalExit(lk, queue);
        if (state_.is(CollectionState::Kind::paused) || state_.is(CollectionState::Kind::waitingForUser)) {
            const uint64_t seen = stateSignals_;
            stateChanged_.wait(lk, token, [&] { return stateSignals_ != seen; });
            if (token.stop_requested()) cancellationRequested_ = true;
            waitStart = clock_->monotonicNow();
            continue;
        }
        if (!state_.is(CollectionState::Kind::running)) return normalExit(lk, queue);

        lk.unlock();
        FramePollResult poll = nextFrame(queue);
        lk.lock();

        if (poll.timedOut) {
            revokeNavigation();
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForMirror();
            log(lk, CollectionLogEvent::warning("镜像画面超过 8 秒未更新，进入自动重连"));
            emitDebug(lk, "stream_frame_timeout", nullptr, std::nullopt, {});
            signalStateChangeLocked();
            return normalExit(lk, queue);
        }
        if (!poll.frame) {
            if (token.stop_requested()) cancellationRequested_ = true;
            if (cancellationRequested_ || !state_.is(CollectionState::Kind::running)) return normalExit(lk, queue);
            auto producer = producerTask_;
            lk.unlock();
            if (producer) producer->join();
            lk.lock();
            std::exception_ptr producerError = producer ? producer->error() : nullptr;
            if (!producerError) {
                revokeNavigation();
                requiresReclassification_ = true;
                requiresCategoryRecovery_ = true;
                state_ = CollectionState::waitingForMirror();
                emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "normal_completion"}, {"stage", "run_exit"}});
                cleanupRun(lk, queue, false);
                return;
            }
            state_ = CollectionState::failed("capture failed");
            log(lk, CollectionLogEvent::warning("镜像画面流中断：" + describe(producerError)));
            emitDebug(lk, "stream_failed", nullptr, std::nullopt, {{"error", describe(producerError)}});
            errorExit(lk, queue, std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)));
        }

        const CapturedFrame& frame = *poll.frame;
        if (!isRunningLocked()) continue;
        emitDebug(lk, "frame_polled", &frame, std::nullopt, {{"window_id", decimalInt(windowID)}});
        const uint64_t epochNow = navigationEpoch_;
        if (epochNow != observedNavigationEpoch) {
            previousFrameHash.reset();
            lastSubmittedHash.reset();
            previousThumbnail.clear();
        }
        if (acceptFramesCapturedAfter_ && frame.capturedAt < *acceptFramesCapturedAfter_) {
            observedNavigationEpoch = epochNow;
            continue;
        }
        lk.unlock();
        const uint64_t h = stabilityHash(frame.image);
        std::vector<uint8_t> thumbnail = minimumStillSeconds_ > 0 ? stillnessThumbnail(frame.image) : std::vector<uint8_t>{};
        lk.lock();
        if (previousThumbnail.empty() || !sameStillScreen(previousThumbnail, thumbnail)) stillSince = frame.capturedAt;
        previousThumbnail = std::move(thumbnail);
        const bool still = minimumStillSeconds_ <= 0 || frame.capturedAt - stillSince >= minimumStillSeconds_;
        const bool submitted = still && previousFrameHash && distance(*previousFrameHash, h) <= 3 &&
                               (!lastSubmittedHash || distance(*lastSubmittedHash, h) >= 4);
        if (!submitted) {
            if (metricsRecorder_) {
                lk.unlock();
                metricsRecorder_->recordSkippedStableFrame();
                lk.lock();
            }
            previousFrameHash = h;
            observedNavigationEpoch = epochNow;
            continue;
        }
        const uint64_t epochBefore = navigationEpoch_;
        const std::string waitCategory = category_;
        lk.unlock();
        if (metricsRecorder_) {
            EngineTimes waited{};
            waited[size_t(EngineTimeKind::stableFrameWait)] = std::max(0.0, clock_->monotonicNow() - waitStart);
            metricsRecorder_->recordTimes(waitCategory, waited, false);
        }
        std::exception_ptr stepError;
        try {
            processOneStableFrame(frame);
        } catch (...) {
            stepError = std::current_exception();
        }
        waitStart = clock_->monotonicNow();
        lk.lock();
        if (stepError) {
            // The application may answer with a reconnection as for a lost mirror; the run log
            // keeps what actually failed.
            bool cancelled = false;
            try {
                std::rethrow_exception(stepError);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (...) {
            }
            if (!cancelled) log(lk, CollectionLogEvent::warning("采集中断：" + describe(stepError)));
            errorExit(lk, queue, stepError);
        }
        if (navigationEpoch_ == epochBefore && shouldSubmitCurrentStableFrame_) lastSubmittedHash = h;
        previousFrameHash = h;
        observedNavigationEpoch = epochNow;
    }
}

CollectionPipeline::FramePollResult CollectionPipeline::nextFrame(const std::shared_ptr<FrameQueue>& queue) {
    auto receipt = queue->next(*clock_, frameWaitTimeout_);
    return FramePollResult{receipt.timedOut, std::move(receipt.element)};
}

void CollectionPipeline::normalExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue) {
    emitDebug(lk, "run_exit", nullptr, std::nullopt, {{"reason", "cancel_or_not_running"}});
    auto producer = producerTask_;
    lk.unlock();
    if (producer) {
        producer->cancel();
        producer->join();
    }
    lk.lock();
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "normal_completion"}, {"stage", "run_exit"}});
    cleanupRun(lk, queue, false);
}

void CollectionPipeline::errorExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue, std::exception_ptr error) {
    cleanupRun(lk, queue, true);
    emitDebug(lk, "run_exit", nullptr, std::nullopt, {{"reason", "exception"}, {"error", describe(error)}});
    std::rethrow_exception(error);
}

void CollectionPipeline::cleanupRun(Lock& lk, const std::shared_ptr<FrameQueue>& queue, bool cancelProducer) {
    emitDebug(lk, "pipeline_cleanup", nullptr, std::nullopt, {{"cancel_producer", boolText(cancelProducer)}});
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    auto producer = std::move(producerTask_);
    producerTask_.reset();
    activeQueue_.reset();
    lk.unlock();
    if (producer && cancelProducer) producer->cancel();
    if (queue) queue->finish();
    if (inputMonitoringSession_ && inputMonitoringSession_->isStarted()) inputMonitoringSession_->stop();
    producer.reset();  // joins the producer's thread
    lk.lock();
    signalStateChangeLocked();
}

}  // namespace zintaro
