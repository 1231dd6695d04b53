// Open-time checks: each one query that stops at the first offending row.

#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboFrameRepositorySql.hpp"

namespace zintaro {

using namespace turbosql;

void TurboFrameRepository::validateMigratedIntegrity() {
    failIfAny("SELECT 1 FROM turbo_frames WHERE COALESCE(is_loading_candidate NOT IN (0, 1), 1) LIMIT 1",
              "turbo_frames.is_loading_candidate");
    failIfAny("SELECT 1 FROM turbo_coverage WHERE COALESCE(is_complete NOT IN (0, 1), 1) LIMIT 1",
              "turbo_coverage.is_complete");
    for (auto [table, label] : {std::pair{"turbo_frames", "frameBatch"}, std::pair{"turbo_coverage", "coverageBatch"},
                                std::pair{"turbo_rescan_tasks", "rescanBatch"}, std::pair{"turbo_cards", "cardBatch"},
                                std::pair{"turbo_watermarks", "watermarkBatch"}})
        failIfAny(std::string("SELECT 1 FROM ") + table +
                      " AS child LEFT JOIN turbo_category_batches AS batch ON batch.id = child.batch_id "
                      "WHERE batch.id IS NULL OR batch.run_id IS NOT child.run_id LIMIT 1",
                  label);
    failIfAny(
        "SELECT 1 FROM turbo_frame_placements AS p LEFT JOIN turbo_frames AS f ON f.id = p.frame_id "
        "LEFT JOIN turbo_category_batches AS b ON b.id = p.batch_id "
        "WHERE f.id IS NULL OR b.id IS NULL OR f.batch_id IS NOT p.batch_id LIMIT 1",
        "placementFrameBatch");
    failIfAny("PRAGMA foreign_key_check", "foreignKey");
}

void TurboFrameRepository::validateBatchStorageIntegrity() {
    failIfAny("SELECT 1 FROM turbo_category_batches WHERE " +
                  anyOf({notText("id"), notText("run_id"), notText("primary_category"), notText("secondary_category"),
                         notText("state"), notInt("navigation_epoch"), notTime("started_at"),
                         "(ended_at IS NOT NULL AND " + notTime("ended_at") + ")"}) +
                  " LIMIT 1",
              "turbo_category_batches.storageTypes");
}

void TurboFrameRepository::validateFrameStorageIntegrity() {
    std::vector<std::string> terms;
    for (const char* c : {"id", "run_id", "batch_id", "relative_path", "state"}) terms.push_back(notText(c));
    for (const char* c : {"sequence", "width", "height", "bytes_per_row", "source_list_x", "source_list_y",
                          "source_list_width", "source_list_height", "visual_hash", "is_loading_candidate"})
        terms.push_back(notInt(c));
    for (const char* c : {"captured_at", "content_x", "content_y", "content_width", "content_height", "scale_factor",
                          "sharpness_ratio"})
        terms.push_back(notNumber(c));
    terms.push_back(frameContentBad(""));
    terms.push_back("sharpness_ratio < 0 OR sharpness_ratio > 1000000000000");
    terms.push_back("(lease_id IS NOT NULL AND " + notText("lease_id") + ")");
    terms.push_back("(leased_at IS NOT NULL AND " + notTime("leased_at") + ")");
    terms.push_back("(last_error IS NOT NULL AND " + notText("last_error") + ")");
    failIfAny("SELECT 1 FROM turbo_frames WHERE " + anyOf(terms) + " LIMIT 1", "turbo_frames.storageTypes");
}

void TurboFrameRepository::validateFrameFinalizationIntegrity() {
    failIfAny(
        "SELECT 1 FROM turbo_frame_finalizations AS z LEFT JOIN turbo_frames AS f ON f.id = z.frame_id "
        "LEFT JOIN turbo_category_batches AS b ON b.id = z.batch_id "
        "LEFT JOIN turbo_watermarks AS w ON w.run_id = z.run_id AND w.batch_id = z.batch_id WHERE " +
            anyOf({"f.id IS NULL", "b.id IS NULL", notText("z.frame_id"), notText("z.run_id"), notText("z.batch_id"),
                   notText("z.stage"), notInt("z.commit_segment"), "z.commit_segment < 0",
                   "z.stage NOT IN ('frame_completed', 'watermark_saved')", "f.run_id IS NOT z.run_id",
                   "f.batch_id IS NOT z.batch_id", "f.state IS NOT 'processed'", "b.run_id IS NOT z.run_id",
                   "(z.stage = 'watermark_saved' AND (w.run_id IS NULL OR w.last_processed_sequence IS NULL OR "
                   "w.last_processed_sequence < f.sequence OR w.last_committed_segment IS NULL OR "
                   "w.last_committed_segment < z.commit_segment))"}) +
            " LIMIT 1",
        "TurboFrameFinalization");
}

void TurboFrameRepository::validateCategoryEvidenceStorageIntegrity() {
    std::vector<std::string> terms;
    for (const char* c : {"id", "kind", "batch_id", "frame_id", "primary_category", "secondary_category",
                          "selected_identity"})
        terms.push_back(notText(c));
    for (const char* c : {"navigation_epoch", "crop_x", "crop_y", "crop_width", "crop_height"})
        terms.push_back(notInt(c));
    terms.push_back(notNumber("captured_at"));
    terms.push_back("(logical_y IS NOT NULL AND " + notNumber("logical_y") + ")");
    failIfAny("SELECT 1 FROM turbo_category_evidence WHERE " + anyOf(terms) + " LIMIT 1",
              "turbo_category_evidence.storageTypes");
}

void TurboFrameRepository::validateCardStorageIntegrity() {
    failIfAny("SELECT 1 FROM turbo_cards WHERE " +
                  anyOf({notText("id"), notText("run_id"), notText("batch_id"), notText("evidence_json"),
                         notNumber("logical_y"), "logical_y < 0", "logical_y > 4194304",
                         notInt("evidence_contract_version"), "evidence_contract_version <> 2", cardRowBad("")}) +
                  " LIMIT 1",
              "turbo_cards.storageTypes");
}

void TurboFrameRepository::validateSourceListIntegrity() {
    failIfAny("SELECT 1 FROM turbo_frames WHERE " +
                  anyOf({"width <= 0", "width > 1000000000", "height <= 0", "height > 1000000000",
                         "bytes_per_row < width * 4", "bytes_per_row > 4000000000", frameSourceListBad("")}) +
                  " LIMIT 1",
              "turbo_frames.source_list_rect");
}

void TurboFrameRepository::validateFrameContentIntegrity() {
    failIfAny("SELECT 1 FROM turbo_frames WHERE " + frameContentContainsListBad("") + " LIMIT 1",
              "turbo_frames.content_rect");
}

void TurboFrameRepository::validatePlacementHeightIntegrity() {
    failIfAny(
        "SELECT 1 FROM turbo_frame_placements AS p JOIN turbo_frames AS f ON f.id = p.frame_id "
        "WHERE p.height IS NOT f.source_list_height LIMIT 1",
        "placementFrameHeight");
    failIfAny("SELECT 1 FROM turbo_frame_placements WHERE " + placementRowBad("") + " LIMIT 1",
              "TurboFramePlacement.storageTypes");
    failIfAny(
        "WITH ordered AS (SELECT p.origin_y AS origin_y, p.registration_offset AS offset_y, "
        "p.registration_error_pixels AS error_pixels, ROW_NUMBER() OVER chain AS position, "
        "LAG(p.origin_y) OVER chain AS previous_y FROM turbo_frame_placements AS p "
        "JOIN turbo_frames AS f ON f.id = p.frame_id "
        "WHERE NOT EXISTS (SELECT 1 FROM turbo_rescan_frames AS r WHERE r.frame_id = p.frame_id) "
        "WINDOW chain AS (PARTITION BY p.batch_id ORDER BY f.sequence, f.id)) "
        "SELECT 1 FROM ordered WHERE (position = 1 AND (origin_y <> 0 OR offset_y IS NOT NULL OR error_pixels IS NOT "
        "NULL)) OR (position > 1 AND COALESCE(offset_y IS NULL OR error_pixels IS NULL OR origin_y < previous_y OR "
        "abs(origin_y - (previous_y + offset_y)) > 0.000000001 OR (offset_y = 0 AND origin_y <> previous_y) OR "
        "(offset_y > 0 AND origin_y <= previous_y), 1)) LIMIT 1",
        "placementChain");
}

void TurboFrameRepository::validateCategoryEvidenceIntegrity() {
    failIfAny(
        "SELECT 1 FROM turbo_category_evidence AS e LEFT JOIN turbo_category_batches AS b ON b.id = e.batch_id "
        "LEFT JOIN turbo_frames AS f ON f.id = e.frame_id WHERE " +
            anyOf({"e.kind NOT IN ('entry', 'divider', 'end')",
                   "(e.kind = 'divider' AND (e.logical_y IS NULL OR e.logical_y < 0 OR e.logical_y > 4194304))",
                   "(e.kind IN ('entry', 'end') AND e.logical_y IS NOT NULL)", "b.id IS NULL", "f.id IS NULL",
                   "e.navigation_epoch IS NOT b.navigation_epoch", "e.batch_id IS NOT f.batch_id",
                   "e.captured_at IS NOT f.captured_at", notTime("e.captured_at"), notTime("f.captured_at"),
                   "e.crop_x < 0", "e.crop_y < 0", "e.crop_width <= 0", "e.crop_height <= 0",
                   "e.crop_x + e.crop_width > f.width", "e.crop_y + e.crop_height > f.height",
                   "(e.kind = 'divider' AND (e.crop_x < f.source_list_x OR e.crop_y < f.source_list_y OR "
                   "e.crop_x + e.crop_width > f.source_list_x + f.source_list_width OR "
                   "e.crop_y + e.crop_height > f.source_list_y + f.source_list_height))"}) +
            " LIMIT 1",
        "categoryEvidenceSource");
}

void TurboFrameRepository::validateFrameTimestampIntegrity() {
    failIfAny("SELECT 1 FROM turbo_frames WHERE " + notTime("captured_at") + " LIMIT 1", "turbo_frames.captured_at");
}

void TurboFrameRepository::validateBatchRecognitionReadiness() {
    failIfAny("SELECT 1 FROM turbo_category_batches AS b WHERE b.state = 'recognizing' AND NOT " +
                  frameBatchReady("b.id") + " LIMIT 1",
              "TurboBatchRecognitionReadiness");
}

bool TurboFrameRepository::batchRecognitionIsReady(const Uuid& id) {
    auto statement = db().prepare("SELECT " + frameBatchReady("?1"));
    statement->bind(id.uppercaseString(), 1);
    return statement->step() && !statement->isNull(0) && statement->columnInt64(0) == 1;
}

}  // namespace zintaro
