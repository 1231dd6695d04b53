// The application's composed path without its window: the production composition and the
// view model, driven the way the dashboard drives them. End-to-end tests and the collection
// benchmark run it as a child process, so it can be killed mid-run and started again.
//
//   composed-collector-runner --data DIR --settings FILE [--start] [--export PATH]
//                             [--timeout SECONDS] [--runs N] [--turbo-minimum-free-disk BYTES]
//
// At start it calls launch() as the dashboard does (in automatic mode this resumes the latest
// unfinished run); with --start and nothing resumed it starts a new run. It prints one JSON
// object per line whenever what it shows changes, reads "pause", "resume", "stop" from its
// standard input, and on completion exports to --export. With --runs N it then starts the
// next run in the same process, N runs in all, each exported to --export in turn, and reports
// its memory after each. --turbo-minimum-free-disk lowers the free space a turbo run needs to
// start (20 GB in the application) for machines with small disks. Exit status: 0 completed (and exported), 2 failed or stopped, 3 timed
// out, 1 bad arguments or composition failure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "composition/ProductionComposition.hpp"
#include "pipeline/CollectionPipeline.hpp"
#include "turbo/model/TurboProgressReading.hpp"
#include "support/Json.hpp"

using namespace zintaro;

namespace {

std::mutex outputMutex;

void emit(const nlohmann::json& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line.dump() << std::endl;
}

nlohmann::json describe(const AppViewModelSnapshot& s, const std::optional<Uuid>& run) {
    return {{"state", caseName(s.state.kind)},
            {"message", s.state.message},
            {"banner", s.banner ? s.banner->displayText() : std::string()},
            {"products", s.stats.productCount},
            {"category", s.currentCategory},
            {"run", run ? run->uppercaseString() : std::string()}};
}

// VmRSS and VmHWM of this process, in MiB.
std::pair<double, double> residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, peak};
}

}  // namespace

