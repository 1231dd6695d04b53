// The collection pipeline's per-frame step: read the screen, apply the parse-failure policy,
// confirm the category, commit the products, then scroll on or advance to the next category.

#include <algorithm>
#include <cmath>
#include <set>

#include "pipeline/CollectionPipeline.hpp"
#include "pipeline/CollectionPipelineSupport.hpp"
#include "storage/CategoryPath.hpp"
#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

using namespace pipeline_support;

// ---------------------------------------------------------------- the per-frame step

void CollectionPipeline::processOneStableFrame(const CapturedFrame& frame) {
    Lock lk(mutex_);
    Step step{frame};
    shouldSubmitCurrentStableFrame_ = true;
    if (!isRunningLocked()) return;
    if (acceptFramesCapturedAfter_ && frame.capturedAt < *acceptFramesCapturedAfter_) return;
    step.captureDetails = {{"capture_id", frame.id.uppercaseString()}, {"captured_at", decimal(frame.capturedAt)}};
    step.processingStart = clock_->monotonicNow();
    step.classificationStamp = clock_->now();
    step.recognitionStart = clock_->now();
    step.category = category_;
    step.mark = step.processingStart;

    runPhases(lk, step);
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    if (!metricsRecorder_) return;
    lk.unlock();
    metricsRecorder_->recordTimes(step.category, step.seconds, true);
}

void CollectionPipeline::runPhases(Lock& lk, Step& step) {
    if (!recognizeAndClassify(lk, step)) return;
    if (!applyParseFailurePolicy(lk, step)) return;
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    if (!confirmCategory(lk, step)) {
        // The screen was read only to learn that it could not be collected yet.
        const EngineTimeKind kind = step.awaitedTransition ? EngineTimeKind::transitionWait : EngineTimeKind::confirmation;
        auto& seconds = step.seconds;
        seconds[size_t(kind)] += seconds[size_t(EngineTimeKind::recognition)];
        seconds[size_t(EngineTimeKind::recognition)] = 0;
        step.charge(kind, clock_->monotonicNow());
        return;
    }
    step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
    const bool committed = commitScreen(lk, step);
    step.charge(EngineTimeKind::commit, clock_->monotonicNow());
    if (!committed) return;
    afterCommit(lk, step);
}

