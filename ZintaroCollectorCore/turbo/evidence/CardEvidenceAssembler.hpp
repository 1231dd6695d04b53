#pragma once
// Follows the product cards of one category batch across the frames of a continuous scroll:
// joins each frame's card observations into open clusters, seals a cluster into a card
// track under a reproducible identity (below the scan watermark, at the proven end of the
// list, or after a dedicated rescan), and assembles a sealed track's self-contained proof.
// Every state change works on a copy and is stored only on success, so a thrown
// TurboEvidenceError leaves the assembler as it was. Safe to share between threads.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "turbo/evidence/TurboCardTrackIdentity.hpp"
#include "turbo/evidence/TurboFrameAssignment.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboFrameLoading.hpp"

namespace zintaro {

class CardEvidenceAssembler final : public TurboCardEvidenceAssembling {
public:
    static constexpr double defaultMinimumObservationReach = 32;

    // A reach that is not finite or is negative becomes 32.
    explicit CardEvidenceAssembler(double minimumObservationReach);
    CardEvidenceAssembler(double minimumObservationReach, TurboIdentifierDeriver identifierDeriver);
    CardEvidenceAssembler(double minimumObservationReach, TurboIdentifierDeriver identifierDeriver,
                          TurboIdentifierFinalizer identifierFinalizer);

    TurboCardIngestResult ingest(const std::vector<TurboCardObservation>& observations, double scanWatermarkY,
                                 const Uuid& batchID) override;
    // A cluster whose centre lies at or past sectionEndY is dropped, not left for a rescan: a
    // frame analysed before the batch's section was known kept it, later frames drop it.
    TurboCardIngestResult sealConfirmedEnd(const Uuid& batchID,
                                           std::optional<double> sectionEndY = std::nullopt) override;
    TurboCardIngestResult sealIncompleteCardEvidence(const TurboRescanTask& task,
                                                     const std::vector<Uuid>& completeProofFrameIDs,
                                                     const Uuid& batchID) override;
    TurboCardEvidence assemble(const TurboCardTrack& track,
                               const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                               const TurboCoverageEvidence& coverage, const TurboCategoryProof& categoryProof,
                               TurboFrameLoading& frameLoader) override;
    std::unordered_set<Uuid> unresolvedFrameIDs(const Uuid& batchID) override;
    void finishBatch(const Uuid& batchID) override;
    void restoreStoredCards(const Uuid& batchID, const std::vector<Rect>& cardRects) override;
    void restoreStoredRescans(const Uuid& batchID, const std::vector<TurboRescanTask>& tasks) override;

    // The entry evidence and the one divider a track falls under. Reads no state.
    static TurboCategoryProofReference categoryProofReference(const TurboCardTrack& track,
                                                              const TurboCategoryProof& proof);
    // Re-derives the track's identity and proves one sealing route; throws invalidSealedTrack.
    void validateSealedTrack(const TurboCardTrack& track) const;

    double minimumObservationReach() const { return minimumObservationReach_; }

private:
    struct DedicatedSealProof {
        Uuid taskID;
        Uuid batchID;
        TurboLogicalInterval interval;
        uint64_t structuralHash = 0;
        std::set<Uuid> observedFrameIDs;
        std::set<Uuid> completeProofFrameIDs;
    };
    struct State {
        std::optional<Uuid> batchID;
        double highestWatermark = 0;
        std::vector<OpenCluster> clusters;
        std::unordered_set<std::string> sealedKeys;
        std::vector<SealedCardFingerprint> sealedCards;
        std::unordered_map<Uuid, std::string> identifierKeys;
        std::unordered_set<Uuid> confirmedEndTrackIDs;
        std::unordered_map<Uuid, DedicatedSealProof> dedicatedSealProofs;
        std::unordered_map<Uuid, std::vector<TurboCardObservation>> frameLedger;
    };

    IdentifierResolution resolve(const std::string& key) const;
    // Registers the key and its fingerprint and builds the track; throws identifierCollision.
    TurboCardTrack sealCluster(State& state, const Uuid& batchID, const OpenCluster& cluster, const Rect& rect,
                               const std::string& key) const;
    static void checkBatch(const State& state, const Uuid& batchID);
    static void sortTracks(std::vector<TurboCardTrack>& tracks);
    static void sortRequirements(std::vector<TurboCardRescanRequirement>& requirements);

    mutable std::mutex mutex_;
    State state_;
    double minimumObservationReach_;
    TurboIdentifierDeriver identifierDeriver_;
    TurboIdentifierFinalizer identifierFinalizer_;
};

// Observation and rectangle checks shared by sealing, validation and assembly.
struct TurboCardObservationRules {
    static bool validLogicalRect(const Rect& rect);
    static bool validPixelRect(const TurboPixelRect& rect);
    static bool validObservation(const TurboCardObservation& observation);
    // Ledger order: every field, so observations equal in it are equal.
    static bool exactObservationOrder(const TurboCardObservation& a, const TurboCardObservation& b);
    // From the smallest minimum y to the largest maximum y; nothing for no observations.
    static std::optional<TurboLogicalInterval> provenanceInterval(const std::vector<TurboCardObservation>& observations);
    static TurboCardRescanRequirement rescanRequirement(const OpenCluster& cluster, const Uuid& batchID);
    static bool rescanRequirementOrder(const TurboCardRescanRequirement& a, const TurboCardRescanRequirement& b);
};

}  // namespace zintaro
