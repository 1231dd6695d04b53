// Shared text recognition of one category batch: the generation, the cache of finished
// readings, flights that later callers join, and the flight itself (frames, contact sheets,
// one recognition request per sheet, lines mapped back to their crops).
#include <algorithm>
#include <cstring>

#include "support/Task.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"

namespace zintaro {

// ---- Flight state ----

void TurboOCRFlightState::resolve(TurboOCRFlightCompletion completion) {
    {
        std::lock_guard lock(lock_);
        if (completion_) return;
        completion_ = std::move(completion);
    }
    resolved_.notify_all();
}

TurboOCRFlightCompletion TurboOCRFlightState::value() {
    std::unique_lock lock(lock_);
    resolved_.wait(lock, [&] { return completion_.has_value(); });
    return *completion_;
}

bool TurboOCRFlightState::isCancelled() const {
    std::lock_guard lock(lock_);
    return completion_ && completion_->cancelled;
}

bool TurboOCRFlightState::isResolved() const {
    std::lock_guard lock(lock_);
    return completion_.has_value();
}

// ---- Generations ----

TurboOCRBatchGeneration TurboConsensusRecognizer::activate(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    if (activeGeneration_ && activeGeneration_->batchID == batchID) return *activeGeneration_;
    invalidateLocked();
    activeGeneration_ = TurboOCRBatchGeneration{batchID, Uuid::random()};
    return *activeGeneration_;
}

void TurboConsensusRecognizer::invalidateActiveGeneration() {
    std::lock_guard lock(mutex_);
    invalidateLocked();
}

void TurboConsensusRecognizer::endBatch(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    if (activeGeneration_ && activeGeneration_->batchID == batchID) invalidateLocked();
}

void TurboConsensusRecognizer::invalidateLocked() {
    // Resolving takes only the flight's own lock, never ours, so it is safe under the mutex.
    std::unordered_set<Uuid> seen;
    for (const auto& [key, flight] : inFlight_)
        if (seen.insert(flight.id).second) flight.completion->resolve(TurboOCRFlightCompletion::cancellation());
    inFlight_.clear();
    cache_.clear();
    readAs_.clear();
    activeGeneration_.reset();
}

void TurboConsensusRecognizer::validateActive(const TurboOCRBatchGeneration& generation) const {
    std::lock_guard lock(mutex_);
    validateActiveLocked(generation);
}

void TurboConsensusRecognizer::validateActiveLocked(const TurboOCRBatchGeneration& generation) const {
    if (!activeGeneration_ || *activeGeneration_ != generation) throw TurboConsensusError::batchInvalidated(generation.batchID);
}

std::optional<TurboOCRBatchGeneration> TurboConsensusRecognizer::activeGeneration() const {
    std::lock_guard lock(mutex_);
    return activeGeneration_;
}

std::optional<TurboOCRCacheEntry> TurboConsensusRecognizer::cachedEntry(const TurboOCRCacheKey& key) const {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(key);
    if (found == cache_.end()) return std::nullopt;
    return TurboOCRCacheEntry::success(found->second);
}

bool TurboConsensusRecognizer::isInFlight(const TurboOCRCacheKey& key) const {
    std::lock_guard lock(mutex_);
    return inFlight_.count(key) > 0;
}

bool TurboConsensusRecognizer::readFromSamePixels(const TurboOCRCacheKey& a, const TurboOCRCacheKey& b) const {
    std::lock_guard lock(mutex_);
    if (!cache_.count(a) || !cache_.count(b)) return false;
    const auto root = [&](const TurboOCRCacheKey& k) {
        const auto found = readAs_.find(k);
        return found == readAs_.end() ? k : found->second;
    };
    return root(a) == root(b);
}

// ---- Publication ----

void TurboConsensusRecognizer::publish(const TurboOCRFlightResult& result, const TurboOCRInFlight& flight,
                                       const TurboOCRBatchGeneration& generation) {
    std::lock_guard lock(mutex_);
    if (!activeGeneration_ || *activeGeneration_ != generation) return;
    publishLocked(result, flight);
}

void TurboConsensusRecognizer::publishLocked(const TurboOCRFlightResult& result, const TurboOCRInFlight& flight) {
    for (const TurboOCRCacheKey& key : flight.keys) {
        const auto registered = inFlight_.find(key);
        if (registered == inFlight_.end() || registered->second.id != flight.id) continue;
        // Only successes are kept: a failed reading (a slow request, a frame not yet readable)
        // must not stay a failure for the rest of the batch; the next caller reads it again.
        const auto entry = result.entries.find(key);
        if (entry != result.entries.end() && entry->second.isSuccess()) {
            cache_[key] = *entry->second.lines;
            if (const auto read = result.readAs.find(key); read != result.readAs.end()) readAs_[key] = read->second;
            else readAs_.erase(key);
        }
        inFlight_.erase(registered);
    }
}

void TurboConsensusRecognizer::releaseLocked(const TurboOCRInFlight& flight) {
    for (const TurboOCRCacheKey& key : flight.keys) {
        const auto registered = inFlight_.find(key);
        if (registered != inFlight_.end() && registered->second.id == flight.id) inFlight_.erase(registered);
    }
}

void TurboConsensusRecognizer::removeCachedAccurateResults(const std::vector<PendingOCRRequest>& requests) {
    std::lock_guard lock(mutex_);
    for (const auto& request : requests) cache_.erase(key(request, OCRRecognitionLevel::accurate));
}

TurboOCRFlightResult TurboConsensusRecognizer::flightFailure(const TurboConsensusError& error,
                                                             const std::vector<TurboOCRCacheKey>& keys,
                                                             std::unordered_map<TurboOCRCacheKey, TurboOCRCacheEntry> preserving) {
    TurboOCRFlightResult result;
    result.entries = std::move(preserving);
    for (const auto& key : keys) result.entries.insert_or_assign(key, TurboOCRCacheEntry::failure(error));
    result.failure = error;
    result.failureKeys.insert(keys.begin(), keys.end());
    return result;
}

std::vector<TurboOCRCacheKey> TurboConsensusRecognizer::keysAffectedByBuildFailure(
    const std::vector<TurboOCRCacheKey>& keys, const std::unordered_map<TurboOCRCacheKey, OCRContactSheetRequest>& requests,
    const OCRContactSheetBuilder& sheetBuilder) {
    std::vector<TurboOCRCacheKey> affected;
    for (const auto& key : keys) {
        const auto request = requests.find(key);
        if (request == requests.end()) continue;
        try {
            sheetBuilder.build({request->second});
        } catch (const OCRContactSheetError&) {
            affected.push_back(key);
        }
    }
    return affected.empty() ? keys : affected;
}

// ---- The request lookup ----

TurboOCRResults TurboConsensusRecognizer::recognize(const std::vector<PendingOCRRequest>& requests, OCRRecognitionLevel level,
                                                    TurboFrameLoading& frameLoader, const TurboOCRBatchGeneration& generation) {
    std::unique_lock lock(mutex_);
    validateActiveLocked(generation);
    std::vector<TurboOCRCacheKey> keyList;
    std::unordered_map<TurboOCRCacheKey, PendingOCRRequest> table;
    for (const auto& request : requests) {
        const TurboOCRCacheKey k = key(request, level);
        if (table.emplace(k, request).second) keyList.push_back(k);
    }
    const std::unordered_set<TurboOCRCacheKey> requestedKeys(keyList.begin(), keyList.end());

    for (;;) {
        std::vector<TurboOCRCacheKey> missing;
        for (const auto& k : keyList)
            if (!cache_.count(k)) missing.push_back(k);
        if (missing.empty()) break;
        validateActiveLocked(generation);
        Task::checkCancellation();

        std::vector<TurboOCRInFlight> flights;
        std::unordered_set<Uuid> joined;
        std::vector<TurboOCRCacheKey> unclaimed;
        for (const auto& k : missing) {
            const auto found = inFlight_.find(k);
            if (found != inFlight_.end() && found->second.generation == generation) {
                if (joined.insert(found->second.id).second) flights.push_back(found->second);
            } else {
                unclaimed.push_back(k);
            }
        }
        std::optional<TurboOCRInFlight> own;
        std::unordered_map<TurboOCRCacheKey, PendingOCRRequest> ownRequests;
        if (!unclaimed.empty()) {
            own = TurboOCRInFlight{Uuid::random(), generation, {unclaimed.begin(), unclaimed.end()},
                                   std::make_shared<TurboOCRFlightState>()};
            for (const auto& k : unclaimed) {
                ownRequests.emplace(k, table.at(k));
                inFlight_[k] = *own;
            }
            flights.push_back(*own);
        }

        bool cancelled = Task::isCancelled();
        bool generationChanged = false;
        std::optional<TurboConsensusError> firstFailure;
        std::optional<TurboOCRFlightCompletion> ownOutcome;
        if (own) {
            lock.unlock();
            try {
                // Counted as it starts, outside the lock: the sink is someone else's.
                if (metrics_) metrics_->recordOCR(level);
                ownOutcome = TurboOCRFlightCompletion::completed(executeFlight(
                    unclaimed, ownRequests, level, frameLoader, *ocr_, sheetBuilder_, autoreleaseBoundary_, *own->completion));
            } catch (const CancellationError&) {
                ownOutcome = TurboOCRFlightCompletion::cancellation();
            } catch (...) {
                ownOutcome = TurboOCRFlightCompletion::completed(
                    flightFailure(TurboConsensusError::invalidEvidence(), unclaimed, {}));
            }
            own->completion->resolve(*ownOutcome);
            lock.lock();
        }

        for (const auto& flight : flights) {
            TurboOCRFlightCompletion outcome;
            const bool isOwn = own && flight.id == own->id;
            if (isOwn) {
                outcome = *ownOutcome;
            } else {
                lock.unlock();
                outcome = flight.completion->value();
                lock.lock();
            }
            cancelled = cancelled || Task::isCancelled();
            if (!activeGeneration_ || *activeGeneration_ != generation) {
                generationChanged = true;
                continue;
            }
            if (outcome.cancelled) {
                // A flight that ended cancelled while its batch stays active leaves nothing
                // behind: its keys are released so the next caller starts a fresh reading.
                releaseLocked(flight);
                if (isOwn) cancelled = true;
                continue;
            }
            publishLocked(outcome.result, flight);
            if (!firstFailure && outcome.result.failure) {
                for (const auto& k : outcome.result.failureKeys)
                    if (requestedKeys.count(k)) {
                        firstFailure = outcome.result.failure;
                        break;
                    }
            }
        }
        if (generationChanged || !activeGeneration_ || *activeGeneration_ != generation)
            throw TurboConsensusError::batchInvalidated(generation.batchID);
        if (cancelled) throw CancellationError();
        if (firstFailure) throw *firstFailure;
    }

    validateActiveLocked(generation);
    Task::checkCancellation();
    TurboOCRResults results;
    for (const auto& k : keyList) results.emplace(k, cache_.at(k));
    return results;
}

// ---- The flight ----

namespace {

void checkFlight(const TurboOCRFlightState& state) {
    if (state.isCancelled()) throw CancellationError();
}

bool insideImage(const OCRContactSheetRequest& r) {
    const TurboPixelRect whole{0, 0, r.sourceImage.width(), r.sourceImage.height()};
    return r.sourceImage.data() != nullptr && TurboConsensusRecognizer::contains(whole, r.sourcePixelRect) &&
           TurboConsensusRecognizer::contains(r.allowedSourceBounds, r.sourcePixelRect);
}

// Two crops of one kind holding the very same pixels.
bool samePixels(const OCRContactSheetRequest& a, const OCRContactSheetRequest& b) {
    if (!(a.scope == b.scope) || a.sourcePixelRect.width != b.sourcePixelRect.width ||
        a.sourcePixelRect.height != b.sourcePixelRect.height || !insideImage(a) || !insideImage(b))
        return false;
    const size_t rowBytes = static_cast<size_t>(a.sourcePixelRect.width) * 4;
    for (int64_t y = 0; y < a.sourcePixelRect.height; ++y) {
        const uint8_t* p = a.sourceImage.row(static_cast<int>(a.sourcePixelRect.y + y)) + a.sourcePixelRect.x * 4;
        const uint8_t* q = b.sourceImage.row(static_cast<int>(b.sourcePixelRect.y + y)) + b.sourcePixelRect.x * 4;
        if (std::memcmp(p, q, rowBytes) != 0) return false;
    }
    return true;
}

}  // namespace

TurboOCRFlightResult TurboConsensusRecognizer::executeFlight(
    const std::vector<TurboOCRCacheKey>& orderedKeys, const std::unordered_map<TurboOCRCacheKey, PendingOCRRequest>& requests,
    OCRRecognitionLevel level, TurboFrameLoading& frameLoader, TurboOCRRecognizing& ocr,
    const OCRContactSheetBuilder& sheetBuilder, const TurboAutoreleaseBoundary& autoreleaseBoundary,
    const TurboOCRFlightState& flightState) {
    checkFlight(flightState);
    std::unordered_map<TurboOCRCacheKey, TurboOCRCacheEntry> entries;
    std::unordered_map<Uuid, BgraImage> images;
    std::vector<OCRContactSheetRequest> sheetRequests;
    std::unordered_map<TurboOCRCacheKey, OCRContactSheetRequest> sheetRequestsByKey;

    const auto keysOfFrame = [&](const Uuid& frameID) {
        std::vector<TurboOCRCacheKey> keys;
        for (const auto& k : orderedKeys) {
            const auto request = requests.find(k);
            if (request != requests.end() && request->second.source.record.id == frameID) keys.push_back(k);
        }
        return keys;
    };

    for (const auto& k : orderedKeys) {
        checkFlight(flightState);
        const auto found = requests.find(k);
        if (found == requests.end()) return flightFailure(TurboConsensusError::invalidEvidence(), orderedKeys, entries);
        const PendingOCRRequest& request = found->second;
        const TurboFrameRecord& record = request.source.record;
        auto image = images.find(record.id);
        if (image == images.end()) {
            BgraImage loaded;
            try {
                loaded = frameLoader.load(record);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                return flightFailure(TurboConsensusError::missingRawFrame(record.id), keysOfFrame(record.id), entries);
            }
            checkFlight(flightState);
            image = images.emplace(record.id, std::move(loaded)).first;
        }
        if (image->second.width() != record.width || image->second.height() != record.height)
            return flightFailure(TurboConsensusError::invalidRawFrame(record.id), keysOfFrame(record.id), entries);
        OCRContactSheetRequest sheetRequest{request.cardID, request.scope,     record.id,
                                            image->second,  request.pixelRect, request.allowedBounds};
        sheetRequests.push_back(sheetRequest);
        sheetRequestsByKey.emplace(k, std::move(sheetRequest));
    }

    // A card that stood still, or moved by whole pixels, between two frames shows the very same
    // pixels in both: the recogniser reads such a crop once, and its lines go to the other
    // crop's place in its own frame.
    std::vector<OCRContactSheetRequest> readRequests;
    std::unordered_map<TurboOCRCacheKey, std::vector<TurboOCRCacheKey>> copiesByKey;  // by the crop read for them
    for (const OCRContactSheetRequest& request : sheetRequests) {
        const auto original = std::find_if(readRequests.begin(), readRequests.end(),
                                           [&](const OCRContactSheetRequest& r) { return samePixels(r, request); });
        if (original == readRequests.end()) {
            readRequests.push_back(request);
        } else {
            copiesByKey[TurboOCRCacheKey{original->sourceFrameID, original->sourcePixelRect, level}].push_back(
                TurboOCRCacheKey{request.sourceFrameID, request.sourcePixelRect, level});
        }
    }

    checkFlight(flightState);
    std::vector<OCRContactSheet> sheets;
    try {
        sheets = autoreleaseBoundary.run(TurboAutoreleaseUnit::consensusContactSheet,
                                         [&] { return sheetBuilder.build(readRequests); });
    } catch (const OCRContactSheetError& error) {
        return flightFailure(TurboConsensusError::contactSheet(error),
                             keysAffectedByBuildFailure(orderedKeys, sheetRequestsByKey, sheetBuilder), entries);
    }
    checkFlight(flightState);

    const std::vector<OCRSemanticRegion> wholeSheet{{RecognizedLineRole::other, NormalizedRect{0, 0, 1, 1}}};
    for (const OCRContactSheet& sheet : sheets) {
        checkFlight(flightState);
        std::vector<TurboOCRCacheKey> sheetKeys;
        for (const auto& mapping : sheet.mappings)
            sheetKeys.push_back(TurboOCRCacheKey{mapping.sourceFrameID, mapping.sourcePixelRect, level});
        const size_t readCount = sheetKeys.size();
        for (size_t i = 0; i < readCount; ++i)
            if (const auto copies = copiesByKey.find(sheetKeys[i]); copies != copiesByKey.end())
                sheetKeys.insert(sheetKeys.end(), copies->second.begin(), copies->second.end());
        std::vector<RecognizedLine> recognized;
        try {
            recognized = autoreleaseBoundary.run(TurboAutoreleaseUnit::consensusOCR, [&] {
                return level == OCRRecognitionLevel::accurate ? ocr.recognizeAccurately(sheet.image, wholeSheet)
                                                              : ocr.recognizeFast(sheet.image, wholeSheet);
            });
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            return flightFailure(TurboConsensusError::ocrFailed(), sheetKeys, entries);
        }
        checkFlight(flightState);
        std::unordered_map<TurboOCRCacheKey, std::vector<TurboMappedOCRLine>> lines;
        for (const auto& k : sheetKeys) lines[k];
        try {
            autoreleaseBoundary.run(TurboAutoreleaseUnit::consensusMapping, [&] {
                for (const RecognizedLine& line : recognized) {
                    const OCRContactSheetMappedLine mapped = sheetBuilder.map(line, sheet);
                    const TurboOCRCacheKey k{mapped.mapping.sourceFrameID, mapped.mapping.sourcePixelRect, level};
                    const auto slot = lines.find(k);
                    if (slot == lines.end()) throw OCRContactSheetError(OCRContactSheetError::Case::unmappedRecognition);
                    slot->second.push_back(TurboMappedOCRLine{mapped.localLine, mapped.sourcePixelRect});
                }
            });
        } catch (const OCRContactSheetError& error) {
            return flightFailure(TurboConsensusError::contactSheet(error), sheetKeys, entries);
        }
        for (size_t i = 0; i < readCount; ++i) {
            const TurboOCRCacheKey& k = sheetKeys[i];
            const auto copies = copiesByKey.find(k);
            if (copies == copiesByKey.end()) continue;
            for (const TurboOCRCacheKey& copy : copies->second) {
                const int64_t dx = copy.pixelRect.x - k.pixelRect.x, dy = copy.pixelRect.y - k.pixelRect.y;
                auto& moved = lines[copy];
                moved = lines[k];
                for (auto& l : moved) {
                    l.sourcePixelRect.x += dx;
                    l.sourcePixelRect.y += dy;
                }
            }
        }
        checkFlight(flightState);
        for (const auto& k : sheetKeys) {
            auto& keyLines = lines[k];
            sortInReadingOrder(keyLines);
            entries.insert_or_assign(k, TurboOCRCacheEntry::success(keyLines));
        }
    }
    checkFlight(flightState);
    TurboOCRFlightResult result;
    result.entries = std::move(entries);
    for (const auto& [original, copies] : copiesByKey)
        for (const auto& copy : copies) result.readAs.emplace(copy, original);
    return result;
}

}  // namespace zintaro