bool CollectionPipeline::recognizeAndClassify(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const std::string category = category_;
    lk.unlock();
    std::exception_ptr error;
    try {
        step.screen = recognizer_->recognize(frame, category);
    } catch (...) {
        error = std::current_exception();
    }
    step.charge(EngineTimeKind::recognition, clock_->monotonicNow());
    lk.lock();
    if (error) {
        state_ = CollectionState::failed("recognition failed");
        signalStateChangeLocked();
        std::rethrow_exception(error);
    }
    if (metricsRecorder_) {
        const double elapsed = std::max(0.0, clock_->now() - step.recognitionStart);
        lk.unlock();
        metricsRecorder_->recordRecognition(elapsed);
        lk.lock();
    }
    if (!isRunningLocked()) return false;
    const RecognizedScreen& screen = step.screen;
    const uint64_t hash = screen.frameHash;
    emitDebug(lk, "recognize_frame_done", &frame, hash,
              step.withCapture({{"evidence_card_count", decimalInt(screen.evidence.productCardCount)},
                                {"recognized_products", decimalInt(screen.products.size())},
                                {"parse_failures", decimalInt(screen.parseFailures.size())}}));

    const PageKind kind = classifier_.classify(screen.evidence);
    using K = PageKind::Kind;
    switch (kind.kind) {
        case K::risk:
            revokeNavigation();
            pauseReason_ = PipelinePauseReason::risk(kind.reason);
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForUser();
            log(lk, CollectionLogEvent::warning("风险页：" + kind.reason));
            signalStateChangeLocked();
            return false;
        case K::productDetail: {
            consecutiveUnknownScreens_ = 0;
            shouldSubmitCurrentStableFrame_ = false;
            beginNavigationBoundary(lk, hash);
            const NavigationPermit permit = navigationAuthorization_->makePermit();
            lk.unlock();
            std::exception_ptr dismissError;
            try {
                navigation_->dismissProductDetail(kind.closeTarget, targetPID_, permit);
            } catch (...) {
                dismissError = std::current_exception();
            }
            lk.lock();
            if (dismissError) {
                // A pause, human input or cancel revoked the permit under way: that is the
                // operator's stop, not a fault of the engine.
                if (!isRunningLocked()) return false;
                state_ = CollectionState::failed("navigation failed");
                signalStateChangeLocked();
                std::rethrow_exception(dismissError);
            }
            emitDebug(lk, "product_detail_dismissed", &frame, hash, {{"classification", "productDetail"}});
            return false;
        }
        case K::mirrorDisconnected:
            emitDebug(lk, "mirror_disconnected", &frame, hash, step.withCapture({{"classification", "mirrorDisconnected"}}));
            revokeNavigation();
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForMirror();
            signalStateChangeLocked();
            return false;
        case K::loading:
            return false;
        case K::unknown:
            if (interactionMode_ == CollectionInteractionMode::automatic) {
                const int n = ++consecutiveUnknownScreens_;
                shouldSubmitCurrentStableFrame_ = false;
                if (n == 1 || n % 16 == 0)
                    log(lk, CollectionLogEvent::warning("暂时无法识别页面，已跳过当前画面并等待可识别商品列表（累计 " +
                                                        decimalInt(n) + " 次）"));
                emitDebug(lk, "auto_unknown_frame_skipped", &frame, hash,
                          step.withCapture({{"classification", "unknown"}, {"unknown_count", decimalInt(n)}}));
            } else {
                revokeNavigation();
                pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::unknownPage);
                requiresReclassification_ = true;
                requiresCategoryRecovery_ = true;
                state_ = CollectionState::paused();
                signalStateChangeLocked();
            }
            return false;
        case K::productList:
            emitDebug(lk, "classified_product_list", &frame, hash,
                      step.withCapture({{"classification", "productList"},
                                        {"evidence_card_count", decimalInt(screen.evidence.productCardCount)},
                                        {"recognized_products", decimalInt(screen.products.size())},
                                        {"parse_failures", decimalInt(screen.parseFailures.size())},
                                        {"has_bottom_marker", boolText(screen.hasBottomMarker)},
                                        {"classify_to_commit_cost_ms",
                                         decimal((clock_->now() - step.classificationStamp) * 1000)}}));
            if (screen.headingReadOnce) {
                // Taken again, without scrolling, before its cards are filed under the heading.
                shouldSubmitCurrentStableFrame_ = false;
                emitDebug(lk, "section_heading_read_once", &frame, hash, step.withCapture({}));
                return false;
            }
            return true;
    }
    return false;
}

bool CollectionPipeline::applyParseFailurePolicy(Lock& lk, Step& step) {
    const RecognizedScreen& screen = step.screen;
    consecutiveUnknownScreens_ = 0;
    std::vector<const ProductParseFailure*> unresolved;
    for (const auto& failure : screen.parseFailures) {
        const std::string k = decimalInt(failure.cardIndex + 1);
        if (failure.disposition == ProductParseFailureDisposition::unresolved) {
            unresolved.push_back(&failure);
            log(lk, CollectionLogEvent::warning("商品卡片 " + k + " 解析失败：" + failure.reason));
        } else {
            log(lk, CollectionLogEvent::info("商品卡片 " + k + " 已明确忽略：" + failure.reason));
        }
    }
    std::set<int> failedCards;
    for (const auto& failure : screen.parseFailures)
        if (failure.cardIndex >= 0 && failure.cardIndex < screen.evidence.productCardCount) failedCards.insert(failure.cardIndex);
    const int64_t u = int64_t(screen.evidence.productCardCount) - int64_t(screen.products.size()) - int64_t(failedCards.size());
    const int64_t uPlus = std::max<int64_t>(u, 0);
    if (u >= 1) log(lk, CollectionLogEvent::warning("检测到 " + decimalInt(u) + " 张可见商品卡未完成解析"));
    if (u >= 1 || !unresolved.empty()) {
        if (interactionMode_ == CollectionInteractionMode::manual) {
            revokeNavigation();
            pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::productParseFailure);
            shouldSubmitCurrentStableFrame_ = false;
            state_ = CollectionState::paused();
            signalStateChangeLocked();
            return false;
        }
        log(lk, CollectionLogEvent::warning("全自动模式跳过 " + decimalInt(uPlus + int64_t(unresolved.size())) +
                                            " 个无法完整解析的商品卡片"));
        for (const auto* failure : unresolved) step.issues.emplace_back(failure->cardIndex, failure->reason);
        for (int64_t i = 0; i < uPlus; ++i) step.issues.emplace_back(-1, "未完成解析的商品卡片");
    }
    return true;
}

