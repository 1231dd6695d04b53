#include "TurboRepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

using E = TurboRepositoryError;

namespace {

std::string q(const Uuid& id) { return "'" + id.uppercaseString() + "'"; }

}  // namespace

// A row that breaks the stored format fails its loader with the typed error that names it,
// and the row stays exactly as stored.
TEST_F(TurboStoreTest, LoadersRejectBadRowsWithTheirTypedErrors) {
    struct Case {
        const char* name;
        std::string corrupt;
        std::function<void(TurboFrameRepository&)> load;
        TurboRepositoryError error;
        std::string unchanged;  // a query whose answer must be 1 afterwards
    } cases[] = {
        {"frame width stored as a fraction", "UPDATE turbo_frames SET width = 334.5 WHERE id = " + q(kFrameA),
         [](auto& s) { s.loadFrames(kRun, kBatch); }, E::invalidEvidence("TurboFrameRecord.storageTypes"),
         "SELECT width = 334.5 FROM turbo_frames WHERE id = " + q(kFrameA)},
        {"frame state unknown", "UPDATE turbo_frames SET state = 'finished', id = 'bad' WHERE id = " + q(kFrameB),
         [](auto& s) { s.loadFrames(kRun, kBatch); }, E::invalidRawValue("TurboFrameState", "finished"),
         "SELECT COUNT(*) FROM turbo_frames WHERE id = 'bad'"},
        {"frame id not a UUID", "UPDATE turbo_frames SET id = 'bad' WHERE id = " + q(kFrameC),
         [](auto& s) { s.loadFrames(kRun, kBatch); }, E::invalidUUID("turbo_frames.id", "bad"),
         "SELECT COUNT(*) FROM turbo_frames WHERE id = 'bad'"},
        {"placement offset as text",
         "DELETE FROM turbo_cards; UPDATE turbo_frame_placements SET registration_offset = 'x' WHERE frame_id = " +
             q(kFrameB),
         [](auto& s) { s.recoveryState(kRun); }, E::invalidEvidence("TurboFramePlacement.storageTypes"),
         "SELECT registration_offset = 'x' FROM turbo_frame_placements WHERE frame_id = " + q(kFrameB)},
        {"placement height off by half",
         "DELETE FROM turbo_cards; UPDATE turbo_frame_placements SET height = 700.5 WHERE frame_id = " + q(kFrameB),
         [](auto& s) { s.recoveryState(kRun); }, E::evidenceMismatch("TurboFramePlacement", "height"),
         "SELECT height = 700.5 FROM turbo_frame_placements WHERE frame_id = " + q(kFrameB)},
        {"coverage band moved", "UPDATE turbo_coverage SET start_y = 0.5", [](auto& s) { s.recoveryState(kRun); },
         E::invalidEvidence("TurboCoverageEvidence"), "SELECT start_y = 0.5 FROM turbo_coverage"},
        {"coverage flag disagrees with its evidence",
         "UPDATE turbo_coverage SET evidence_json = json_remove(evidence_json, '$.frameIDs[2]', '$.captureTimes[2]')",
         [](auto& s) { s.recoveryState(kRun); }, E::evidenceMismatch("TurboCoverageEvidence", "isComplete"),
         "SELECT is_complete FROM turbo_coverage"},
        {"batch state unknown", "UPDATE turbo_category_batches SET state = 'paused'",
         [](auto& s) { s.recoveryState(kRun); }, E::invalidRawValue("TurboBatchState", "paused"),
         "SELECT state = 'paused' FROM turbo_category_batches"},
        {"category kind unknown", "UPDATE turbo_category_evidence SET kind = 'middle'",
         [](auto& s) { s.loadCategoryProof(kBatch); }, E::invalidRawValue("TurboCategoryEvidenceKind", "middle"),
         "SELECT kind = 'middle' FROM turbo_category_evidence"},
        {"card state unknown", "UPDATE turbo_cards SET state = 'lost'", [](auto& s) { s.loadCards(kRun, kBatch); },
         E::invalidRawValue("TurboPersistedCardState", "lost"), "SELECT state = 'lost' FROM turbo_cards"},
        {"card top disagrees with its evidence", "UPDATE turbo_cards SET logical_y = 101",
         [](auto& s) { s.loadCards(kRun, kBatch); }, E::evidenceMismatch("TurboCardEvidence", "logicalY"),
         "SELECT logical_y = 101 FROM turbo_cards"},
        {"card evidence no longer matches its frame",
         "UPDATE turbo_cards SET evidence_json = json_set(evidence_json, '$.textSources[0].sharpnessRatio', 0.5)",
         [](auto& s) { s.recoveryState(kRun); }, E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio"),
         "SELECT COUNT(*) FROM turbo_cards"},
        {"card lease column on a discovered card", "UPDATE turbo_cards SET lease_id = 'L'",
         [](auto& s) { s.loadCards(kRun, kBatch); }, E::invalidEvidence("TurboCardEvidence.storageTypes"),
         "SELECT lease_id = 'L' FROM turbo_cards"},
    };
    for (const auto& c : cases) {
        useFreshFile();
        storeBatch();
        store->upsertCard(cardEvidence());
        raw(c.corrupt, true);
        EXPECT_EQ(turboError([&] { c.load(*store); }), c.error) << c.name;
        EXPECT_EQ(count(c.unchanged), 1) << c.name;
    }
}

