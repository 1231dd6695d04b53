// Product deletion, workbook export and the collection history.
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
void waitFinished(const std::shared_ptr<Task>& task) {
    if (!task) return;
    while (!task->waitFor(3600)) {
    }
}
}  // namespace

// ---- product deletion and export ------------------------------------------------------

OperationHandle AppViewModel::deleteProduct(const RecentProduct& product) {
    const Uuid productID = product.productID;
    return spawn([this, productID] {
        performProductDeletion([this, productID](const Uuid& runID) { return ports_.repository->deleteProduct(runID, productID); });
    });
}

OperationHandle AppViewModel::deleteAllCurrentProducts() {
    return spawn([this] {
        performProductDeletion([this](const Uuid& runID) { return ports_.repository->deleteAllProducts(runID); });
    });
}

void AppViewModel::performProductDeletion(const std::function<ProductDeletionResult(const Uuid&)>& operation) {
    Uuid runID;
    {
        Lock lock(mutex_);
        if (published_.isDeletingProducts || !currentRunID_) return;
        runID = *currentRunID_;
        published_.isDeletingProducts = true;
    }
    notifyChanged();
    ProductDeletionResult result;
    try {
        result = operation(runID);
    } catch (...) {
        const auto description = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("删除商品失败：" + description);
            published_.isDeletingProducts = false;
        }
        notifyChanged();
        return;
    }
    const bool leftover = removeUnreferencedImages(result.unreferencedImagePaths);
    refreshResults(std::nullopt, true);
    {
        Lock lock(mutex_);
        if (leftover) published_.banner = CollectorBanner::message("商品已删除，但有图片文件未能清理");
        published_.isDeletingProducts = false;
    }
    notifyChanged();
}

bool AppViewModel::removeUnreferencedImages(const std::set<std::string>& paths) {
    namespace fs = std::filesystem;
    fs::path root;
    {
        Lock lock(mutex_);
        root = imagesRoot_;
    }
    std::error_code ec;
    std::string prefix = fs::weakly_canonical(root, ec).lexically_normal().string();
    if (ec) return !paths.empty();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    bool failed = false;
    for (const auto& relative : paths) {
        std::error_code pathError;
        const fs::path resolved = fs::weakly_canonical((root / relative).lexically_normal(), pathError);
        const std::string text = resolved.lexically_normal().string();
        if (pathError || text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) {
            failed = true;
            continue;
        }
        std::error_code existsError;
        if (!fs::exists(fs::symlink_status(resolved, existsError))) continue;
        std::error_code removeError;
        if (!fs::remove(resolved, removeError) || removeError) failed = true;
    }
    return failed;
}

OperationHandle AppViewModel::exportTo(const std::filesystem::path& destination) {
    return spawn([this, destination] {
        std::optional<Uuid> runID;
        {
            Lock lock(mutex_);
            if (published_.exportStatus.kind == ExportStatus::Kind::exporting || !currentRunID_) return;
            runID = currentRunID_;
        }
        performExport(*runID, destination);
    });
}

void AppViewModel::performExport(const Uuid& runID, const std::filesystem::path& destination) {
    {
        Lock lock(mutex_);
        if (published_.exportStatus.kind == ExportStatus::Kind::exporting) return;
        published_.exportStatus = ExportStatus::exporting();
        published_.exportProgress = 0;
    }
    notifyChanged();
    auto progress = makeTask([this] {
        double p = 0.04;
        for (;;) {
            try {
                ports_.clock->sleep(0.12);
            } catch (const CancellationError&) {
            }
            if (Task::isCancelled()) return;
            p = std::min(p + 0.04, 0.92);
            {
                Lock lock(mutex_);
                published_.exportProgress = p;
            }
            notifyChanged();
        }
    });
    std::optional<std::filesystem::path> written;
    std::exception_ptr error;
    try {
        written = ports_.exporter->exportRun(runID, destination);
    } catch (...) {
        error = std::current_exception();
    }
    progress->cancel();
    waitFinished(progress);
    {
        Lock lock(mutex_);
        if (written) {
            published_.exportProgress = 1.0;
            published_.exportStatus = ExportStatus::succeeded(*written);
            published_.banner = CollectorBanner::message("已导出 Excel：" + written->string());
        } else {
            const auto description = plainDescription(error);
            published_.exportProgress = 0;
            published_.exportStatus = ExportStatus::failed(description);
            published_.banner = CollectorBanner::failure("导出失败：" + operatorText(description));
        }
    }
    notifyChanged();
}

// ---- history ------------------------------------------------------------------------