bool CollectionPipeline::confirmCategory(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const RecognizedScreen& screen = step.screen;
    const uint64_t hash = screen.frameHash;

    // Visual-transition wait after a navigation.
    if (pendingVisualTransition_) {
        const int d = distance(hash, pendingVisualTransition_->preNavigationHash);
        if (d >= 4) {
            const uint64_t pre = pendingVisualTransition_->preNavigationHash;
            pendingVisualTransition_.reset();
            emitDebug(lk, "visual_transition_changed", &frame, hash, {{"pre_navigation_hash", decimalInt(pre)}});
        } else {
            const int n = pendingVisualTransition_->unchangedStableScreens + 1;
            const double first = pendingVisualTransition_->firstUnchangedCapturedAt.value_or(frame.capturedAt);
            const double span = frame.capturedAt - first;
            char spanText[64];
            std::snprintf(spanText, sizeof spanText, "%.1f", span * 1000);
            Details details{{"unchanged_count", decimalInt(n)}, {"capture_span_ms", spanText}};
            if (n < 3 || span < 0.25) {
                pendingVisualTransition_->unchangedStableScreens = n;
                pendingVisualTransition_->firstUnchangedCapturedAt = first;
                emitDebug(lk, "visual_transition_waiting", &frame, hash, std::move(details));
                shouldSubmitCurrentStableFrame_ = false;
                step.awaitedTransition = true;
                return false;
            }
            emitDebug(lk, "visual_transition_done", &frame, hash, std::move(details));
            pendingVisualTransition_.reset();
        }
    }

    const bool automatic = interactionMode_ == CollectionInteractionMode::automatic;
    // A screen offered again because its category could not be confirmed is retried
    // quietly; only a different screen records another issue and warning.
    auto firstReportOfScreen = [&] {
        const bool first = !lastUnconfirmedScreenHash_ || distance(*lastUnconfirmedScreenHash_, hash) >= 4;
        lastUnconfirmedScreenHash_ = hash;
        return first;
    };

    // Screen without a confirmed category.
    if (!screen.confirmedCategory) {
        if (requiresCategoryRecovery_) {
            if (!automatic) {
                pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                state_ = CollectionState::waitingForUser();
                signalStateChangeLocked();
                return false;
            }
            shouldSubmitCurrentStableFrame_ = false;
            pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
            if (firstReportOfScreen()) {
                recordCategoryRecoveryIssue(lk, frame, hash, "暂时无法确认当前分类");
                log(lk, CollectionLogEvent::warning("全自动模式暂时无法确认当前分类，保持当前位置继续重试"));
            }
            emitDebug(lk, "category_recovery_pending", &frame, hash, {{"stage", "confirmedCategory_missing"}});
            signalStateChangeLocked();
            return false;
        }
    } else {
        const ConfirmedCategory c = *screen.confirmedCategory;
        step.confirmed = c;
        const CategoryPath cur = CategoryPath::fromStorageLabel(category_);
        const CategoryPath tgt = CategoryPath::fromStorageLabel(c.label);
        const bool primaryChanged = identityOf(cur.primary) != identityOf(tgt.primary);
        const bool labelChanged = identityOf(category_) != identityOf(c.label);
        std::optional<bool> ownsCache;
        auto ownsProducts = [&] {
            if (!ownsCache) {
                const std::string wanted = identityOf(c.label);
                ownsCache = std::any_of(screen.products.begin(), screen.products.end(),
                                        [&](const ProductDraft& p) { return identityOf(p.category) == wanted; });
            }
            return *ownsCache;
        };
        const bool owns = !primaryChanged && labelChanged && ownsProducts();
        if (labelChanged && (primaryChanged || screen.confirmedCategoryTransition || owns)) {
            requiresCategoryRecovery_ = true;
            std::string evidence;
            if (primaryChanged)
                evidence = screen.confirmedCategoryTransition ? "matching_primary_section_divider_and_selected_white_row"
                                                              : "selected_white_primary_row_changed";
            else
                evidence = screen.confirmedCategoryTransition ? "matching_secondary_section_divider_and_highlighted_chip"
                                                              : "secondary_section_divider_owned_products";
            emitDebug(lk, "natural_category_transition_confirmed", &frame, hash,
                      {{"from_primary", cur.primary},
                       {"to_primary", tgt.primary},
                       {"from_category", category_},
                       {"to_category", c.label},
                       {"transition_level", primaryChanged ? "primary" : "secondary"},
                       {"evidence", evidence}});
        }
        if (requiresCategoryRecovery_) {
            const bool changed = identityOf(c.identity) != identityOf(categoryIdentity_) || labelChanged;
            const bool adoptable = !primaryChanged && !tgt.secondary.empty() &&
                                   (screen.confirmedCategoryTransition || (labelChanged && ownsProducts()));
            ConfirmedCategory resulting = c;
            if (changed && adoptable) {
                emitDebug(lk, "natural_secondary_transition_adopted_without_click", &frame, hash,
                          {{"from_category", category_}, {"to_category", c.label}});
            } else if (changed && categoryTraversal_) {
                auto traversal = categoryTraversal_;
                NavigationPermit permit = navigationAuthorization_->makePermit();
                lk.unlock();
                step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
                std::exception_ptr error;
                try {
                    resulting = traversal->recoverConfirmedCategory(c, targetPID_, permit);
                } catch (...) {
                    error = std::current_exception();
                }
                step.charge(EngineTimeKind::recovery, clock_->monotonicNow());
                lk.lock();
                if (error && isNavigationError(error, NavigationControllerError::Case::automationPaused) &&
                    (categoryIdentity_ != c.identity || category_ != c.label)) {
                    const ConfirmedCategory own{categoryIdentity_, category_};
                    permit = navigationAuthorization_->makePermit();
                    lk.unlock();
                    step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
                    try {
                        resulting = traversal->recoverConfirmedCategory(own, targetPID_, permit);
                        error = nullptr;
                    } catch (...) {
                        error = std::current_exception();
                    }
                    step.charge(EngineTimeKind::recovery, clock_->monotonicNow());
                    lk.lock();
                }
                if (error) {
                    if (!automatic) {
                        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                        state_ = CollectionState::waitingForUser();
                        signalStateChangeLocked();
                        return false;
                    }
                    shouldSubmitCurrentStableFrame_ = false;
                    pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                    requiresCategoryRecovery_ = true;
                    const std::string description = describe(error);
                    if (firstReportOfScreen()) {
                        recordCategoryRecoveryIssue(lk, frame, hash, "暂时无法恢复当前分类：" + description);
                        log(lk, CollectionLogEvent::warning("全自动模式暂时无法恢复当前分类，保持当前位置继续重试"));
                    }
                    emitDebug(lk, "category_recovery_failed", &frame, hash,
                              {{"confirmed_category_identity", c.identity},
                               {"confirmed_category_label", c.label},
                               {"error", description}});
                    signalStateChangeLocked();
                    return false;
                }
            }

            // Apply the resulting category.
            const bool waitForSecondary =
                tgt.secondary.empty() && !CategoryPath::fromStorageLabel(resulting.label).secondary.empty();
            const bool identityEqual = identityOf(resulting.identity) == identityOf(categoryIdentity_);
            const bool labelEqual = identityOf(resulting.label) == identityOf(category_);
            if (identityEqual && labelEqual) {
                category_ = CategoryLabelNormalizer::removingEmoji(category_);
                categoryIdentity_ = CategoryLabelNormalizer::removingEmoji(categoryIdentity_);
                emitDebug(lk, "category_recovered_to_same_category", &frame, hash,
                          {{"confirmed_category_identity", resulting.identity}, {"confirmed_category_label", resulting.label}});
            } else {
                category_ = CategoryLabelNormalizer::removingEmoji(resulting.label);
                categoryIdentity_ = CategoryLabelNormalizer::removingEmoji(resulting.identity);
                progressTracker_.reset();
                scrollIndex_ = 0;
                emitDebug(lk, "category_recovered_to_new_category", &frame, hash,
                          {{"confirmed_category_identity", resulting.identity},
                           {"confirmed_category_label", resulting.label},
                           {"was_identity_changed", boolText(!identityEqual)},
                           {"was_label_changed", boolText(!labelEqual)}});
            }
            requiresCategoryRecovery_ = false;
            if (waitForSecondary) {
                if (auto queue = activeQueue_) {
                    lk.unlock();
                    queue->discardBufferedAndPending();
                    lk.lock();
                }
                shouldSubmitCurrentStableFrame_ = false;
                pauseReason_.reset();
                emitDebug(lk, "primary_transition_waiting_for_prepared_secondary_frame", &frame, hash,
                          {{"primary_category", c.label}, {"prepared_category", resulting.label}});
                return false;
            }
        }
    }

    // Heading filter and the commit record.
    requiresReclassification_ = false;
    pauseReason_.reset();
    lastUnconfirmedScreenHash_.reset();
    std::set<std::string> headings;
    auto addHeadings = [&](const std::string& label) {
        const CategoryPath path = CategoryPath::fromStorageLabel(label);
        if (!path.primary.empty()) headings.insert(identityOf(path.primary));
        if (!path.secondary.empty()) headings.insert(identityOf(path.secondary));
    };
    if (step.confirmed) addHeadings(step.confirmed->label);
    addHeadings(category_);
    for (const auto& product : screen.products) addHeadings(product.category);
    headings.erase("");
    std::vector<ProductDraft> kept;
    for (const auto& product : screen.products)
        if (!headings.count(headingKey(product.normalizedName))) kept.push_back(product);
    const size_t dropped = screen.products.size() - kept.size();
    if (dropped > 0) {
        std::string joined;
        for (const auto& h : headings) joined += (joined.empty() ? "" : ",") + h;
        emitDebug(lk, "category_heading_products_ignored", &frame, hash,
                  {{"ignored_count", decimalInt(dropped)}, {"heading_labels", joined}});
    }
    step.commit = ScreenCommit{runID_, category_, frame.id, hash, scrollIndex_, std::move(kept)};
    emitDebug(lk, "commit_started", &frame, hash,
              {{"category", category_},
               {"products", decimalInt(step.commit.products.size())},
               {"parse_failures", decimalInt(screen.parseFailures.size())},
               {"scroll_index", decimalInt(scrollIndex_)}});
    return true;
}