// Cards are read again and again during a run; one read before is still refused once its
// evidence text or the batch's category proof it was checked against has changed.
TEST_F(TurboStoreTest, ACardReadBeforeIsCheckedAgainWhenItsEvidenceOrProofChanged) {
    struct Case {
        const char* name;
        std::function<void()> change;
        TurboRepositoryError error;
    } cases[] = {
        {"evidence no longer matches its frame",
         [this] {
             raw("UPDATE turbo_cards SET evidence_json = json_set(evidence_json, '$.textSources[0].sharpnessRatio', "
                 "0.5)",
                 true);
         },
         E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio")},
        {"a divider found above the card's middle",
         [this] {
             store->upsertCategoryEvidence({kEnd, TurboCategoryEvidenceKind::divider, kBatch, kEpoch, kFrameA,
                                            captureTime(0), {0, 150, 100, 20}, "饮料", "", "饮料", 150});
         },
         E::evidenceMismatch("TurboCardEvidence", "categoryProofScope")},
    };
    for (const auto& c : cases) {
        useFreshFile();
        storeBatch();
        store->upsertCard(cardEvidence());
        ASSERT_EQ(store->loadCards(kRun, kBatch).size(), 1u) << c.name;
        store->recoveryState(kRun);
        c.change();
        EXPECT_EQ(turboError([&] { store->loadCards(kRun, kBatch); }), c.error) << c.name;
        EXPECT_EQ(turboError([&] { store->recoveryState(kRun); }), c.error) << c.name;
    }
}

TEST_F(TurboStoreTest, RescanRowsAreReadByTheirStateAndStrictHashText) {
    storeBatch();
    const std::string insert =
        "INSERT INTO turbo_rescan_tasks (id, run_id, batch_id, start_y, end_y, reason, expected_anchor_hashes_json, "
        "structural_hash_text, observed_frame_ids_json, minimum_complete_frames, state, created_at) VALUES ";
    const std::string keys = "'" + kRun.uppercaseString() + "', '" + kBatch.uppercaseString() + "'";
    raw(insert + "('" + Uuid::random().uppercaseString() + "', " + keys +
            ", 0, 1, 'coverageGap', 'not json', NULL, '[]', 2, 'completed', 1)",
        true);
    raw(insert + "('" + Uuid::random().uppercaseString() + "', " + keys +
            ", 0, 1, 'incompleteCardEvidence', '[]', '18446744073709551615', '[]', 3, 'pending', 2)",
        true);
    raw(insert + "('" + Uuid::random().uppercaseString() + "', " + keys +
            ", 0, 2, 'coverageGap', '[]', NULL, '[]', 2, 'pending', 3)",
        true);
    auto pending = store->recoveryState(kRun).pendingRescans;
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].structuralHash, UINT64_MAX);
    EXPECT_EQ(pending[1].minimumCompleteFrames, 2);

    for (std::string hash : {"007", "+7", "-0", "", "18446744073709551616"}) {
        raw("UPDATE turbo_rescan_tasks SET structural_hash_text = '" + hash + "' WHERE created_at = 2", true);
        EXPECT_EQ(turboError([&] { store->recoveryState(kRun); }),
                  E::invalidRecord("TurboRescanTask.structuralHash"))
            << hash;
    }
    raw("UPDATE turbo_rescan_tasks SET structural_hash_text = '7', minimum_complete_frames = 2 WHERE created_at = 2",
        true);
    EXPECT_EQ(turboError([&] { store->recoveryState(kRun); }), E::invalidRecord("TurboIncompleteCardRescan"));
    raw("UPDATE turbo_rescan_tasks SET state = 'done' WHERE created_at = 2", true);
    EXPECT_EQ(turboError([&] { store->recoveryState(kRun); }), E::invalidRawValue("TurboRescanState", "done"));
}