int main(int argc, char** argv) {
    std::string data, settings, exportPath;
    bool startNew = false;
    // A run that completed as it was killed leaves nothing to continue: its workbook is made
    // from the history instead.
    bool exportLastCompleted = false;
    double timeout = 1800;
    int runs = 1;
    std::optional<uint64_t> turboMinimumFreeDisk;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--data") data = value();
        else if (a == "--settings") settings = value();
        else if (a == "--export") exportPath = value();
        else if (a == "--timeout") timeout = std::stod(value());
        else if (a == "--runs") runs = std::max(1, std::stoi(value()));
        else if (a == "--turbo-minimum-free-disk") turboMinimumFreeDisk = std::stoull(value());
        else if (a == "--start") startNew = true;
        else if (a == "--export-last-completed") exportLastCompleted = true;
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 1;
        }
    }
    if (data.empty() || settings.empty()) {
        std::cerr << "usage: composed-collector-runner --data DIR --settings FILE [--start | --export-last-completed] [--export PATH]\n";
        return 1;
    }

    std::unique_ptr<ProductionComposition> composition;
    try {
        ProductionComposition::Options options;
        options.defaults = std::make_shared<UserDefaults>(settings);
        options.turboStartupMinimumFreeBytes = turboMinimumFreeDisk;
        composition = std::make_unique<ProductionComposition>(AppPaths(data), options);
    } catch (const std::exception& error) {
        emit({{"event", "compositionFailed"}, {"message", error.what()}});
        return 1;
    }
    auto viewModel = composition->makeViewModel([] { emit({{"event", "watchdogRelaunch"}}); });

    // Preparation: from here until the run is handed to its engine (model loading included).
    auto preparationStart = std::chrono::steady_clock::now();
    viewModel->launch().wait();
    if (exportLastCompleted) {
        viewModel->refreshCollectionHistory(std::nullopt).wait();
        const auto history = viewModel->snapshot().collectionHistory;
        const auto newest = std::max_element(history.begin(), history.end(), [](const auto& a, const auto& b) {
            return (a.displayState == CollectionRunDisplayState::completed ? a.updatedAt : -1.0) <
                   (b.displayState == CollectionRunDisplayState::completed ? b.updatedAt : -1.0);
        });
        bool ok = false;
        if (newest != history.end() && newest->displayState == CollectionRunDisplayState::completed && !exportPath.empty()) {
            viewModel->exportHistoryRun(*newest, exportPath).wait();
            ok = viewModel->snapshot().exportStatus.kind == ExportStatus::Kind::succeeded;
        }
        emit({{"event", "exported"}, {"run", 1}, {"ok", ok}, {"path", exportPath}});
        viewModel->shutdown().wait();
        emit({{"event", "exit"}, {"status", ok ? 0 : 2}});
        return ok ? 0 : 2;
    }
    if (startNew && viewModel->snapshot().state.is(CollectionState::Kind::idle)) viewModel->start().wait();
    double preparationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - preparationStart).count();

    std::thread([&viewModel] {
        std::string command;
        while (std::getline(std::cin, command)) {
            if (command == "pause") viewModel->pause();
            else if (command == "resume") viewModel->resume();
            else if (command == "stop") viewModel->stop();
        }
    }).detach();

    // The standard engine's screen metrics, kept while an engine runs. A run interrupted and
    // prepared again gets a new engine: the figures of the engines before it are added.
    std::optional<ScreenProcessingSnapshot> metrics;
    std::vector<CategoryTimeSplit> split;
    std::optional<ScreenProcessingSnapshot> earlierMetrics;
    std::vector<CategoryTimeSplit> earlierSplit;
    std::shared_ptr<ScreenMetricsReading> lastReading;
    std::optional<ScreenProcessingSnapshot> lastSnapshot;
    std::vector<CategoryTimeSplit> lastSplit;
    auto addSplit = [](std::vector<CategoryTimeSplit>& into, const std::vector<CategoryTimeSplit>& more) {
        for (const auto& c : more) {
            auto at = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.category == c.category; });
            if (at == into.end()) at = into.insert(into.end(), CategoryTimeSplit{c.category, {}, 0});
            for (int k = 0; k < kEngineTimeKindCount; ++k) at->seconds[k] += c.seconds[k];
            at->screens += c.screens;
        }
    };
    auto addSnapshot = [](const std::optional<ScreenProcessingSnapshot>& a, const ScreenProcessingSnapshot& b) {
        if (!a) return b;
        return ScreenProcessingSnapshot{a->processedScreenCount + b.processedScreenCount, a->totalDuration + b.totalDuration,
                                        a->fullRecognitionCount + b.fullRecognitionCount,
                                        a->totalRecognitionDuration + b.totalRecognitionDuration,
                                        a->totalTransactionDuration + b.totalTransactionDuration,
                                        a->skippedStableFrameCount + b.skippedStableFrameCount,
                                        a->queueBackpressureCount + b.queueBackpressureCount};
    };
    auto readMetrics = [&] {
        auto engine = std::dynamic_pointer_cast<CollectionPipeline>(viewModel->activePipeline());
        if (!engine) return;
        auto reading = std::dynamic_pointer_cast<ScreenMetricsReading>(engine->metricsRecorder());
        if (!reading) return;
        if (reading != lastReading) {
            if (lastSnapshot) earlierMetrics = addSnapshot(earlierMetrics, *lastSnapshot);
            addSplit(earlierSplit, lastSplit);
            lastReading = reading;
        }
        lastSnapshot = reading->snapshot();
        lastSplit = reading->timeSplit();
        metrics = addSnapshot(earlierMetrics, *lastSnapshot);
        split = earlierSplit;
        addSplit(split, lastSplit);
    };

    // The turbo engine's live figures; the disk peak is the largest any of the run's engines saw.
    std::optional<TurboDiagnosticsSnapshot> turbo;
    // The frame and scroll rates are of the last 2 seconds, 0 once the capture stopped; the
    // run's are their means over the readings taken while frames arrived.
    struct Rates {
        double framesPerSecond = 0, pixelsPerSecond = 0;
        int readings = 0;
    } rates;
    auto readTurbo = [&] {
        auto reading = std::dynamic_pointer_cast<TurboProgressReading>(viewModel->activePipeline());
        if (!reading) return;
        TurboDiagnosticsSnapshot now = reading->diagnostics();
        if (turbo) now.peakTemporaryDiskBytes = std::max(now.peakTemporaryDiskBytes, turbo->peakTemporaryDiskBytes);
        if (now.mirrorFramesPerSecond > 0) {
            rates.framesPerSecond += now.mirrorFramesPerSecond;
            rates.pixelsPerSecond += now.scrollPixelsPerSecond;
            ++rates.readings;
        }
        turbo = now;
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    nlohmann::json last;
    int status = 3;
    for (int run = 1; run <= runs; ++run) {
        if (run > 1) {
            preparationStart = std::chrono::steady_clock::now();
            viewModel->start().wait();
            preparationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - preparationStart).count();
        }
        metrics.reset();
        split.clear();
        earlierMetrics.reset();
        earlierSplit.clear();
        lastSnapshot.reset();
        lastSplit.clear();
        status = 3;
        // A later run starts from the completed one: its own completion comes after work.
        bool sawWork = false;
        std::optional<std::chrono::steady_clock::time_point> failedSince;
        while (std::chrono::steady_clock::now() < deadline) {
            readMetrics();
            readTurbo();
            const auto snapshot = viewModel->snapshot();
            auto line = describe(snapshot, viewModel->currentRunID());
            if (line != last) {
                emit(line);
                last = line;
            }
            const auto kind = snapshot.state.kind;
            if (kind != CollectionState::Kind::idle && (run == 1 || kind != CollectionState::Kind::completed)) sawWork = true;
            if (kind == CollectionState::Kind::completed && (run == 1 || sawWork)) {
                status = 0;
                break;
            }
            // An engine that failed on a lost mirror or a recognition time-out shows failed for a
            // moment before the view model reconnects: only a failure that stays ends the run.
            if (kind == CollectionState::Kind::failed) {
                if (!failedSince) failedSince = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - *failedSince >= std::chrono::seconds(3)) {
                    status = 2;
                    break;
                }
            } else {
                failedSince.reset();
            }
            if (sawWork && kind == CollectionState::Kind::idle) {
                status = 2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        if (metrics)
            emit({{"event", "screenMetrics"},
                  {"run", run},
                  {"screens", metrics->processedScreenCount},
                  {"screenSeconds", metrics->totalDuration},
                  {"recognitions", metrics->fullRecognitionCount},
                  {"recognitionSeconds", metrics->totalRecognitionDuration},
                  {"commitSeconds", metrics->totalTransactionDuration},
                  {"skippedStableFrames", metrics->skippedStableFrameCount},
                  {"queueBackpressure", metrics->queueBackpressureCount}});
        if (metrics) {
            nlohmann::json categories = nlohmann::json::array();
            for (const auto& c : split) {
                nlohmann::json row{{"category", c.category}, {"screens", c.screens}};
                for (int k = 0; k < kEngineTimeKindCount; ++k) row[caseName(EngineTimeKind(k))] = c.seconds[k];
                categories.push_back(std::move(row));
            }
            emit({{"event", "timeSplit"}, {"run", run}, {"preparationSeconds", preparationSeconds}, {"categories", categories}});
        }
        if (turbo) {
            nlohmann::json figures = turbo->toJson();
            if (rates.readings > 0) {
                figures["mirrorFramesPerSecond"] = rates.framesPerSecond / rates.readings;
                figures["scrollPixelsPerSecond"] = rates.pixelsPerSecond / rates.readings;
            }
            figures["event"] = "turboDiagnostics";
            figures["run"] = run;
            emit(figures);
            turbo.reset();
            rates = Rates{};
        }
        if (status == 0 && !exportPath.empty()) {
            viewModel->exportTo(exportPath).wait();
            const auto exported = viewModel->snapshot().exportStatus;
            const bool ok = exported.kind == ExportStatus::Kind::succeeded;
            emit({{"event", "exported"}, {"run", run}, {"ok", ok}, {"path", exported.url.string()}, {"message", exported.message}});
            if (!ok) status = 2;
        }
        const auto [rss, peak] = residentMiB();
        emit({{"event", "runMemory"}, {"run", run}, {"residentMiB", rss}, {"peakMiB", peak}});
        if (status != 0) break;
    }
    emit({{"event", "exit"}, {"status", status}});
    viewModel->shutdown().wait();
    std::_Exit(status);  // abandoned text-recognition requests may still be running
}