bool CollectionPipeline::commitScreen(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;
    const double t0 = clock_->now();
    lk.unlock();
    std::exception_ptr error;
    try {
        step.result = repository_->commitScreen(step.commit);
    } catch (...) {
        error = std::current_exception();
    }
    const double t1 = clock_->now();
    lk.lock();
    if (error) {
        state_ = CollectionState::failed("commit failed");
        signalStateChangeLocked();
        std::rethrow_exception(error);
    }
    if (metricsRecorder_) {
        lk.unlock();
        metricsRecorder_->recordTransaction(std::max(0.0, t1 - t0));
        lk.lock();
    }
    for (const auto& product : step.commit.products) committedCategoryIdentities_.insert(identityOf(product.category));
    emitDebug(lk, "commit_done", &frame, hash,
              {{"inserted_products", decimalInt(step.result.insertedProducts)},
               {"existing_products", decimalInt(step.result.existingProducts)},
               {"inserted_relationships", decimalInt(step.result.insertedCategoryRelationships)}});

    for (const auto& [cardIndex, reason] : step.issues) {
        const std::string failure =
            storeIssue(lk, ProductIssue{runID_, category_, frame.id, hash, scrollIndex_, cardIndex, reason, clock_->now()});
        if (!failure.empty()) {
            log(lk, CollectionLogEvent::warning("问题品记录失败：" + failure));
            emitDebug(lk, "issue_record_failed", &frame, hash,
                      {{"card_index", decimalInt(cardIndex)}, {"reason", reason}, {"error", failure}});
        }
    }
    return isRunningLocked();
}

