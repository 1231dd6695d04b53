#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PipelineFakes.hpp"

namespace zintaro::testing {
namespace {

using Kind = PipelinePauseReason::Kind;

TEST(EngineControl, NewEngineState) {
    Rig rig;
    rig.config.listHeightPixels = -5;
    rig.config.initialScrollIndex = -3;
    auto engine = rig.make();
    EXPECT_EQ(engine->state(), CollectionState::running());
    EXPECT_EQ(engine->pauseReason(), std::nullopt);
    EXPECT_EQ(engine->currentCategory(), "水果 > 苹果");
    EXPECT_TRUE(engine->countsAsActiveCollectionTime());
    const auto i = engine->inspect();
    EXPECT_EQ(i.categoryIdentity, "水果 > 苹果");
    EXPECT_EQ(i.listHeightPixels, 0);
    EXPECT_EQ(i.scrollIndex, 0);
}

TEST(EngineControl, ScrollFractionIsClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double given, expected;
    } cases[] = {{std::nan(""), 0.75}, {inf, 0.75}, {0.5, 0.7}, {0.9, 0.8}, {0.72, 0.72}};
    for (const auto& c : cases) {
        Rig rig;
        rig.config.scrollFraction = c.given;
        EXPECT_DOUBLE_EQ(rig.make()->inspect().scrollFraction, c.expected) << c.given;
    }
    Rig rig;
    auto engine = rig.make();
    engine->applyScrollFeedback(std::nan(""));
    EXPECT_DOUBLE_EQ(engine->inspect().scrollFraction, 0.75);
    engine->applyScrollFeedback(0.95);
    EXPECT_DOUBLE_EQ(engine->inspect().scrollFraction, 0.8);
}

TEST(EngineControl, SpeedSelectsThePauseRange) {
    const struct {
        CollectionSpeed speed;
        ScrollTimingPolicy expected;
    } cases[] = {{CollectionSpeed::high, {500, 700}}, {CollectionSpeed::normal, {900, 1100}}, {CollectionSpeed::turbo, {0, 0}}};
    Rig rig;
    auto engine = rig.make();
    for (const auto& c : cases) {
        engine->setCollectionSpeed(c.speed);
        EXPECT_EQ(engine->inspect().scrollTimingPolicy, c.expected);
    }
}

TEST(EngineControl, PauseAndHumanInputRevokeAndWait) {
    const struct {
        const char* name;
        std::function<void(CollectionPipeline&)> act;
        CollectionState state;
        Kind reason;
        const char* event;
    } cases[] = {
        {"pause", [](CollectionPipeline& e) { e.pause(); }, CollectionState::paused(), Kind::userPaused, "pipeline_paused"},
        {"human input", [](CollectionPipeline& e) { e.humanInputDetected(); }, CollectionState::waitingForUser(),
         Kind::humanInput, "pipeline_human_input_detected"},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto engine = rig.make();
        c.act(*engine);
        EXPECT_EQ(engine->state(), c.state) << c.name;
        EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(c.reason)) << c.name;
        const auto i = engine->inspect();
        EXPECT_EQ(i.navigationGeneration, 1u) << c.name;
        EXPECT_TRUE(i.requiresCategoryRecovery && i.requiresReclassification) << c.name;
        EXPECT_TRUE(rig.sink->debug(c.event).has_value()) << c.name;

        // Outside `running` both do nothing and write nothing.
        rig.sink->clear();
        engine->pause();
        engine->humanInputDetected();
        EXPECT_EQ(engine->state(), c.state) << c.name;
        EXPECT_EQ(engine->inspect().navigationGeneration, 1u) << c.name;
        EXPECT_TRUE(rig.sink->all().empty()) << c.name;
    }
}

TEST(EngineControl, ResumeInAKnownCategoryOnlyAfterUnknownPageOrRecoveryInAutomaticMode) {
    const struct {
        CollectionInteractionMode modeAtResume;
        std::function<void(CollectionPipeline&, Rig&)> stop;
        bool known;
    } cases[] = {
        {CollectionInteractionMode::automatic,
         [](CollectionPipeline& e, Rig& rig) {
             e.setInteractionMode(CollectionInteractionMode::manual);
             rig.recognizer->next = unknownScreen();
             e.processOneStableFrame(frameAt(rig.clock->now()));
         },
         true},
        {CollectionInteractionMode::automatic, [](CollectionPipeline& e, Rig&) { e.pause(); }, false},
        {CollectionInteractionMode::manual,
         [](CollectionPipeline& e, Rig& rig) {
             e.setInteractionMode(CollectionInteractionMode::manual);
             rig.recognizer->next = unknownScreen();
             e.processOneStableFrame(frameAt(rig.clock->now()));
         },
         false},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto traversal = std::make_shared<FakeTraversal>();
        rig.config.categoryTraversal = traversal;
        auto engine = rig.make();
        c.stop(*engine, rig);
        ASSERT_NE(engine->state(), CollectionState::running());
        engine->setInteractionMode(c.modeAtResume);
        rig.sink->clear();
        engine->resume();
        EXPECT_EQ(engine->state(), CollectionState::running());
        EXPECT_EQ(traversal->manualResumes, 1);
        const auto i = engine->inspect();
        EXPECT_EQ(i.requiresCategoryRecovery, !c.known);
        EXPECT_TRUE(i.requiresReclassification);
        EXPECT_TRUE(i.acceptFramesCapturedAfter.has_value());
        if (c.modeAtResume == CollectionInteractionMode::automatic) {
            auto event = rig.sink->debug("pipeline_resumed");
            ASSERT_TRUE(event);
            EXPECT_EQ(event->details.at("resumes_automatic_known_category"), c.known ? "true" : "false");
        } else {
            EXPECT_TRUE(rig.sink->debugNames().empty());
        }
    }
}

