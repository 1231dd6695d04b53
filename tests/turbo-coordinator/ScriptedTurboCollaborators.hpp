#pragma once
// The scripted collaborators of the coordinator: a card assembler, recogniser, picture store
// and validator of a few lines each, the frame loader, the disk and an input tap that never fires.

#include "ScriptedTurboPhone.hpp"

namespace zintaro::scripted {

// Reads raw frames through the store's "disk": a removed file cannot be read.
class ScriptedFrameLoader final : public TurboFrameLoading {
public:
    explicit ScriptedFrameLoader(std::shared_ptr<DurableStore> store) : store_(std::move(store)) {}
    BgraImage load(const TurboFrameRecord& record) override {
        std::lock_guard lock(store_->mutex);
        if (!store_->rawFiles.count(record.relativePath)) throw std::runtime_error("raw frame missing");
        return BgraImage(4, 4, 16, std::vector<uint8_t>(64, 0));
    }

private:
    std::shared_ptr<DurableStore> store_;
};

// Clusters observations by structural hash and seals a cluster once it holds `sealAfter`
// observations, or at the confirmed end.
class ScriptedAssembler final : public TurboCardEvidenceAssembling {
public:
    explicit ScriptedAssembler(int sealAfter) : sealAfter_(sealAfter) {}
    // Called once the answer of unresolvedFrameIDs is taken, with the number of ingests it saw.
    std::function<void(int)> afterUnresolved;
    // Called before an ingest takes its observations; a test may hold it there.
    std::function<void(const std::vector<TurboCardObservation>&)> beforeIngest;
    // Called once an ingest has taken its observations.
    std::function<void(const std::vector<TurboCardObservation>&)> afterIngest;
    TurboCardIngestResult ingest(const std::vector<TurboCardObservation>& observations, double,
                                 const Uuid& batchID) override {
        if (beforeIngest) beforeIngest(observations);
        struct After {
            const std::function<void(const std::vector<TurboCardObservation>&)>& call;
            const std::vector<TurboCardObservation>& observations;
            ~After() {
                if (call) call(observations);
            }
        } after{afterIngest, observations};
        std::lock_guard lock(mutex_);
        ++ingestCount_;
        TurboCardIngestResult result;
        std::set<Uuid> cutNow;
        for (const auto& observation : observations) {
            const Uuid id = cardIdentity(batchID, observation.structuralHash);
            if (sealed_.count(id)) continue;
            auto& cluster = open_[id];
            cluster.push_back(observation);
            if (!observation.isComplete) {
                // A card cut by the viewport waits for a frame that shows it whole.
                auto& requirement = cut_.try_emplace(id).first->second;
                requirement.batchID = batchID;
                requirement.interval = {observation.logicalRect.minY(), observation.logicalRect.maxY()};
                requirement.structuralHash = observation.structuralHash;
                requirement.observedFrameIDs.push_back(observation.frameID);
                requirement.observedFrameIDs = sortedIDs(requirement.observedFrameIDs);
                cutNow.insert(id);
                continue;
            }
            // A card handed to an incomplete-card rescan is sealed by that rescan only.
            if (!awaitingRescan_.count(id) && completeCount(cluster) >= sealAfter_) {
                result.sealedTracks.push_back(seal(id));
                cutNow.erase(id);
            }
        }
        for (const auto& id : cutNow) result.rescanRequirements.push_back(cut_.at(id));
        return result;
    }
    TurboCardIngestResult sealConfirmedEnd(const Uuid&, std::optional<double> sectionEndY = std::nullopt) override {
        std::lock_guard lock(mutex_);
        TurboCardIngestResult result;
        std::vector<Uuid> ids, pastSectionEnd;
        for (const auto& [id, cluster] : open_) {
            if (awaitingRescan_.count(id)) continue;
            if (completeCount(cluster) > 0) {
                ids.push_back(id);
            } else if (const auto& interval = cut_.at(id).interval;
                       sectionEndY && (interval.startY + interval.endY) / 2 >= *sectionEndY) {
                pastSectionEnd.push_back(id);  // the next section's card, as the production assembler drops it
            } else {
                result.rescanRequirements.push_back(cut_.at(id));  // never seen whole
                awaitingRescan_.insert(id);
            }
        }
        for (const auto& id : ids) result.sealedTracks.push_back(seal(id));
        for (const auto& id : pastSectionEnd) {
            open_.erase(id);
            cut_.erase(id);
        }
        return result;
    }
    TurboCardIngestResult sealIncompleteCardEvidence(const TurboRescanTask& task, const std::vector<Uuid>&,
                                                     const Uuid& batchID) override {
        std::lock_guard lock(mutex_);
        const Uuid id = cardIdentity(batchID, *task.structuralHash);
        if (!open_.count(id)) throw TurboEvidenceError(TurboEvidenceError::Case::incompleteCard, id);
        awaitingRescan_.erase(id);
        TurboCardIngestResult result;
        result.sealedTracks.push_back(seal(id));
        return result;
    }
    TurboCardEvidence assemble(const TurboCardTrack& track, const std::unordered_map<Uuid, TurboFrameRecord>& records,
                               const TurboCoverageEvidence& coverage, const TurboCategoryProof& proof,
                               TurboFrameLoading& loader) override {
        TurboCardEvidence evidence;
        evidence.id = track.id;
        evidence.batchID = track.batchID;
        evidence.logicalRect = track.logicalRect;
        evidence.isCompleteCard = true;
        // Like the production assembler, the card is read only where it was seen whole.
        std::vector<TurboCardObservation> whole;
        for (const auto& o : track.observations)
            if (o.isComplete) whole.push_back(o);
        if (whole.empty()) whole = track.observations;
        for (const auto& o : whole) {
            const auto& record = records.at(o.frameID);
            loader.load(record);
            evidence.textSources.push_back({o.frameID, o.batchID, record.capturedAt, o.sourceCardRect, o.sourceTextRect, 1});
        }
        const auto& first = whole.front();
        evidence.image = TurboImageEvidence{first.frameID, first.batchID, first.sourceCardRect, first.sourceImageRect, 1, false};
        evidence.categoryProofReference = {proof.batchID, proof.navigationEpoch, Uuid(), {}};
        evidence.coverage = coverage;
        return evidence;
    }
    std::unordered_set<Uuid> unresolvedFrameIDs(const Uuid&) override {
        std::unordered_set<Uuid> frames;
        int ingests;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, cluster] : open_)
                for (const auto& o : cluster) frames.insert(o.frameID);
            ingests = ingestCount_;
        }
        if (afterUnresolved) afterUnresolved(ingests);
        return frames;
    }
    void finishBatch(const Uuid&) override {
        std::lock_guard lock(mutex_);
        if (!open_.empty()) throw TurboEvidenceError(TurboEvidenceError::Case::unfinishedBatch);
    }