void CollectionPipeline::failNavigation(Lock& lk, std::exception_ptr error) {
    if (isNavigationError(error, NavigationControllerError::Case::authorizationRevoked)) {
        if (!isRunningLocked()) return;
        state_ = CollectionState::failed("navigation authorization revoked");
        signalStateChangeLocked();
        throw NavigationControllerError(NavigationControllerError::Case::authorizationRevoked);
    }
    state_ = CollectionState::failed("navigation failed");
    signalStateChangeLocked();
    std::rethrow_exception(error);
}

void CollectionPipeline::afterCommit(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;

    if (auto queue = activeQueue_) {
        lk.unlock();
        const bool backpressured = queue->isBackpressured() || queue->pendingSenderCount() > 0;
        if (backpressured) queue->discardBufferedAndPending();
        lk.lock();
        if (backpressured) emitDebug(lk, "backpressured_queue_cleared", &frame, hash, {});
    }

    auto allowed = [&](const char* reason) {
        lk.unlock();
        const bool ok = navigationAllowed_();
        lk.lock();
        if (ok) return true;
        revokeNavigation();
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        emitDebug(lk, "navigation_blocked", &frame, hash, {{"reason", reason}});
        signalStateChangeLocked();
        return false;
    };
    if (!allowed("navigationAllowed_false")) return;
    if (!isRunningLocked()) return;

    CategoryProgressDecision decision =
        progressTracker_.observe(FrameObservation{hash, step.result.insertedProducts, false, step.screen.hasBottomMarker, true,
                                                  visibleProductsSignature(step.commit.products)});
    recordSuccessfulProcessingDuration(lk, step.processingStart);
    if (decision == CategoryProgressDecision::categoryComplete && requireControlledScrollBeforeCompletion_)
        decision = CategoryProgressDecision::continueScrolling;

    if (decision != CategoryProgressDecision::categoryComplete) {
        const int n = scrollTimingPolicy_.delayMilliseconds(scrollTimingSample_());
        step.charge(EngineTimeKind::other, clock_->monotonicNow());
        if (n > 0) {
            emitDebug(lk, "scroll_delay_started", &frame, hash, {{"delay_ms", decimalInt(n)}});
            auto source = std::make_shared<std::stop_source>();
            pendingScrollDelay_ = source;
            lk.unlock();
            bool cancelled = false;
            std::exception_ptr error;
            {
                std::stop_callback link(Task::currentStopToken(), [source] { source->request_stop(); });
                try {
                    Task::withStopToken(source->get_token(), [&] {
                        if (scrollDelay_)
                            scrollDelay_(n / 1000.0);
                        else
                            clock_->sleep(n / 1000.0);
                    });
                } catch (const CancellationError&) {
                    cancelled = true;
                } catch (...) {
                    error = std::current_exception();
                }
            }
            step.charge(EngineTimeKind::scrollPause, clock_->monotonicNow());
            lk.lock();
            if (pendingScrollDelay_ == source) pendingScrollDelay_.reset();
            if (cancelled || source->stop_requested()) return;
            if (error) {
                state_ = CollectionState::failed("scroll delay failed");
                signalStateChangeLocked();
                std::rethrow_exception(error);
            }
        }
        if (!isRunningLocked()) return;
        if (!allowed("navigationAllowed_false_after_delay")) return;
        if (!isRunningLocked()) return;

        // The poster takes window points; the list height is in pixels of the frame.
        const double scale = frame.scaleFactor > 0 && std::isfinite(frame.scaleFactor) ? frame.scaleFactor : 1.0;
        const int32_t delta = scrollPlanner_.delta(std::llround(double(listHeightPixels_) / scale));
        const bool controlled = scrollIndex_ == 0 || requireControlledScrollBeforeCompletion_;
        const NavigationPermit permit = navigationAuthorization_->makePermit();
        lk.unlock();
        step.charge(EngineTimeKind::other, clock_->monotonicNow());
        std::exception_ptr error;
        try {
            navigation_->scrollList(delta, listCenter_, targetPID_, permit);
        } catch (...) {
            error = std::current_exception();
        }
        step.charge(EngineTimeKind::scrolling, clock_->monotonicNow());
        lk.lock();
        if (error) return failNavigation(lk, error);
        emitDebug(lk, "scroll_list_done", &frame, hash,
                  {{"scroll_delta", decimalInt(delta)},
                   {"next_scroll_index", decimalInt(scrollIndex_ + 1)},
                   {"target_pid", decimalInt(targetPID_)}});
        scrollIndex_ += 1;
        if (controlled) {
            progressTracker_.reset();
            requireControlledScrollBeforeCompletion_ = false;
        }
        beginNavigationBoundary(lk, hash);
        return;
    }
    advanceCategory(lk, step);
}

