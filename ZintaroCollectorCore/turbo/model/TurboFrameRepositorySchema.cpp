// The turbo tables, their write-guard triggers and the migration of older files.

#include <algorithm>

#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboFrameRepositorySql.hpp"

namespace zintaro {

namespace {

using namespace turbosql;

// The card table's one definition: the fresh schema and the contract rebuild both use it.
// migrate() recognises the current table by the literal version check in its stored text.
constexpr const char* kCardTableBody = R"SQL(turbo_cards (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    logical_y REAL NOT NULL,
    evidence_json TEXT NOT NULL,
    evidence_contract_version INTEGER NOT NULL DEFAULT 2 CHECK(evidence_contract_version = 2),
    state TEXT NOT NULL,
    committed_segment INTEGER,
    committed_at REAL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    lease_id TEXT,
    leased_at REAL,
    last_error TEXT,
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
)SQL";
constexpr const char* kCurrentCardContract = "CHECK(evidence_contract_version = 2)";
constexpr const char* kCardIndex =
    "CREATE INDEX IF NOT EXISTS idx_turbo_cards_batch_state_logical_y ON turbo_cards(batch_id, state, logical_y);\n";

std::string schemaScript() {
    std::string script = R"SQL(
CREATE TABLE IF NOT EXISTS turbo_category_batches (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    primary_category TEXT NOT NULL,
    secondary_category TEXT NOT NULL,
    navigation_epoch INTEGER NOT NULL,
    started_at REAL NOT NULL,
    ended_at REAL,
    state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS turbo_frames (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    captured_at REAL NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    bytes_per_row INTEGER NOT NULL,
    content_x REAL NOT NULL,
    content_y REAL NOT NULL,
    content_width REAL NOT NULL,
    content_height REAL NOT NULL,
    scale_factor REAL NOT NULL,
    source_list_x INTEGER NOT NULL,
    source_list_y INTEGER NOT NULL,
    source_list_width INTEGER NOT NULL,
    source_list_height INTEGER NOT NULL,
    visual_hash INTEGER NOT NULL,
    sharpness_ratio REAL NOT NULL,
    is_loading_candidate INTEGER NOT NULL CHECK(is_loading_candidate IN (0, 1)),
    relative_path TEXT NOT NULL,
    state TEXT NOT NULL,
    lease_id TEXT,
    leased_at REAL,
    last_error TEXT,
    UNIQUE(run_id, batch_id, sequence),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE TABLE IF NOT EXISTS turbo_frame_finalizations (
    frame_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    commit_segment INTEGER NOT NULL,
    stage TEXT NOT NULL CHECK(stage IN ('frame_completed', 'watermark_saved')),
    FOREIGN KEY(frame_id) REFERENCES turbo_frames(id),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE TABLE IF NOT EXISTS turbo_category_evidence (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    navigation_epoch INTEGER NOT NULL,
    frame_id TEXT NOT NULL,
    captured_at REAL NOT NULL,
    crop_x INTEGER NOT NULL,
    crop_y INTEGER NOT NULL,
    crop_width INTEGER NOT NULL,
    crop_height INTEGER NOT NULL,
    primary_category TEXT NOT NULL,
    secondary_category TEXT NOT NULL,
    selected_identity TEXT NOT NULL,
    logical_y REAL,
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id),
    FOREIGN KEY(frame_id) REFERENCES turbo_frames(id)
);
CREATE TABLE IF NOT EXISTS turbo_coverage (
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    start_y REAL NOT NULL,
    end_y REAL NOT NULL,
    evidence_json TEXT NOT NULL,
    is_complete INTEGER NOT NULL CHECK(is_complete IN (0, 1)),
    PRIMARY KEY(batch_id, start_y, end_y),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE TABLE IF NOT EXISTS turbo_frame_placements (
    frame_id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    origin_y REAL NOT NULL,
    height REAL NOT NULL,
    registration_offset REAL,
    registration_error_pixels REAL,
    FOREIGN KEY(frame_id) REFERENCES turbo_frames(id),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE TABLE IF NOT EXISTS turbo_rescan_tasks (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    start_y REAL NOT NULL,
    end_y REAL NOT NULL,
    reason TEXT NOT NULL,
    expected_anchor_hashes_json TEXT NOT NULL DEFAULT '[]',
    structural_hash_text TEXT,
    observed_frame_ids_json TEXT NOT NULL DEFAULT '[]',
    minimum_complete_frames INTEGER NOT NULL DEFAULT 3,
    state TEXT NOT NULL,
    created_at REAL NOT NULL,
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE TABLE IF NOT EXISTS turbo_rescan_frames (
    frame_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    plan_id TEXT NOT NULL,
    task_ids_json TEXT NOT NULL,
    start_y REAL NOT NULL,
    end_y REAL NOT NULL,
    created_at REAL NOT NULL,
    FOREIGN KEY(frame_id) REFERENCES turbo_frames(id),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
)SQL";
    script += std::string("CREATE TABLE IF NOT EXISTS ") + kCardTableBody;
    script += R"SQL(
CREATE TABLE IF NOT EXISTS turbo_card_evidence_quarantine (
    card_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    logical_y REAL NOT NULL,
    evidence_json TEXT NOT NULL,
    original_state TEXT NOT NULL,
    original_committed_segment INTEGER,
    original_committed_at REAL,
    source_contract_version INTEGER NOT NULL,
    reason TEXT NOT NULL,
    quarantined_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS turbo_card_readings (
    card_id TEXT PRIMARY KEY,
    reading_json TEXT NOT NULL,
    kept_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS turbo_watermarks (
    run_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    last_processed_sequence INTEGER,
    last_committed_segment INTEGER,
    updated_at REAL NOT NULL,
    PRIMARY KEY(run_id, batch_id),
    FOREIGN KEY(batch_id) REFERENCES turbo_category_batches(id)
);
CREATE INDEX IF NOT EXISTS idx_turbo_frames_run_state_sequence ON turbo_frames(run_id, state, sequence);
CREATE INDEX IF NOT EXISTS idx_turbo_category_evidence_batch_kind_y
    ON turbo_category_evidence(batch_id, kind, logical_y, captured_at, id);
CREATE INDEX IF NOT EXISTS idx_turbo_rescan_tasks_batch_state ON turbo_rescan_tasks(batch_id, state);
CREATE INDEX IF NOT EXISTS idx_turbo_rescan_frames_plan ON turbo_rescan_frames(run_id, batch_id, plan_id);
)SQL";
    script += kCardIndex;
    return script;
}

constexpr const char* kIncompleteCardIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_turbo_rescan_tasks_incomplete_card "
    "ON turbo_rescan_tasks(run_id, batch_id, start_y, end_y, structural_hash_text) "
    "WHERE reason = 'incompleteCardEvidence'";

// ---------------------------------------------------------------------------------------
// Trigger conditions. `r` is the row prefix ("NEW." or "" for a plain table scan).

std::string batchRowBad(const std::string& r) {
    return anyOf({notText(r + "id"), notText(r + "run_id"), notText(r + "primary_category"),
                  notText(r + "secondary_category"), notInt(r + "navigation_epoch"), notTime(r + "started_at"),
                  "(" + r + "ended_at IS NOT NULL AND " + notTime(r + "ended_at") + ")", notText(r + "state"),
                  r + "state NOT IN ('scanning', 'recognizing', 'rescanning', 'completed')"});
}

// Frame conditions 3 to 10 of the insert guard (types, geometry, state, lease columns).
std::string frameRowBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({
        notText(c("id")), notText(c("run_id")), notText(c("batch_id")), notInt(c("sequence")), notTime(c("captured_at")),
        notInt(c("width")), notInt(c("height")), notInt(c("bytes_per_row")), c("width") + " <= 0",
        c("width") + " > 1000000000", c("height") + " <= 0", c("height") + " > 1000000000",
        c("bytes_per_row") + " < " + c("width") + " * 4", c("bytes_per_row") + " > 4000000000",
        frameContentBad(r), frameSourceListBad(r), frameContentContainsListBad(r),
        notInt(c("visual_hash")), notNumber(c("sharpness_ratio")), c("sharpness_ratio") + " < 0",
        c("sharpness_ratio") + " > 1000000000000", notInt(c("is_loading_candidate")),
        c("is_loading_candidate") + " NOT IN (0, 1)", notText(c("relative_path")), notText(c("state")),
        c("state") + " NOT IN ('pending', 'processing', 'processed', 'ambiguous')",
        "(" + c("lease_id") + " IS NOT NULL AND " + notText(c("lease_id")) + ")",
        "(" + c("leased_at") + " IS NOT NULL AND " + notTime(c("leased_at")) + ")",
        "(" + c("last_error") + " IS NOT NULL AND " + notText(c("last_error")) + ")",
    });
}

std::string matchingBatchMissing(const std::string& r) {
    return "NOT EXISTS (SELECT 1 FROM turbo_category_batches AS mb WHERE mb.id = " + r + "batch_id AND mb.run_id = " +
           r + "run_id)";
}

std::string batchRecognizing(const std::string& batchID) {
    return "EXISTS (SELECT 1 FROM turbo_category_batches AS rb WHERE rb.id = " + batchID +
           " AND rb.state = 'recognizing')";
}

std::string processedFrameOfBatch(const std::string& r) {
    return "EXISTS (SELECT 1 FROM turbo_frames AS pf JOIN turbo_category_batches AS pb ON pb.id = pf.batch_id "
           "WHERE pf.id = " + r + "frame_id AND pf.run_id = " + r + "run_id AND pf.batch_id = " + r +
           "batch_id AND pf.state = 'processed' AND pb.run_id = " + r + "run_id)";
}

// Category evidence conditions 2 to 5 (types and kind).
std::string categoryEvidenceRowBad(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return anyOf({
        notText(c("id")), notText(c("kind")), notText(c("batch_id")), notText(c("frame_id")),
        notInt(c("navigation_epoch")), notTime(c("captured_at")), notInt(c("crop_x")), notInt(c("crop_y")),
        notInt(c("crop_width")), notInt(c("crop_height")), c("crop_x") + " < 0", c("crop_y") + " < 0",
        c("crop_width") + " <= 0", c("crop_height") + " <= 0", c("crop_x") + " > 1000000000",
        c("crop_y") + " > 1000000000", c("crop_width") + " > 1000000000", c("crop_height") + " > 1000000000",
        notText(c("primary_category")), notText(c("secondary_category")), notText(c("selected_identity")),
        "(" + c("logical_y") + " IS NOT NULL AND " + notNumber(c("logical_y")) + ")",
        c("kind") + " NOT IN ('entry', 'divider', 'end')",
        "(" + c("kind") + " = 'divider' AND (" + c("logical_y") + " IS NULL OR " + c("logical_y") + " < 0 OR " +
            c("logical_y") + " > 4194304))",
        "(" + c("kind") + " IN ('entry', 'end') AND " + c("logical_y") + " IS NOT NULL)",
    });
}

// Condition 6: the evidence fits its batch and frame.
std::string categoryEvidenceSourceMissing(const std::string& r) {
    auto c = [&](const char* name) { return r + name; };
    return "NOT EXISTS (SELECT 1 FROM turbo_category_batches AS eb JOIN turbo_frames AS ef ON ef.id = " +
           c("frame_id") + " WHERE eb.id = " + c("batch_id") +
           " AND ef.batch_id = eb.id AND ef.run_id = eb.run_id AND eb.navigation_epoch = " + c("navigation_epoch") +
           " AND typeof(eb.id) = 'text' AND typeof(eb.run_id) = 'text' AND typeof(eb.navigation_epoch) = 'integer'"
           " AND typeof(ef.id) = 'text' AND typeof(ef.run_id) = 'text' AND typeof(ef.batch_id) = 'text'"
           " AND typeof(ef.captured_at) IN ('integer', 'real') AND ef.captured_at = " + c("captured_at") +
           " AND ef.captured_at BETWEEN -1000000000000000 AND 1000000000000000"
           " AND typeof(ef.width) = 'integer' AND typeof(ef.height) = 'integer' AND ef.width > 0"
           " AND ef.height > 0 AND ef.width <= 1000000000 AND ef.height <= 1000000000"
           " AND typeof(ef.source_list_x) = 'integer' AND typeof(ef.source_list_y) = 'integer'"
           " AND typeof(ef.source_list_width) = 'integer' AND typeof(ef.source_list_height) = 'integer'"
           " AND ef.source_list_x >= 0 AND ef.source_list_y >= 0 AND ef.source_list_width > 0"
           " AND ef.source_list_height > 0 AND ef.source_list_x <= ef.width - ef.source_list_width"
           " AND ef.source_list_y <= ef.height - ef.source_list_height AND " + c("crop_x") + " >= 0 AND " +
           c("crop_y") + " >= 0 AND " + c("crop_width") + " > 0 AND " + c("crop_height") + " > 0 AND " +
           c("crop_x") + " <= ef.width - " + c("crop_width") + " AND " + c("crop_y") + " <= ef.height - " +
           c("crop_height") + " AND (" + c("kind") + " <> 'divider' OR (" + c("crop_x") +
           " >= ef.source_list_x AND " + c("crop_y") + " >= ef.source_list_y AND " + c("crop_x") +
           " <= ef.source_list_x + ef.source_list_width - " + c("crop_width") + " AND " + c("crop_y") +
           " <= ef.source_list_y + ef.source_list_height - " + c("crop_height") + ")))";
}

std::string changes(const std::vector<std::string>& columns) {
    std::vector<std::string> terms;
    for (const auto& column : columns) terms.push_back("NEW." + column + " IS NOT OLD." + column);
    return anyOf(terms);
}

std::string cardNamesFrame(const std::string& batchID, const std::string& frameID) {
    return "EXISTS (SELECT 1 FROM turbo_cards AS uc WHERE uc.batch_id = " + batchID +
           " AND (json_extract(uc.evidence_json, '$.image.frameID') = " + frameID +
           " OR EXISTS (SELECT 1 FROM json_each(uc.evidence_json, '$.textSources') AS ts"
           " WHERE json_extract(ts.value, '$.frameID') = " + frameID + ")))";
}

struct Trigger {
    const char* name;
    const char* timing;  // "INSERT", "UPDATE", "DELETE"
    const char* table;
    std::string condition;  // empty: always
    const char* message;
};

const std::vector<Trigger>& triggers() {
    static const std::vector<Trigger> all = [] {
        const std::vector<std::string> frameFixed = {
            "id", "run_id", "batch_id", "sequence", "captured_at", "width", "height", "bytes_per_row", "content_x",
            "content_y", "content_width", "content_height", "scale_factor", "source_list_x", "source_list_y",
            "source_list_width", "source_list_height", "visual_hash", "sharpness_ratio", "is_loading_candidate",
            "relative_path"};
        const std::vector<std::string> categoryColumns = {
            "id", "kind", "batch_id", "navigation_epoch", "frame_id", "captured_at", "crop_x", "crop_y", "crop_width",
            "crop_height", "primary_category", "secondary_category", "selected_identity", "logical_y"};
        std::vector<Trigger> t;
        t.push_back({"turbo_frame_finalizations_validate_insert", "INSERT", "turbo_frame_finalizations",
                     anyOf({notText("NEW.frame_id"), notText("NEW.run_id"), notText("NEW.batch_id"),
                            notInt("NEW.commit_segment"), "NEW.commit_segment < 0", notText("NEW.stage"),
                            "NEW.stage <> 'frame_completed'", "NOT " + processedFrameOfBatch("NEW.")}),
                     "invalid turbo frame finalization"});
        t.push_back({"turbo_frame_finalizations_validate_update", "UPDATE", "turbo_frame_finalizations",
                     anyOf({changes({"frame_id", "run_id", "batch_id", "commit_segment"}), notText("NEW.stage"),
                            "NEW.stage NOT IN ('frame_completed', 'watermark_saved')",
                            "NOT (OLD.stage = 'frame_completed' AND NEW.stage = 'watermark_saved')",
                            "NOT " + processedFrameOfBatch("NEW."),
                            "NOT EXISTS (SELECT 1 FROM turbo_watermarks AS w JOIN turbo_frames AS wf "
                            "ON wf.id = NEW.frame_id WHERE w.run_id = NEW.run_id AND w.batch_id = NEW.batch_id "
                            "AND w.last_processed_sequence >= wf.sequence "
                            "AND w.last_committed_segment >= NEW.commit_segment)"}),
                     "invalid turbo frame finalization"});
        t.push_back({"turbo_frame_finalizations_validate_delete", "DELETE", "turbo_frame_finalizations",
                     "NOT (OLD.stage = 'watermark_saved' AND " + processedFrameOfBatch("OLD.") + ")",
                     "invalid turbo frame finalization"});
        t.push_back({"turbo_frames_validate_insert", "INSERT", "turbo_frames",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_frames AS d WHERE d.id = NEW.id)",
                            "EXISTS (SELECT 1 FROM turbo_frames AS d WHERE d.run_id = NEW.run_id AND d.batch_id = "
                            "NEW.batch_id AND d.sequence = NEW.sequence)",
                            batchRecognizing("NEW.batch_id"), frameRowBad("NEW."), matchingBatchMissing("NEW.")}),
                     "invalid turbo frame"});
        t.push_back({"turbo_frames_validate_update", "UPDATE", "turbo_frames",
                     anyOf({batchRecognizing("NEW.batch_id"), frameRowBad("NEW."), matchingBatchMissing("NEW."),
                            "EXISTS (SELECT 1 FROM turbo_frame_placements AS fp WHERE fp.frame_id = OLD.id AND "
                            "(NEW.id IS NOT OLD.id OR fp.batch_id IS NOT NEW.batch_id OR fp.height IS NOT "
                            "NEW.source_list_height))",
                            changes(frameFixed)}),
                     "invalid turbo frame"});
        t.push_back({"turbo_frames_protect_delete", "DELETE", "turbo_frames",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_frame_placements WHERE frame_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_category_evidence WHERE frame_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_cards WHERE batch_id = OLD.batch_id)",
                            "EXISTS (SELECT 1 FROM turbo_frame_finalizations WHERE frame_id = OLD.id)"}),
                     "invalid turbo frame relationship"});
        const std::string completeFlagBad = "NOT (typeof(NEW.is_complete) = 'integer' AND NEW.is_complete IN (0, 1))";
        t.push_back({"turbo_coverage_validate_insert", "INSERT", "turbo_coverage",
                     anyOf({completeFlagBad, batchRecognizing("NEW.batch_id"), matchingBatchMissing("NEW.")}),
                     "invalid turbo coverage"});
        t.push_back({"turbo_coverage_validate_update", "UPDATE", "turbo_coverage",
                     anyOf({completeFlagBad, changes({"run_id", "batch_id", "start_y", "end_y"}),
                            batchRecognizing("OLD.batch_id"), batchRecognizing("NEW.batch_id"),
                            matchingBatchMissing("NEW.")}),
                     "invalid turbo coverage"});
        t.push_back({"turbo_coverage_protect_delete", "DELETE", "turbo_coverage", batchRecognizing("OLD.batch_id"),
                     "immutable recognizing turbo coverage"});
        const std::string placementSourceMissing =
            "NOT EXISTS (SELECT 1 FROM turbo_category_batches AS pb JOIN turbo_frames AS pf ON pf.id = NEW.frame_id "
            "WHERE pb.id = NEW.batch_id AND pf.batch_id = pb.id AND pf.source_list_height = NEW.height)";
        t.push_back({"turbo_placements_validate_insert", "INSERT", "turbo_frame_placements",
                     anyOf({placementRowBad("NEW."), placementSourceMissing}), "invalid turbo placement"});
        t.push_back(
            {"turbo_placements_validate_update", "UPDATE", "turbo_frame_placements",
             anyOf({"NEW.frame_id IS NOT OLD.frame_id", placementRowBad("NEW."), placementSourceMissing,
                    "(" +
                        changes({"batch_id", "origin_y", "height", "registration_offset",
                                 "registration_error_pixels"}) +
                        " AND (EXISTS (SELECT 1 FROM turbo_frames AS sf WHERE sf.id = OLD.frame_id AND sf.state IN "
                        "('processed', 'ambiguous')) OR " + cardNamesFrame("OLD.batch_id", "OLD.frame_id") + "))"}),
             "invalid turbo placement"});
        t.push_back({"turbo_category_evidence_validate_insert", "INSERT", "turbo_category_evidence",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_category_evidence AS d WHERE d.id = NEW.id)",
                            categoryEvidenceRowBad("NEW."), categoryEvidenceSourceMissing("NEW.")}),
                     "invalid turbo category evidence"});
        t.push_back({"turbo_category_evidence_validate_update", "UPDATE", "turbo_category_evidence",
                     anyOf({changes(categoryColumns), categoryEvidenceRowBad("NEW."),
                            categoryEvidenceSourceMissing("NEW.")}),
                     "invalid turbo category evidence"});
        t.push_back({"turbo_category_evidence_protect_delete", "DELETE", "turbo_category_evidence", "",
                     "immutable turbo category evidence"});
        t.push_back({"turbo_rescans_validate_insert", "INSERT", "turbo_rescan_tasks", matchingBatchMissing("NEW."),
                     "invalid turbo rescan"});
        t.push_back({"turbo_rescans_validate_update", "UPDATE", "turbo_rescan_tasks", matchingBatchMissing("NEW."),
                     "invalid turbo rescan"});
        t.push_back({"turbo_cards_validate_insert", "INSERT", "turbo_cards",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_cards AS d WHERE d.id = NEW.id)", notText("NEW.id"),
                            notText("NEW.run_id"), notText("NEW.batch_id"), notNumber("NEW.logical_y"),
                            "NEW.logical_y < 0", "NEW.logical_y > 4194304", notText("NEW.evidence_json"),
                            notInt("NEW.evidence_contract_version"), "NEW.evidence_contract_version <> 2",
                            "NEW.state IS NOT 'discovered'", "NEW.committed_segment IS NOT NULL",
                            "NEW.committed_at IS NOT NULL", notInt("NEW.attempt_count"), "NEW.attempt_count <> 0",
                            "NEW.lease_id IS NOT NULL", "NEW.leased_at IS NOT NULL", "NEW.last_error IS NOT NULL",
                            matchingBatchMissing("NEW.")}),
                     "invalid turbo card"});
        t.push_back(
            {"turbo_cards_validate_update", "UPDATE", "turbo_cards",
             anyOf({changes({"id", "run_id", "batch_id", "logical_y", "evidence_json", "evidence_contract_version"}),
                    cardRowBad("NEW."),
                    "NOT ((OLD.state = 'discovered' AND NEW.state = 'processing' AND NEW.attempt_count = "
                    "OLD.attempt_count + 1) OR (OLD.state = 'processing' AND NEW.state = 'discovered' AND "
                    "NEW.attempt_count = OLD.attempt_count) OR (OLD.state = 'processing' AND NEW.state = "
                    "'needsHuman' AND NEW.attempt_count = OLD.attempt_count) OR (OLD.state IN ('discovered', "
                    "'processing', 'needsHuman') AND NEW.state = 'committed'))",
                    matchingBatchMissing("NEW.")}),
             "invalid turbo card"});
        t.push_back({"turbo_cards_protect_delete", "DELETE", "turbo_cards", "", "immutable turbo card"});
        t.push_back({"turbo_watermarks_validate_insert", "INSERT", "turbo_watermarks", matchingBatchMissing("NEW."),
                     "invalid turbo watermark"});
        t.push_back({"turbo_watermarks_validate_update", "UPDATE", "turbo_watermarks", matchingBatchMissing("NEW."),
                     "invalid turbo watermark"});
        t.push_back({"turbo_batches_validate_insert", "INSERT", "turbo_category_batches",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_category_batches AS d WHERE d.id = NEW.id)",
                            batchRowBad("NEW."), "NEW.state = 'recognizing'"}),
                     "invalid turbo batch"});
        t.push_back({"turbo_batches_protect_relationships", "UPDATE", "turbo_category_batches",
                     anyOf({batchRowBad("NEW."),
                            changes({"id", "run_id", "primary_category", "secondary_category", "navigation_epoch",
                                     "started_at"}),
                            "(NEW.state = 'recognizing' AND NOT " + frameBatchReady("NEW.id") + ")"}),
                     "invalid turbo batch relationship"});
        t.push_back({"turbo_batches_protect_delete", "DELETE", "turbo_category_batches",
                     anyOf({"EXISTS (SELECT 1 FROM turbo_frames WHERE run_id = OLD.run_id AND batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_category_evidence WHERE batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_coverage WHERE batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_rescan_tasks WHERE batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_cards WHERE batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_watermarks WHERE batch_id = OLD.id)",
                            "EXISTS (SELECT 1 FROM turbo_frame_finalizations WHERE batch_id = OLD.id)"}),
                     "invalid turbo batch relationship"});
        return t;
    }();
    return all;
}

