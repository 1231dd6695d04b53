#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

#include <string>
#include <utility>

namespace zintaro {

namespace {

const char* collectionErrorDescription(TurboCollectionError::Case kind) {
    using Case = TurboCollectionError::Case;
    switch (kind) {
        case Case::insufficientDisk: return "磁盘可用空间不足，极速采集无法继续";
        case Case::cancelled: return "采集已停止";
        case Case::storageBackpressure: return "临时画面写入积压，暂时无法保存新画面";
        case Case::incompleteCategory: return "当前分类未能完整采集，列表仍有未确认的部分";
        case Case::insufficientStationaryEvidence: return "未能取得列表静止时的画面，无法确认分类的开始或结束";
        case Case::invalidLifecycleBinding: return "极速采集的记录与当前任务不一致";
        case Case::recalibrationRequired: return "镜像窗口或商品列表位置已变化，需要重新校准";
        case Case::cardNeedsHuman: return "有商品卡片多次识别失败，需要人工核对";
    }
    return "极速采集出错";
}

// Gigabytes with one decimal; what is needed is rounded up and what is free down, so that
// a shortfall never reads as two equal figures.
std::string gigabytes(uint64_t bytes, bool roundUp) {
    const uint64_t tenths = bytes / 100'000'000 + (roundUp && bytes % 100'000'000 != 0 ? 1 : 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

}  // namespace

TurboCollectionError::TurboCollectionError(Case kind) : kind_(kind), description_(collectionErrorDescription(kind)) {}

TurboCollectionError TurboCollectionError::insufficientDisk(uint64_t requiredBytes, uint64_t availableBytes) {
    TurboCollectionError error(Case::insufficientDisk);
    error.requiredBytes_ = requiredBytes;
    error.availableBytes_ = availableBytes;
    error.description_ = "磁盘可用空间不足：极速采集需要 " + gigabytes(requiredBytes, true) + "，当前可用 " +
                         gigabytes(availableBytes, false);
    return error;
}

TurboCollectionError TurboCollectionError::diskNearlyFull(uint64_t requiredBytes, uint64_t availableBytes) {
    TurboCollectionError error = insufficientDisk(requiredBytes, availableBytes);
    error.description_ = "磁盘空间即将用尽：当前可用 " + gigabytes(availableBytes, false) + "，继续极速采集需要 " +
                         gigabytes(requiredBytes, true) + "。已保存的商品都已保留，清理磁盘后点击开始即可继续本次采集";
    return error;
}

std::string TurboCollectionError::caseText() const {
    if (kind_ != Case::insufficientDisk) return caseName(kind_);
    return "insufficientDisk(requiredBytes: " + std::to_string(requiredBytes_) +
           ", availableBytes: " + std::to_string(availableBytes_) + ")";
}

const char* TurboCollectionError::caseName(Case kind) {
    switch (kind) {
        case Case::insufficientDisk: return "insufficientDisk";
        case Case::cancelled: return "cancelled";
        case Case::storageBackpressure: return "storageBackpressure";
        case Case::incompleteCategory: return "incompleteCategory";
        case Case::insufficientStationaryEvidence: return "insufficientStationaryEvidence";
        case Case::invalidLifecycleBinding: return "invalidLifecycleBinding";
        case Case::recalibrationRequired: return "recalibrationRequired";
        case Case::cardNeedsHuman: return "cardNeedsHuman";
    }
    return "unknown";
}

const char* TurboRescanExecutionError::description(Case kind) {
    switch (kind) {
        case Case::invalidLifecycleBinding: return "补扫记录与当前任务不一致";
        case Case::invalidCoverage: return "补扫未能重新看到需要补采的列表位置";
        case Case::affectedCardsNotValidated: return "补扫后的商品卡片未能通过校验";
    }
    return "补扫失败";
}

const char* TurboRescanExecutionError::caseName(Case kind) {
    switch (kind) {
        case Case::invalidLifecycleBinding: return "invalidLifecycleBinding";
        case Case::invalidCoverage: return "invalidCoverage";
        case Case::affectedCardsNotValidated: return "affectedCardsNotValidated";
    }
    return "unknown";
}

TurboStationaryProofPhase TurboStationaryProofPhase::rescan(TurboRescanTask task, TurboLogicalInterval anchoredInterval) {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::rescan;
    phase.task = std::move(task);
    phase.anchoredInterval = anchoredInterval;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::plannedRescan(TurboRescanPlan plan,
                                                                   TurboLogicalInterval anchoredInterval) {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::plannedRescan;
    phase.plan = std::move(plan);
    phase.anchoredInterval = anchoredInterval;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::entry() {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::entry;
    return phase;
}

TurboStationaryProofPhase TurboStationaryProofPhase::end() {
    TurboStationaryProofPhase phase;
    phase.kind = Kind::end;
    return phase;
}

bool TurboStationaryProofPhase::operator==(const TurboStationaryProofPhase& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::rescan: return task == other.task && anchoredInterval == other.anchoredInterval;
        case Kind::plannedRescan: return plan == other.plan && anchoredInterval == other.anchoredInterval;
        case Kind::entry:
        case Kind::end: return true;
    }
    return false;
}

}  // namespace zintaro