void CollectionPipeline::advanceCategory(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;
    if (!categoryTraversal_) {
        state_ = CollectionState::completed();
        emitDebug(lk, "category_complete_without_traversal", &frame, hash, {});
        signalStateChangeLocked();
        return;
    }
    auto traversal = categoryTraversal_;
    NavigationPermit permit = navigationAuthorization_->makePermit();
    emitDebug(lk, "category_advance_request", &frame, hash, {{"current_identity", categoryIdentity_}});
    const std::string after = categoryIdentity_;
    lk.unlock();
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    CategoryAdvance advance;
    std::exception_ptr error;
    try {
        advance = traversal->advance(after, targetPID_, permit);
    } catch (...) {
        error = std::current_exception();
    }
    step.charge(EngineTimeKind::categoryAdvance, clock_->monotonicNow());
    lk.lock();
    // Navigation still paused by an earlier failed confirmation refuses the advance: the walk
    // could not confirm where it stands, which the paused path below handles.
    if (error && isNavigationError(error, NavigationControllerError::Case::automationPaused)) {
        emitDebug(lk, "category_advance_refused_while_paused", &frame, hash, {});
        advance = CategoryAdvance::paused();
        error = nullptr;
    }
    if (error) return failNavigation(lk, error);

    switch (advance.kind) {
        case CategoryAdvance::Kind::selected:
            category_ = advance.target.label;
            categoryIdentity_ = advance.target.identity;
            consecutiveCategoryAdvancePauses_ = 0;
            progressTracker_.reset();
            scrollIndex_ = 0;
            emitDebug(lk, "category_advanced", &frame, hash,
                      {{"next_identity", advance.target.identity}, {"next_label", advance.target.label}});
            beginNavigationBoundary(lk, std::nullopt);
            return;
        case CategoryAdvance::Kind::complete:
            consecutiveCategoryAdvancePauses_ = 0;
            state_ = CollectionState::completed();
            emitDebug(lk, "category_walk_complete", &frame, hash, {});
            signalStateChangeLocked();
            return;
        case CategoryAdvance::Kind::paused:
            break;
    }

    // Staying in the category means scrolling on, which a pause left by a failed confirmation
    // would refuse; deciding to stay settles that confirmation.
    auto liftConfirmationPause = [&] {
        auto* resuming = dynamic_cast<CategoryRecoveryResuming*>(traversal.get());
        if (!resuming) return;
        lk.unlock();
        resuming->resumeAfterManualCheck();
        lk.lock();
    };
    consecutiveCategoryAdvancePauses_ += 1;
    // Advances that keep failing would otherwise collect the same list end for ever while the
    // run shows 采集中: the operator has to look at the phone.
    if (consecutiveCategoryAdvancePauses_ >= kAdvancePauseLimit) {
        const int reached = consecutiveCategoryAdvancePauses_;
        consecutiveCategoryAdvancePauses_ = 0;
        progressTracker_.reset();
        std::string text = "分类推进连续失败，已停在类目 \"" + category_ + "\"，请确认手机上的分类后继续。";
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::replace(text.begin(), text.end(), '\r', ' ');
        log(lk, CollectionLogEvent::warning(text));
        emitDebug(lk, "category_advance_retries_exceeded", &frame, hash,
                  {{"category", category_}, {"pause_count", decimalInt(reached)}});
        shouldSubmitCurrentStableFrame_ = false;
        liftConfirmationPause();
        if (cancellationRequested_ || !state_.is(CollectionState::Kind::running)) return;
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryConfirmation);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        signalStateChangeLocked();
        return;
    }
    if (interactionMode_ == CollectionInteractionMode::manual) {
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryConfirmation);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        signalStateChangeLocked();
        return;
    }
    shouldSubmitCurrentStableFrame_ = false;
    auto* skipper = dynamic_cast<CategorySkipControlling*>(traversal.get());
    if (!skipper) {
        log(lk, CollectionLogEvent::warning("无法确认下一个分类，保持当前位置继续识别"));
        emitDebug(lk, "category_skip_not_supported", &frame, hash, {{"category", category_}});
        return;
    }
    permit = navigationAuthorization_->makePermit();
    lk.unlock();
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    CategoryAdvance skipped;
    std::exception_ptr skipError;
    try {
        skipped = skipper->skip(after, targetPID_, permit);
    } catch (...) {
        skipError = std::current_exception();
    }
    step.charge(EngineTimeKind::categoryAdvance, clock_->monotonicNow());
    lk.lock();
    if (skipError) {
        const std::string description = describe(skipError);
        log(lk, CollectionLogEvent::warning("跳过异常分类失败，保持当前位置继续识别：" + description));
        emitDebug(lk, "category_skip_failed", &frame, hash, {{"skip_error", description}});
        liftConfirmationPause();
        return;
    }
    switch (skipped.kind) {
        case CategoryAdvance::Kind::selected:
            category_ = skipped.target.label;
            categoryIdentity_ = skipped.target.identity;
            progressTracker_.reset();
            scrollIndex_ = 0;
            // Only a skip that passed over a category still unread tells the operator so: the
            // walk cannot confirm a section whose heading the list never brought to the top, but
            // the list may have run into it and read its products on the way.
            if (!skipped.passedOver.empty() && !committedCategoryIdentities_.count(identityOf(skipped.passedOver)))
                log(lk, CollectionLogEvent::warning("已跳过无法确认的分类，继续采集 " + skipped.target.label));
            emitDebug(lk, "category_skipped", &frame, hash,
                      {{"skipped_identity", skipped.target.identity},
                       {"skipped_label", skipped.target.label},
                       {"passed_over", skipped.passedOver}});
            beginNavigationBoundary(lk, std::nullopt);
            return;
        case CategoryAdvance::Kind::complete:
            state_ = CollectionState::completed();
            emitDebug(lk, "category_walk_complete", &frame, hash, {});
            signalStateChangeLocked();
            return;
        case CategoryAdvance::Kind::paused:
            log(lk, CollectionLogEvent::warning("后续分类暂时无法确认，保持当前位置继续识别"));
            emitDebug(lk, "category_advance_wait", &frame, hash, {});
            liftConfirmationPause();
            return;
    }
}

}  // namespace zintaro