std::string createTriggersScript() {
    std::string script;
    for (const auto& t : triggers()) {
        script += std::string("CREATE TRIGGER IF NOT EXISTS ") + t.name + " BEFORE " + t.timing + " ON " + t.table +
                  " FOR EACH ROW";
        // A condition that cannot be decided (NULL) refuses the write.
        if (!t.condition.empty()) script += " WHEN COALESCE((" + t.condition + "), 1)";
        script += std::string(" BEGIN SELECT RAISE(ABORT, '") + t.message + "'); END;\n";
    }
    return script;
}

std::string dropTriggersScript() {
    std::vector<std::string> names;
    for (const auto& t : triggers())
        if (std::string_view(t.name).starts_with("turbo_frames_")) names.push_back(t.name);
    for (const auto& t : triggers())
        if (std::string_view(t.name).starts_with("turbo_frame_finalizations_")) names.push_back(t.name);
    for (const auto& t : triggers())
        if (std::find(names.begin(), names.end(), t.name) == names.end()) names.push_back(t.name);
    std::string script;
    for (const auto& name : names) script += "DROP TRIGGER IF EXISTS " + name + ";\n";
    return script;
}

}  // namespace

const std::vector<std::string>& TurboFrameRepository::triggerNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& t : triggers()) out.push_back(t.name);
        return out;
    }();
    return names;
}