// Each open-time check refuses a file holding a row that breaks its rule; the failed open
// leaves the guards as they were.
TEST_F(TurboStoreTest, EveryOpenTimeCheckRefusesItsBadRow) {
    const std::string b = q(kFrameB);
    struct Case {
        std::string corrupt;
        std::string label;
    } cases[] = {
        {"UPDATE turbo_frames SET run_id = " + q(kOtherRun) + " WHERE id = " + b, "frameBatch"},
        {"UPDATE turbo_cards SET run_id = " + q(kOtherRun), "cardBatch"},
        {"UPDATE turbo_frame_placements SET batch_id = 'nowhere' WHERE frame_id = " + b, "placementFrameBatch"},
        {"UPDATE turbo_category_batches SET navigation_epoch = 'seven'", "turbo_category_batches.storageTypes"},
        {"UPDATE turbo_frames SET content_x = -1 WHERE id = " + b, "turbo_frames.storageTypes"},
        {"INSERT INTO turbo_frame_finalizations VALUES (" + b + ", " + q(kRun) + ", " + q(kBatch) +
             ", 1, 'frame_completed')",
         "TurboFrameFinalization"},
        {"UPDATE turbo_category_evidence SET crop_x = 'a'", "turbo_category_evidence.storageTypes"},
        {"UPDATE turbo_cards SET attempt_count = -1", "turbo_cards.storageTypes"},
        {"UPDATE turbo_frames SET source_list_x = 10 WHERE id = " + b, "turbo_frames.source_list_rect"},
        {"UPDATE turbo_frames SET content_width = 300 WHERE id = " + b, "turbo_frames.content_rect"},
        {"UPDATE turbo_frame_placements SET height = 650 WHERE frame_id = " + b, "placementFrameHeight"},
        {"UPDATE turbo_frame_placements SET registration_error_pixels = 3 WHERE frame_id = " + b,
         "TurboFramePlacement.storageTypes"},
        {"UPDATE turbo_frame_placements SET origin_y = 31 WHERE frame_id = " + b, "placementChain"},
        {"UPDATE turbo_category_evidence SET captured_at = captured_at + 1", "categoryEvidenceSource"},
        {"UPDATE turbo_frames SET captured_at = 2e15 WHERE id = " + b, "turbo_frames.captured_at"},
        {"UPDATE turbo_cards SET evidence_json = json_set(evidence_json, '$.image.sharpnessRatio', 0.5)",
         "cardEvidenceSource"},
        {"UPDATE turbo_category_batches SET state = 'recognizing'", "TurboBatchRecognitionReadiness"},
    };
    for (const auto& c : cases) {
        useFreshFile();
        storeBatch();
        store->upsertCard(cardEvidence());
        store.reset();
        {
            SQLiteDatabase other(path.string());
            other.execute("DROP TRIGGER turbo_watermarks_validate_insert");  // marks the guard set as it was
            other.execute("DROP TRIGGER turbo_frames_validate_update; DROP TRIGGER turbo_cards_validate_update;"
                          "DROP TRIGGER turbo_placements_validate_update; DROP TRIGGER "
                          "turbo_category_evidence_validate_update; DROP TRIGGER turbo_batches_protect_relationships;"
                          "DROP TRIGGER turbo_frame_finalizations_validate_insert");
            other.execute(c.corrupt);
        }
        reopen();
        EXPECT_EQ(turboError([&] { store->migrate(); }), E::migrationIntegrityViolation(c.label)) << c.corrupt;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'turbo_watermarks_validate_insert'"), 0)
            << c.corrupt;
    }
}
