#pragma once
// A small scripted turbo world for the coordinator's tests: a phone list of categories and
// screens that moves when a scroll is posted, a frame source that shows it, an in-memory
// durable store behind the coordinating port (which survives a "kill" of the run), a card
// assembler, recogniser, picture store and validator of a few lines each.
//
// Hooks let a test stop a thread at a named point; every wait has a real-time limit so a
// faulty coordinator fails the test instead of hanging it.

#include "ScriptedTurboCollaborators.hpp"
#include "ScriptedTurboPhone.hpp"
#include "ScriptedTurboPorts.hpp"

namespace zintaro::scripted {

// One run's collaborators over a durable store; a new one stands for a restarted process.
struct ScriptedRun {
    explicit ScriptedRun(std::shared_ptr<DurableStore> durable, int sealAfter = 1,
                         TurboCollectionCoordinator::DiskThresholds diskThresholds = {},
                         std::shared_ptr<Clock> clock = nullptr)
        : store(std::move(durable)), phone(store), assembler(std::make_shared<ScriptedAssembler>(sealAfter)) {
        phone.source = std::make_shared<ScriptedFrameSource>(phone);
        ports = std::make_shared<ScriptedPorts>(store, phone);
        TurboCollectionCoordinatorDependencies deps;
        deps.diskCapacity = disk;
        deps.frameSource = phone.source;
        deps.inputMonitoringSession = std::make_shared<InputEventMonitoringSession>(
            InputEventMonitor{store->window.frame}, std::make_shared<NoInputTap>());
        deps.ringBuffer = ring;
        deps.ports = ports;
        deps.cardAssembler = assembler;
        deps.frameLoader = std::make_shared<ScriptedFrameLoader>(store);
        deps.recognizer = recognizer;
        deps.productImageStore = std::make_shared<ScriptedPictures>();
        deps.validator = validator;
        deps.admissionGate = std::make_shared<TurboFrameAdmissionGate>();
        deps.scroller = std::make_shared<AdaptiveContinuousScroller>();
        deps.metrics = metrics;
        deps.clock = std::move(clock);
        deps.eventLogger = [this](const CollectionLogEvent& event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event);
        };
        coordinator = std::make_unique<TurboCollectionCoordinator>("/tmp/turbo", deps, diskThresholds);
    }
    void run() { coordinator->run(store->runID, store->window); }

    std::shared_ptr<DurableStore> store;
    ScriptedPhone phone;
    std::shared_ptr<ScriptedAssembler> assembler;
    std::shared_ptr<ScriptedPorts> ports;
    std::shared_ptr<ScriptedDisk> disk = std::make_shared<ScriptedDisk>();
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedValidator> validator = std::make_shared<ScriptedValidator>();
    std::shared_ptr<TurboProcessingMetrics> metrics = std::make_shared<TurboProcessingMetrics>();
    std::shared_ptr<TurboFrameRingBuffer> ring = std::make_shared<TurboFrameRingBuffer>(60, 2.0);
    std::mutex eventsMutex;
    std::vector<CollectionLogEvent> events;
    std::unique_ptr<TurboCollectionCoordinator> coordinator;
};

// The run log events of one name, in the order they were logged.
inline std::vector<CollectionLogEvent> eventsNamed(ScriptedRun& run, const std::string& name) {
    std::lock_guard lock(run.eventsMutex);
    std::vector<CollectionLogEvent> found;
    for (const auto& event : run.events)
        if (event.message == name) found.push_back(event);
    return found;
}

inline std::shared_ptr<DurableStore> storeWith(std::vector<CategoryScript> categories) {
    auto store = std::make_shared<DurableStore>();
    store->categories = std::move(categories);
    return store;
}

}  // namespace zintaro::scripted