// ---------------------------------------------------------------------------------------
// migrate()

void TurboFrameRepository::migrate() {
    std::lock_guard lock(mutex_);
    migrateLocked();
}

void TurboFrameRepository::migrateLocked() {
    db().execute("PRAGMA foreign_keys = ON");
    db().execute("PRAGMA journal_mode = WAL");
    db().execute("PRAGMA synchronous = NORMAL");
    db().execute(schemaScript());
    transaction([&] {
        db().execute(
            "DROP TRIGGER IF EXISTS turbo_cards_validate_insert;"
            "DROP TRIGGER IF EXISTS turbo_cards_validate_update;"
            "DROP TRIGGER IF EXISTS turbo_cards_protect_delete;");
        auto cardColumns = columnNames("turbo_cards");
        if (std::find(cardColumns.begin(), cardColumns.end(), "evidence_contract_version") == cardColumns.end())
            db().execute(
                "ALTER TABLE turbo_cards ADD COLUMN evidence_contract_version INTEGER NOT NULL DEFAULT 0 "
                "CHECK(evidence_contract_version IN (0, 1, 2))");
        migrateUnreleasedCardEvidence();
        ensureCurrentCardEvidenceTable();
        addColumnIfNeeded("turbo_cards", "attempt_count", "INTEGER NOT NULL DEFAULT 0");
        addColumnIfNeeded("turbo_cards", "lease_id", "TEXT");
        addColumnIfNeeded("turbo_cards", "leased_at", "REAL");
        addColumnIfNeeded("turbo_cards", "last_error", "TEXT");
        db().execute("UPDATE turbo_cards SET state = 'discovered' WHERE state = 'pending'");
        addColumnIfNeeded("turbo_rescan_tasks", "expected_anchor_hashes_json", "TEXT NOT NULL DEFAULT '[]'");
        addColumnIfNeeded("turbo_rescan_tasks", "structural_hash_text", "TEXT");
        addColumnIfNeeded("turbo_rescan_tasks", "observed_frame_ids_json", "TEXT NOT NULL DEFAULT '[]'");
        addColumnIfNeeded("turbo_rescan_tasks", "minimum_complete_frames", "INTEGER NOT NULL DEFAULT 3");
        db().execute(kIncompleteCardIndex);
        addSourceListColumnsIfNeeded();

        validateMigratedIntegrity();
        validateBatchStorageIntegrity();
        validateFrameStorageIntegrity();
        validateFrameFinalizationIntegrity();
        validateCategoryEvidenceStorageIntegrity();
        validateCardStorageIntegrity();
        validateSourceListIntegrity();
        validateFrameContentIntegrity();
        validatePlacementHeightIntegrity();
        validateCategoryEvidenceIntegrity();
        validateFrameTimestampIntegrity();
        validatePersistedCardEvidenceIntegrity();
        validateBatchRecognitionReadiness();

        db().execute(dropTriggersScript());
        db().execute(createTriggersScript());
    });
}