void AppViewModel::doRefreshCollectionHistory(std::optional<std::string> storeQuery) {
    uint64_t sequence;
    {
        Lock lock(mutex_);
        sequence = ++historyQuerySequence_;
    }
    std::optional<std::string> query;
    if (storeQuery) {
        auto trimmedQuery = text::trimmed(*storeQuery);
        if (!trimmedQuery.empty()) query = trimmedQuery;
    }
    std::vector<CollectionRunHistoryItem> items;
    try {
        ports_.repository->migrate();
        items = ports_.repository->collectionRunHistory(query);
    } catch (...) {
        const auto description = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            if (sequence != historyQuerySequence_) return;  // a newer query answers
            published_.collectionHistoryError = description;
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        if (sequence != historyQuerySequence_) return;
        published_.collectionHistory = std::move(items);
        published_.collectionHistoryError.reset();
    }
    notifyChanged();
}

bool AppViewModel::doPrepareHistoryRunContinuation(const CollectionRunHistoryItem& item,
                                                   const std::optional<std::string>& storeQuery) {
    using K = CollectionState::Kind;
    uint64_t g;
    {
        Lock lock(mutex_);
        const auto k = published_.state.kind;
        if (item.displayState != CollectionRunDisplayState::inProgress || operationTask_ || runTask_ ||
            (k != K::idle && k != K::completed && k != K::failed) || published_.historyContinuingRunID)
            return false;
        published_.historyContinuingRunID = item.runID;
        g = generation_;
    }
    notifyChanged();
    auto validLocked = [&] {
        const auto k = published_.state.kind;
        return !Task::isCancelled() && generation_ == g && published_.historyContinuingRunID == item.runID &&
               !operationTask_ && !runTask_ && (k == K::idle || k == K::completed || k == K::failed);
    };
    auto giveUp = [&] {
        {
            Lock lock(mutex_);
            if (published_.historyContinuingRunID == item.runID) published_.historyContinuingRunID.reset();
        }
        notifyChanged();
        return false;
    };
    auto valid = [&] {
        Lock lock(mutex_);
        return validLocked();
    };
    try {
        ports_.repository->migrate();
        if (!valid()) return giveUp();
        const auto resumable = ports_.repository->resumableRun(item.runID);
        if (!resumable) {
            {
                Lock lock(mutex_);
                published_.banner = CollectorBanner::message("该任务已不可继续采集，请刷新采集记录");
            }
            notifyChanged();
            doRefreshCollectionHistory(storeQuery);
            return giveUp();
        }
        if (!valid()) return giveUp();
        const double seconds = ports_.repository->activeCollectionDuration(item.runID);
        if (!valid()) return giveUp();
        auto rows = ports_.repository->exportRows(item.runID);
        if (!valid()) return giveUp();
        auto entries = ports_.repository->logEntries(item.runID, 200);
        if (!valid()) return giveUp();
        const auto usage = ports_.resourceSampler->sample();
        {
            Lock lock(mutex_);
            if (!validLocked()) {
                lock.unlock();
                return giveUp();
            }
            ++generation_;
            pendingHistoryResumableRun_ = resumable;
            published_.preparedHistoryRunID = resumable->runID;
            published_.pendingStoreRunConflict.reset();
            currentRunID_ = item.runID;
            imagesRoot_ = runFolder(item.runID);
            activePipeline_.reset();
            activeMetrics_.reset();
            published_.turboProgress.reset();
            published_.turboDiagnostics.reset();
            published_.state = CollectionState::idle();
            activeCollectionTimer_ = ActiveCollectionTimer(seconds);
            activeCollectionTimer_.transition(published_.state, now());
            published_.activeCollectionDuration = activeCollectionTimer_.accumulated;
            publishRowsLocked(std::move(rows), 0, usage);
            published_.recentLogEntries = std::move(entries);
            published_.storeName = resumable->storeName;
            published_.currentCategory = resumable->checkpoint.category;
            published_.banner = CollectorBanner::message("已载入该任务，点击“开始”继续采集");
            published_.historyContinuingRunID.reset();
        }
        notifyChanged();
        return true;
    } catch (...) {
        auto error = std::current_exception();
        if (isCancellation(error)) return giveUp();
        const auto description = operatorDescription(error);
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("载入续采任务失败：" + description);
        }
        return giveUp();
    }
}

void AppViewModel::doExportHistoryRun(const CollectionRunHistoryItem& item, const std::filesystem::path& destination) {
    {
        Lock lock(mutex_);
        if (item.productCount <= 0 || published_.exportStatus.kind == ExportStatus::Kind::exporting) return;
        published_.historyExportingRunID = item.runID;
    }
    notifyChanged();
    performExport(item.runID, destination);
    {
        Lock lock(mutex_);
        published_.historyExportingRunID.reset();
    }
    notifyChanged();
}