private:
    static int completeCount(const std::vector<TurboCardObservation>& cluster) {
        return static_cast<int>(std::count_if(cluster.begin(), cluster.end(), [](const auto& o) { return o.isComplete; }));
    }
    static std::vector<Uuid> sortedIDs(std::vector<Uuid> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    TurboCardTrack seal(const Uuid& id) {
        auto cluster = std::move(open_.at(id));
        open_.erase(id);
        sealed_.insert(id);
        TurboCardTrack track;
        track.id = id;
        track.batchID = cluster.front().batchID;
        track.logicalRect = cluster.front().logicalRect;
        track.observations = cluster;
        return track;
    }
    std::mutex mutex_;
    int sealAfter_;
    std::map<Uuid, std::vector<TurboCardObservation>> open_;
    std::set<Uuid> sealed_;
    std::map<Uuid, TurboCardRescanRequirement> cut_;  // cards seen cut, by identity
    std::set<Uuid> awaitingRescan_;
    int ingestCount_ = 0;
};

class ScriptedRecognizer final : public TurboConsensusRecognizing {
public:
    std::function<void(const TurboCardEvidence&)> before;  // a test may stop here
    std::function<bool(const TurboCardEvidence&)> unreadable;
    std::exception_ptr unreadableError = std::make_exception_ptr(std::runtime_error("no agreement on the name"));
    TurboRecognizedCard recognize(const TurboCardEvidence& evidence,
                                  const std::unordered_map<Uuid, TurboFrameRecord>& records, const TurboCategoryProof&,
                                  TurboFrameLoading& loader) override {
        if (before) before(evidence);
        for (const auto& source : evidence.textSources) loader.load(records.at(source.frameID));
        if (unreadable && unreadable(evidence)) std::rethrow_exception(unreadableError);
        TurboRecognizedCard card;
        card.cardID = evidence.id;
        card.name = "card " + evidence.id.uppercaseString().substr(0, 8);
        card.currentPriceCents = 990;
        return card;
    }
};

class ScriptedPictures final : public TurboProductImageStoring {
public:
    StoredProductImage storeProductImage(const TurboCardEvidence& evidence,
                                         const std::unordered_map<Uuid, TurboFrameRecord>& records,
                                         TurboFrameLoading& loader) override {
        loader.load(records.at(evidence.image->frameID));
        return {"images/" + evidence.id.uppercaseString() + ".webp", 7, evidence.image->frameID};
    }
};

class ScriptedDisk final : public DiskCapacityProviding {
public:
    std::atomic<uint64_t> bytes{30'000'000'000ULL};
    std::function<void()> before;
    uint64_t availableBytes(const std::string&) override {
        if (before) before();
        return bytes;
    }
};

class ScriptedValidator final : public TurboResultValidating {
public:
    std::function<bool(const TurboRecognizedCard&)> rejects;
    TurboValidatedProduct validate(const TurboRecognizedCard& card, const TurboCardEvidence& evidence,
                                   const TurboCategoryBatch& batch, const TurboCategoryProof&,
                                   const std::unordered_map<Uuid, TurboFrameRecord>&,
                                   const std::unordered_map<Uuid, TurboFramePlacement>&, const StoredProductImage& image,
                                   const TurboCoverageEvidence*) const override {
        if (rejects && rejects(card)) throw std::runtime_error("reading does not match its evidence");
        ProductDraft draft;
        draft.rawName = draft.normalizedName = card.name;
        draft.category = batch.category.storageLabel();
        draft.regularPriceCents = card.currentPriceCents;
        draft.imageRelativePath = image.relativePath;
        draft.sourceCaptureID = image.sourceCaptureID;
        return TurboValidatedProduct(draft, card.agreeingSourceFrameIDs, evidence.coverage);
    }
};

class NoInputTap final : public InputEventTapDriving {
public:
    void start(Handler) override {}
    void stop() override {}
};

}  // namespace zintaro::scripted