std::vector<std::string> TurboFrameRepository::columnNames(const std::string& table) {
    std::vector<std::string> names;
    auto info = db().prepare("PRAGMA table_info(" + table + ")");
    while (info->step()) names.push_back(info->columnText(1));
    return names;
}

void TurboFrameRepository::addColumnIfNeeded(const std::string& table, const std::string& named,
                                             const std::string& definition) {
    auto names = columnNames(table);
    if (std::find(names.begin(), names.end(), named) != names.end()) return;
    db().execute("ALTER TABLE " + table + " ADD COLUMN " + named + " " + definition);
}

void TurboFrameRepository::failIfAny(const std::string& sql, const std::string& label) {
    auto statement = db().prepare(sql);
    if (statement->step()) throw TurboRepositoryError::migrationIntegrityViolation(label);
}

void TurboFrameRepository::migrateUnreleasedCardEvidence() {
    failIfAny(
        "SELECT 1 FROM turbo_cards WHERE typeof(evidence_contract_version) <> 'integer' "
        "OR evidence_contract_version NOT IN (0, 1, 2) "
        "OR (evidence_contract_version IN (0, 1) AND state IS NOT 'pending') LIMIT 1",
        "TurboCardEvidence.contractVersion");
    const char* reason =
        "CASE c.evidence_contract_version WHEN 0 THEN 'unreleased-contract-v0-requires-raw-frame-replay' "
        "ELSE 'contract-v1-requires-raw-frame-replay' END";
    db().execute(std::string(
                     "INSERT INTO turbo_card_evidence_quarantine (card_id, run_id, batch_id, logical_y, evidence_json, "
                     "original_state, original_committed_segment, original_committed_at, source_contract_version, "
                     "reason, quarantined_at) SELECT c.id, c.run_id, c.batch_id, c.logical_y, c.evidence_json, "
                     "c.state, c.committed_segment, c.committed_at, c.evidence_contract_version, ") +
                 reason +
                 ", CAST(strftime('%s', 'now') AS REAL) FROM turbo_cards AS c WHERE c.evidence_contract_version IN "
                 "(0, 1) AND c.state = 'pending' ON CONFLICT(card_id) DO NOTHING");
    failIfAny(std::string("SELECT 1 FROM turbo_cards AS c JOIN turbo_card_evidence_quarantine AS q ON q.card_id = c.id "
                          "WHERE c.evidence_contract_version IN (0, 1) AND c.state = 'pending' AND ("
                          "q.run_id IS NOT c.run_id OR q.batch_id IS NOT c.batch_id OR q.logical_y IS NOT c.logical_y "
                          "OR q.evidence_json IS NOT c.evidence_json OR q.original_state IS NOT c.state "
                          "OR q.original_committed_segment IS NOT c.committed_segment "
                          "OR q.original_committed_at IS NOT c.committed_at "
                          "OR q.source_contract_version IS NOT c.evidence_contract_version OR q.reason IS NOT ") +
                  reason + ") LIMIT 1",
              "TurboCardEvidence.quarantine");
    db().execute("DELETE FROM turbo_cards WHERE evidence_contract_version IN (0, 1) AND state = 'pending'");
}