void AppViewModel::doDeleteHistoryRun(const CollectionRunHistoryItem& item, const std::optional<std::string>& storeQuery) {
    {
        Lock lock(mutex_);
        if (item.displayState == CollectionRunDisplayState::inProgress) {
            published_.banner = CollectorBanner::message("任务仍在进行，请先结束采集");
            lock.unlock();
            notifyChanged();
            return;
        }
        if (published_.historyDeletingRunID) return;
        published_.historyDeletingRunID = item.runID;
    }
    notifyChanged();
    CollectionRunDeletionResult result;
    try {
        try {
            result = ports_.repository->deleteCollectionRun(item.runID);
        } catch (...) {
            // A failed run keeps its place as the run an automatic start resumes. When this
            // application is not holding it, the operator's deletion ends that first; the run
            // the dashboard shows is ended with 结束采集 instead.
            bool heldHere;
            {
                Lock lock(mutex_);
                heldHere = currentRunID_ == item.runID || activeRunIDBeingPrepared_ == item.runID ||
                           (pendingHistoryResumableRun_ && pendingHistoryResumableRun_->runID == item.runID);
            }
            if (item.displayState != CollectionRunDisplayState::failed || heldHere ||
                !isRunIsActiveError(std::current_exception()))
                throw;
            ports_.repository->abandonResumableRun(item.runID);
            result = ports_.repository->deleteCollectionRun(item.runID);
        }
    } catch (...) {
        auto error = std::current_exception();
        if (isRunIsActiveError(error)) {
            {
                Lock lock(mutex_);
                published_.banner = CollectorBanner::message("任务仍在进行，请先结束采集");
            }
            notifyChanged();
            doRefreshCollectionHistory(storeQuery);
        } else {
            const auto description = operatorDescription(error);
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("删除采集记录失败：" + description);
        }
        {
            Lock lock(mutex_);
            published_.historyDeletingRunID.reset();
        }
        notifyChanged();
        return;
    }
    std::optional<std::string> cleanupFailure;
    try {
        removeTaskDirectory(item.runID);
    } catch (...) {
        cleanupFailure = "数据库记录已删除，但任务图片目录清理失败：" + operatorDescription(std::current_exception());
    }
    doRefreshCollectionHistory(storeQuery);
    {
        Lock lock(mutex_);
        published_.banner = CollectorBanner::message(
            cleanupFailure ? *cleanupFailure
                           : "已删除该采集记录及 " + std::to_string(result.deletedProductCount) + " 条商品数据");
        published_.historyDeletingRunID.reset();
    }
    notifyChanged();
}

void AppViewModel::removeRawFramesOfRunsThatCannotContinue(const std::optional<Uuid>& ended) {
    namespace fs = std::filesystem;
    std::set<Uuid> kept;
    try {
        for (const auto& item : ports_.repository->collectionRunHistory(std::nullopt))
            if (item.canContinueCollection()) kept.insert(item.runID);
        if (auto active = ports_.repository->latestResumableRun()) kept.insert(active->runID);
        if (auto unsaved = ports_.repository->unsavedActiveRun()) kept.insert(*unsaved);
    } catch (...) {
        return;  // which runs can go on is unknown: every run keeps its frames
    }
    {
        Lock lock(mutex_);
        for (const auto& id : {currentRunID_, activeRunIDBeingPrepared_})
            if (id && id != ended) kept.insert(*id);
        if (pendingHistoryResumableRun_) kept.insert(pendingHistoryResumableRun_->runID);
    }
    std::error_code ec;
    for (fs::directory_iterator run(ports_.imagesRoot / "runs", ec), end; !ec && run != end; run.increment(ec)) {
        const auto id = Uuid::parse(run->path().filename().string());
        if (!id || kept.count(*id) || id->uppercaseString() != run->path().filename().string()) continue;
        // Only the run's own folders: a link on the way leads elsewhere and is left alone.
        std::error_code ignored;
        const fs::path turbo = run->path() / "turbo", frames = turbo / "frames";
        if (!fs::is_directory(fs::symlink_status(run->path(), ignored)) ||
            !fs::is_directory(fs::symlink_status(turbo, ignored)) ||
            !fs::is_directory(fs::symlink_status(frames, ignored)))
            continue;
        fs::remove_all(frames, ignored);
    }
}

void AppViewModel::removeTaskDirectory(const Uuid& runID) {
    namespace fs = std::filesystem;
    // Both sides are resolved through symbolic links, so a runs folder reached through a
    // link still matches, and a task folder that escapes through one does not.
    const fs::path runs = fs::weakly_canonical(ports_.imagesRoot / "runs").lexically_normal();
    const fs::path task = (ports_.imagesRoot / "runs" / runID.uppercaseString()).lexically_normal();
    const fs::path taskParent = fs::weakly_canonical(task.parent_path()).lexically_normal();
    if (taskParent != runs || task.filename().empty() || task.filename() == "." || task.filename() == "..") {
        throw HistoryTaskDirectoryError(task.string());
    }
    std::error_code ec;
    const auto status = fs::symlink_status(task, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_symlink(status)) {
        // Only the link goes; what it points to is not the run's own folder.
        fs::remove(task);
        return;
    }
    fs::remove_all(task);
}

}  // namespace zintaro