TEST(EngineControl, CancelKeepsAFinishedOutcome) {
    const struct {
        CollectionState before;
        CollectionState after;
    } cases[] = {
        {CollectionState::running(), CollectionState::paused()},
        {CollectionState::waitingForUser(), CollectionState::paused()},
        {CollectionState::completed(), CollectionState::completed()},
        {CollectionState::failed("commit failed"), CollectionState::failed("commit failed")},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.config.hierarchyExhaustedAtStart = c.before == CollectionState::completed();
        auto engine = rig.make();
        if (c.before == CollectionState::waitingForUser()) engine->humanInputDetected();
        if (c.before == CollectionState::completed()) engine->run(Uuid::random(), mirroringWindow());
        if (c.before.is(CollectionState::Kind::failed)) {
            rig.store->commitError = std::make_exception_ptr(std::runtime_error("full"));
            rig.recognizer->next = listScreen({product("a", "水果 > 苹果")}, 1);
            EXPECT_ANY_THROW(engine->processOneStableFrame(frameAt(rig.clock->now())));
        }
        ASSERT_EQ(engine->state(), c.before);
        engine->cancel();
        EXPECT_EQ(engine->state(), c.after);
        engine->resume();
        EXPECT_EQ(engine->state(), c.after) << "resume after cancel does nothing";
    }
}

TEST(EngineControl, DebugEventsOnlyInAutomaticModeAndRateLimited) {
    Rig rig;
    rig.clock->stepping = false;
    auto engine = rig.make();
    engine->setInteractionMode(CollectionInteractionMode::manual);
    engine->pause();
    engine->resume();
    EXPECT_TRUE(rig.sink->debugNames().empty());

    engine->setInteractionMode(CollectionInteractionMode::automatic);
    rig.clock->advance(1);
    engine->pause();  // written
    rig.clock->advance(0.1);
    engine->resume();  // "pipeline_resumed" dropped, and so is the boundary event
    rig.clock->advance(0.3);
    engine->pause();  // written
    EXPECT_EQ(rig.sink->debugNames(), (std::vector<std::string>{"pipeline_paused", "pipeline_paused"}));
}

TEST(EngineControl, DebugEventsCarryTheRunContext) {
    Rig rig;
    rig.config.initialScrollIndex = 2;
    auto engine = rig.make();
    rig.recognizer->next = listScreen({product("苹果", "水果 > 苹果")}, 5);
    engine->processOneStableFrame(frameAt(rig.clock->now()));
    auto started = rig.sink->debug("recognize_frame_done");
    ASSERT_TRUE(started);
    const auto& d = started->details;
    EXPECT_EQ(d.at("run_id"), rig.config.runID.uppercaseString());
    EXPECT_EQ(d.at("category"), "水果 > 苹果");
    EXPECT_EQ(d.at("primary_category"), "水果");
    EXPECT_EQ(d.at("scroll_index"), "2");
    EXPECT_EQ(d.at("interaction_mode"), "automatic");
    EXPECT_EQ(d.at("consecutive_unknown"), "0");
    EXPECT_EQ(d.at("frame_hash"), "5");
    EXPECT_TRUE(d.count("capture_id"));
    EXPECT_EQ(std::stod(d.at("captured_at")), rig.clock->now());
    EXPECT_EQ(d.at("captured_at").find('e'), std::string::npos);
    // An extra detail named like a context key wins.
    auto commit = rig.sink->debug("commit_started");
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->details.at("category"), "水果 > 苹果");
}

TEST(EngineControl, HumanInputFromTheMonitorPausesTheRun) {
    Rig rig;
    auto tap = std::make_shared<FakeTap>();
    rig.config.inputMonitoringSession =
        std::make_shared<InputEventMonitoringSession>(InputEventMonitor{kWindowFrame, 99}, tap);
    auto engine = rig.make();
    std::thread runner([&] { engine->run(Uuid::random(), mirroringWindow()); });
    ASSERT_TRUE(eventually([&] { return rig.frames->streamCount() == 1; }));
    tap->operatorClicks({100, 100});
    EXPECT_TRUE(eventually([&] { return engine->state() == CollectionState::waitingForUser(); }));
    EXPECT_EQ(engine->pauseReason(), PipelinePauseReason::of(Kind::humanInput));
    engine->cancel();
    runner.join();
    EXPECT_EQ(engine->state(), CollectionState::paused());
    EXPECT_FALSE(rig.config.inputMonitoringSession->isStarted());
}

}  // namespace
}  // namespace zintaro::testing