void TurboFrameRepository::ensureCurrentCardEvidenceTable() {
    std::string definition;
    {
        auto statement = db().prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'turbo_cards'");
        if (!statement->step()) throw TurboRepositoryError::migrationIntegrityViolation("TurboCardEvidence.table");
        definition = statement->columnText(0);
    }
    if (definition.find(kCurrentCardContract) != std::string::npos) return;
    failIfAny("SELECT 1 FROM turbo_cards WHERE evidence_contract_version IS NOT 2 LIMIT 1",
              "TurboCardEvidence.contractVersion");
    // The rebuild keeps the queue columns an older table already had, so no lease, attempt
    // count or error text is lost.
    auto legacy = columnNames("turbo_cards");
    std::vector<std::string> copied = {"id",    "run_id",            "batch_id",    "logical_y", "evidence_json",
                                       "evidence_contract_version", "state", "committed_segment", "committed_at"};
    for (const char* column : {"attempt_count", "lease_id", "leased_at", "last_error"})
        if (std::find(legacy.begin(), legacy.end(), column) != legacy.end()) copied.push_back(column);
    std::string list;
    for (const auto& column : copied) list += (list.empty() ? "" : ", ") + column;
    db().execute(std::string("ALTER TABLE turbo_cards RENAME TO turbo_cards_legacy_contract;\n") + "CREATE TABLE " +
                 kCardTableBody + "INSERT INTO turbo_cards (" + list + ") SELECT " + list +
                 " FROM turbo_cards_legacy_contract;\nDROP TABLE turbo_cards_legacy_contract;\n" + kCardIndex);
}

void TurboFrameRepository::addSourceListColumnsIfNeeded() {
    auto names = columnNames("turbo_frames");
    std::vector<std::string> missing;
    for (const char* column : {"source_list_x", "source_list_y", "source_list_width", "source_list_height"})
        if (std::find(names.begin(), names.end(), column) == names.end()) missing.push_back(column);
    if (missing.empty()) return;
    failIfAny("SELECT 1 FROM turbo_frames LIMIT 1", "turbo_frames.source_list_rect");
    for (const auto& column : missing)
        db().execute("ALTER TABLE turbo_frames ADD COLUMN " + column + " INTEGER NOT NULL DEFAULT 0");
}

}  // namespace zintaro
