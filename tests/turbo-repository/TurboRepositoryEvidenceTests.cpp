#include <cmath>
#include <fstream>
#include <optional>

#include "TurboRepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;

using E = TurboRepositoryError;

TEST_F(TurboStoreTest, PlacementsAreCheckedAndFreezeOnceUsed) {
    storeBatch();
    auto a = placement(kFrameA, 0, std::nullopt);
    store->upsertPlacement(a);  // the same again changes nothing
    auto tall = placement(kFrameB, 30, 30);
    tall.height = 700.5;
    EXPECT_EQ(turboError([&] { store->upsertPlacement(tall); }), E::evidenceMismatch("TurboFramePlacement", "height"));
    auto negative = placement(kFrameB, -30, 30);
    EXPECT_EQ(turboError([&] { store->upsertPlacement(negative); }),
              E::evidenceMismatch("TurboFramePlacement", "geometry"));
    // Moving B off the chain (C still follows at 60) is refused and leaves B where it was.
    EXPECT_EQ(turboError([&] { store->upsertPlacement(placement(kFrameB, 31, 31)); }),
              E::invalidEvidence("TurboFramePlacement.chain"));
    EXPECT_EQ(store->recoveryState(kRun).placements[1], placement(kFrameB, 30, 30));

    // Referenced by a card: immutable, though the same value still passes.
    store->upsertCard(cardEvidence());
    EXPECT_EQ(turboError([&] { store->upsertPlacement(placement(kFrameC, 60.5, 30.5)); }),
              E::evidenceMismatch("TurboFramePlacement", "immutable"));
    store->upsertPlacement(placement(kFrameC, 60, 30));
}

TEST_F(TurboStoreTest, APlacementOfAProcessedFrameCannotMove) {
    store->createBatch(batchRecord());
    for (const auto& f : {frameA(), frameB()}) store->appendFrame(f);
    store->upsertPlacement(placement(kFrameA, 0, std::nullopt));
    store->upsertPlacement(placement(kFrameB, 30, 30));
    store->upsertPlacement(placement(kFrameB, 40, 40));  // still pending: replaceable
    store->leasePendingFrames(kRun, 2, kLease, 1);
    store->completeFrame(kFrameB, kLease);
    EXPECT_EQ(turboError([&] { store->upsertPlacement(placement(kFrameB, 50, 50)); }),
              E::evidenceMismatch("TurboFramePlacement", "immutable"));
}

TEST_F(TurboStoreTest, CoverageOfABandIsReplacedByLaterEvidence) {
    storeBatch();
    store->upsertCoverage(kRun, kBatch, coverage(false));
    auto bands = store->recoveryState(kRun).coverage;
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_FALSE(bands[0].isComplete());
    EXPECT_EQ(turboError([&] { store->upsertCoverage(kOtherRun, kBatch, coverage()); }),
              E::relationshipMismatch("TurboCoverageEvidence", "runID", kRun, kOtherRun));
}

TEST_F(TurboStoreTest, ACompleteBandProvesTheIncompleteBandsItContains) {
    storeBatch();
    const TurboCoverageEvidence newestRowSeenOnce{{0, 780}, {kFrameB}, {captureTime(0.05)}, 0, false};
    const TurboCoverageEvidence beyond{{0, 800}, {kFrameC}, {captureTime(0.1)}, 0, false};
    store->upsertCoverage(kRun, kBatch, newestRowSeenOnce);
    store->upsertCoverage(kRun, kBatch, beyond);
    EXPECT_EQ(store->progress(kRun).coverageGapCount, 2);
    auto proven = coverage();
    proven.interval = {0, 790};
    store->upsertCoverage(kRun, kBatch, proven);
    EXPECT_EQ(store->progress(kRun).coverageGapCount, 1);  // what lies beyond it stays a gap
}

// A band reaching the batch's proven end also proves the incomplete bands that start within it
// and go on below it: past the end nothing is left to prove. Not without the end evidence, and
// not with a band that is not complete.
TEST_F(TurboStoreTest, ABandReachingTheProvenEndDropsTheIncompleteBandsBelowIt) {
    const TurboCoverageEvidence seenOnce{{0, 800}, {kFrameC}, {captureTime(0.1)}, 0, false};
    const TurboCoverageEvidence lowerStart{{10, 900}, {kFrameC}, {captureTime(0.1)}, 0, false};
    auto toEnd = coverage();
    toEnd.interval = {0, 700};
    struct Case {
        const char* name;
        bool endStored;
        bool complete;
        std::optional<TurboRepositoryError> error;
        int64_t gapsAfter;
    } cases[] = {
        {"end stored", true, true, std::nullopt, 0},
        {"no end stored", false, true, E::invalidEvidence("TurboCategoryEndProof"), 2},
        {"band not complete", true, false, E::evidenceMismatch("TurboCoverageEvidence", "isComplete"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useFreshFile();
        storeBatch();
        if (c.endStored) store->upsertCategoryEvidence(endEvidence());
        store->upsertCoverage(kRun, kBatch, seenOnce);
        store->upsertCoverage(kRun, kBatch, lowerStart);
        auto band = toEnd;
        if (!c.complete) {
            band.frameIDs.pop_back();
            band.captureTimes.pop_back();
        }
        EXPECT_EQ(turboError([&] { store->boundCoverageAtEnd(kRun, kBatch, band); }), c.error);
        EXPECT_EQ(store->progress(kRun).coverageGapCount, c.gapsAfter);
        if (c.error) continue;
        EXPECT_EQ(store->recoveryState(kRun).coverage, (std::vector<TurboCoverageEvidence>{toEnd, coverage()}));
    }
}

TEST_F(TurboStoreTest, CategoryEvidenceIsStoredOnceAndReadBackInProofOrder) {
    storeBatch();
    store->upsertCategoryEvidence(entryEvidence());
    auto moved = entryEvidence();
    moved.cropRect.x = 1;
    EXPECT_EQ(turboError([&] { store->upsertCategoryEvidence(moved); }),
              E::evidenceMismatch("TurboCategoryEvidence", "payload"));
    auto divider = [&](const char* id, double y, const Uuid& frame, double t) {
        return TurboCategoryEvidence{uuid(id), TurboCategoryEvidenceKind::divider, kBatch, kEpoch, frame,
                                     captureTime(t), {0, 300, 100, 20}, "饮料", "", "饮料", y};
    };
    auto end = endEvidence();
    end.frameID = kFrameA;  // captured first, still listed last
    end.capturedAt = captureTime(0);
    store->upsertCategoryEvidence(end);
    store->upsertCategoryEvidence(divider("D0000000-0000-4000-8000-000000000002", 300, kFrameC, 0.1));
    store->upsertCategoryEvidence(divider("D0000000-0000-4000-8000-000000000001", 300, kFrameB, 0.05));
    store->upsertCategoryEvidence(divider("D0000000-0000-4000-8000-000000000003", 200, kFrameC, 0.1));
    auto proof = store->loadCategoryProof(kBatch);
    std::vector<std::string> order;
    for (const auto& e : proof.evidence) order.push_back(e.id.uppercaseString().substr(0, 1) + e.id.uppercaseString().back());
    EXPECT_EQ(order, (std::vector<std::string>{"EE", "D3", "D1", "D2", "EF"}));
    EXPECT_EQ(proof.navigationEpoch, kEpoch);

    auto wrongKind = entryEvidence();
    wrongKind.id = Uuid::random();
    wrongKind.logicalY = 10;
    EXPECT_EQ(turboError([&] { store->upsertCategoryEvidence(wrongKind); }),
              E::invalidEvidence("TurboCategoryEvidence.logicalY"));
    auto outside = divider("D0000000-0000-4000-8000-000000000009", 10, kFrameC, 0.1);
    outside.cropRect = {300, 0, 35, 20};
    EXPECT_EQ(turboError([&] { store->upsertCategoryEvidence(outside); }),
              E::invalidEvidence("TurboCategoryEvidence.cropRect"));
    outside.cropRect = {300, 0, 34, 20};  // ends exactly at the frame's right edge
    store->upsertCategoryEvidence(outside);
}

TEST_F(TurboStoreTest, IncompleteCardRescansAreStoredOncePerIntervalAndStructure) {
    storeBatch();
    TurboCardRescanRequirement requirement{kBatch, {100, 266}, {kFrameC, kFrameA, kFrameC}, 42};
    auto first = store->enqueueIncompleteCardRescan(kRun, kBatch, requirement, {5, 3, 5}, 10);
    EXPECT_EQ(first.expectedAnchorHashes, (std::vector<uint64_t>{3, 5}));
    EXPECT_EQ(first.observedFrameIDs, (std::vector<Uuid>{kFrameA, kFrameC}));
    auto second = store->enqueueIncompleteCardRescan(kRun, kBatch, requirement, {3, 5}, 20);
    EXPECT_EQ(second, first);
    auto otherFrames = requirement;
    otherFrames.observedFrameIDs = {kFrameB};
    EXPECT_EQ(turboError([&] { store->enqueueIncompleteCardRescan(kRun, kBatch, otherFrames, {3, 5}, 30); }),
              E::invalidRecord("TurboIncompleteCardRescan"));
    EXPECT_EQ(store->recoveryState(kRun).pendingRescans.size(), 1u);

    store->completeRescan(first.id);
    EXPECT_EQ(turboError([&] { store->completeRescan(first.id); }),
              E::invalidTransition("TurboRescanTask", first.id));
    auto unknown = Uuid::random();
    EXPECT_EQ(turboError([&] { store->completeRescan(unknown); }), E::missingRecord("TurboRescanTask", unknown));
    // Enqueuing a completed task again rewrites it but keeps it completed.
    auto rewritten = first;
    rewritten.interval = {100, 300};
    store->enqueueRescan(rewritten);
    EXPECT_TRUE(store->recoveryState(kRun).pendingRescans.empty());
    auto bad = first;
    bad.id = Uuid::random();
    bad.minimumCompleteFrames = 2;
    EXPECT_EQ(turboError([&] { store->enqueueRescan(bad); }), E::invalidRecord("TurboIncompleteCardRescan"));
}

// Every stored card is proved again against the stored rows; each broken fact gives its error
// and nothing is stored.
TEST_F(TurboStoreTest, CardEvidenceIsProvedAgainstTheStoredRows) {
    storeBatch();
    struct Case {
        const char* name;
        std::function<void(TurboCardEvidence&)> change;
        TurboRepositoryError error;
    } cases[] = {
        {"one text source", [](auto& e) { e.textSources.pop_back(); }, E::invalidEvidence("TurboCardEvidence")},
        {"four text sources",
         [](auto& e) { e.textSources = {e.textSources[0], e.textSources[1], e.textSources[0], e.textSources[1]}; },
         E::invalidEvidence("TurboCardEvidence")},
        {"beyond the logical bound", [](auto& e) { e.logicalRect.y = 4194304 - 100; },
         E::invalidEvidence("TurboCardEvidence")},
        {"divider listed twice", [](auto& e) { e.categoryProofReference.applicableDividerEvidenceIDs = {kEnd, kEnd}; },
         E::invalidEvidence("TurboCardEvidence")},
        {"coverage starts below the card's top", [](auto& e) { e.coverage.interval.startY = 101; },
         E::invalidEvidence("TurboCardEvidence.coverage")},
        {"coverage lists a frame twice",
         [](auto& e) {
             e.coverage.frameIDs.push_back(kFrameA);
             e.coverage.captureTimes.push_back(captureTime(0));
         },
         E::invalidEvidence("TurboCardEvidence.coverage")},
        {"other epoch", [](auto& e) { e.categoryProofReference.navigationEpoch = 8; },
         E::evidenceMismatch("TurboCardEvidence", "navigationEpoch")},
        {"two sources on one frame", [](auto& e) { e.textSources[1] = e.textSources[0]; },
         E::invalidEvidence("TurboCardEvidence.textSources")},
        {"sharpness one step off",
         [](auto& e) { e.textSources[0].sharpnessRatio = std::nextafter(0.9, 1.0); },
         E::evidenceMismatch("TurboCardEvidence", "sharpnessRatio")},
        {"crop 3 px off the placement",
         [](auto& e) { e.textSources[0].cardCropRect.y += 3, e.textSources[0].textCropRect.y += 3; },
         E::invalidEvidence("TurboCardEvidence.placementBinding")},
        {"placeholder picture", [](auto& e) { e.image->isPlaceholder = true; },
         E::invalidEvidence("TurboCardEvidence.image")},
        {"no picture", [](auto& e) { e.image.reset(); }, E::invalidEvidence("TurboCardEvidence.image")},
        {"unknown entry", [](auto& e) { e.categoryProofReference.entryEvidenceID = kEnd; },
         E::missingRecord("TurboCategoryEvidence", kEnd)},
        {"the entry listed as divider",
         [](auto& e) { e.categoryProofReference.applicableDividerEvidenceIDs = {kEntry}; },
         E::invalidEvidence("TurboCardEvidence.categoryProof")},
    };
    for (const auto& c : cases) {
        auto evidence = cardEvidence();
        c.change(evidence);
        EXPECT_EQ(turboError([&] { store->upsertCard(evidence); }), c.error) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM turbo_cards"), 0);

    // A divider above the card's middle must be listed.
    store->upsertCategoryEvidence({kEnd, TurboCategoryEvidenceKind::divider, kBatch, kEpoch, kFrameA, captureTime(0),
                                   {0, 150, 100, 20}, "饮料", "", "饮料", 150});
    EXPECT_EQ(turboError([&] { store->upsertCard(cardEvidence()); }),
              E::evidenceMismatch("TurboCardEvidence", "categoryProofScope"));
    auto scoped = cardEvidence();
    scoped.categoryProofReference.applicableDividerEvidenceIDs = {kEnd};
    store->upsertCard(scoped);
}

// A refused binding stops a run, so its text names the check, the source, its frame and the
// figures: the crop, where the placement puts it, the card, the placement.
TEST_F(TurboStoreTest, ARefusedPlacementBindingSaysWhichSourceFailedAndByHowMuch) {
    storeBatch();
    auto lowPicture = [](TurboCardEvidence& e) {
        e.image->cardCropRect.y += 3;
        e.image->cropRect = TurboStandardCardGeometry::derive({0, 0, 334, 700}, e.image->cardCropRect, std::nullopt)->imageRect;
    };
    struct Case {
        const char* name;
        std::function<void(TurboCardEvidence&)> change;
        std::vector<std::string> said;
    } cases[] = {
        {"text crop 3 px low",
         [](auto& e) { e.textSources[1].cardCropRect.y += 3, e.textSources[1].textCropRect.y += 3; },
         {"check=invalidSourceCrop", "source=text", "frame=" + kFrameC.uppercaseString(), "crop=[0,43,334,166]",
          "card=[0,100,334,166]", "origin_y=60", "registration_error=0.5", "mapped=[0,103,334,166]"}},
        {"picture crop 3 px low", lowPicture,
         {"check=invalidSourceCrop", "source=picture", "frame=" + kFrameB.uppercaseString(), "crop=[0,73,334,166]",
          "origin_y=30", "mapped=[0,103,334,166]"}},
        {"picture off its standard position", [](auto& e) { e.image->cropRect.x += 1; },
         {"check=standardPicture", "source=picture", "frame=" + kFrameB.uppercaseString(), "crop=[0,70,334,166]",
          "picture=[4,74,120,154]", "standard=[3,74,120,154]"}},
    };
    for (const auto& c : cases) {
        auto evidence = cardEvidence();
        c.change(evidence);
        EXPECT_EQ(turboError([&] { store->upsertCard(evidence); }),
                  E::invalidEvidence("TurboCardEvidence.placementBinding"))
            << c.name;
        const auto text = errorText([&] { store->upsertCard(evidence); });
        for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << " in " << text;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM turbo_cards"), 0);
}

TEST_F(TurboStoreTest, AFrameWhoseStoredPathLeavesTheRunFolderFailsTheCardWithThePathError) {
    storeBatch();
    raw("UPDATE turbo_frames SET relative_path = 'turbo/../x.bgra' WHERE id = '" + kFrameB.uppercaseString() + "'",
        true);
    EXPECT_EQ(turboError([&] { store->upsertCard(cardEvidence()); }), E::invalidRelativePath("turbo/../x.bgra"));
}

TEST(TurboFramePaths, RelativePathsResolveOnlyInsideTheRunFolderWhetherOrNotTheFileExists) {
    TempFolder folder;
    auto root = fs::weakly_canonical(folder.path());
    auto runFolder = root / "runs" / kRun.uppercaseString();
    auto frames = runFolder / "turbo" / "frames";
    auto outside = root / "outside";
    fs::create_directories(frames);
    fs::create_directories(outside);
    std::ofstream(frames / "kept.bgra") << "x";
    std::ofstream(outside / "x.bgra") << "x";
    fs::create_symlink(outside / "x.bgra", frames / "link.bgra");
    fs::create_symlink(outside / "gone.bgra", frames / "dangling.bgra");
    fs::create_directory_symlink(outside, runFolder / "turbo" / "away");
    fs::create_directory_symlink(frames, runFolder / "turbo" / "alias");
    struct Case {
        const char* name;
        std::string path;
        std::optional<fs::path> resolved;  // nothing: refused as leaving the run folder
    };
    const std::vector<Case> cases{
        {"existing frame", "turbo/frames/kept.bgra", frames / "kept.bgra"},
        {"frame already let go", framePath(kFrameA), runFolder / framePath(kFrameA)},
        {"missing folder", "turbo/later/x.bgra", runFolder / "turbo/later/x.bgra"},
        {"under a file", "turbo/frames/kept.bgra/x", runFolder / "turbo/frames/kept.bgra/x"},
        {"link inside the run folder", "turbo/alias/kept.bgra", frames / "kept.bgra"},
        {"missing behind a link inside", "turbo/alias/gone.bgra", frames / "gone.bgra"},
        {"empty", "", std::nullopt},
        {"absolute", "/turbo/x.bgra", std::nullopt},
        {"absolute outside", (outside / "x.bgra").string(), std::nullopt},
        {"backslash", "turbo\\x.bgra", std::nullopt},
        {"empty piece", "turbo//x.bgra", std::nullopt},
        {"trailing slash", "turbo/x/", std::nullopt},
        {"dot", "./x.bgra", std::nullopt},
        {"dot dot", "turbo/../x.bgra", std::nullopt},
        {"dot dot out of the run", "../../outside/x.bgra", std::nullopt},
        {"link to a file outside", "turbo/frames/link.bgra", std::nullopt},
        {"dangling link to outside", "turbo/frames/dangling.bgra", std::nullopt},
        {"folder link to outside", "turbo/away/x.bgra", std::nullopt},
        {"missing behind a folder link to outside", "turbo/away/gone.bgra", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.resolved)
            EXPECT_EQ(TurboFramePathResolver::fileURL(root, kRun, c.path), *c.resolved) << c.name;
        else
            EXPECT_EQ(turboError([&] { TurboFramePathResolver::fileURL(root, kRun, c.path); }),
                      E::invalidRelativePath(c.path))
                << c.name;
    }
}

// The run's progress counts the frames' disk while other threads let frames go: a frame whose
// file is removed between listing and resolving is missing, not an unsafe path that fails the run.
TEST(TurboFramePaths, AFrameRemovedWhileItsPathIsResolvedIsMissingNotInvalid) {
    TempFolder folder;
    auto root = fs::weakly_canonical(folder.path());
    auto frames = root / "runs" / kRun.uppercaseString() / "turbo" / "frames";
    fs::create_directories(frames);
    std::ofstream(frames / "a.bgra") << std::string(100, 'x');
    std::ofstream(frames / "b.bgra") << std::string(23, 'x');
    const std::vector<std::string> paths{"turbo/frames/a.bgra", "turbo/frames/b.bgra"};
    TurboFileSystemDiskUsageProvider disk;
    struct Case {
        const char* name;
        const char* removedAfterLooking;  // the component whose file goes right after it was looked at
        std::string path;
        uint64_t bytes;
    };
    const std::vector<Case> cases{
        {"nothing removed", nullptr, "turbo/frames/a.bgra", 100},
        {"the frame goes after it was seen", "a.bgra", "turbo/frames/a.bgra", 0},
    };
    for (const auto& c : cases) {
        std::ofstream(frames / "a.bgra") << std::string(100, 'x');
        TurboFramePathResolver::afterLookingAt = [&](const fs::path& component) {
            if (c.removedAfterLooking && component.filename() == c.removedAfterLooking) fs::remove(component);
        };
        EXPECT_EQ(disk.diskUsageBytes(root, kRun, {c.path}), c.bytes) << c.name;
        TurboFramePathResolver::afterLookingAt = nullptr;
    }
}

TEST(TurboFramePaths, TheDataRootIsTheDatabaseFolderWithLinksResolved) {
    TempFolder folder;
    auto real = fs::weakly_canonical(folder.path()) / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, folder.path() / "link");
    TurboFrameRepository store(folder.path() / "link" / "collection.sqlite3", std::make_shared<FixedDiskUsage>());
    EXPECT_EQ(store.dataRootURL(), real);
}

TEST(TurboFramePaths, DiskUsageCountsOnlyExistingRegularFiles) {
    TempFolder folder;
    auto root = fs::weakly_canonical(folder.path());
    auto frames = root / "runs" / kRun.uppercaseString() / "turbo" / "frames";
    fs::create_directories(frames / "folder.bgra");
    std::ofstream(frames / "a.bgra") << std::string(100, 'x');
    std::ofstream(frames / "b.bgra") << std::string(23, 'x');
    TurboFileSystemDiskUsageProvider disk;
    EXPECT_EQ(disk.diskUsageBytes(root, kRun, {}), 0u);
    EXPECT_EQ(disk.diskUsageBytes(root, kRun,
                                  {"turbo/frames/a.bgra", "turbo/frames/missing.bgra", "turbo/frames/folder.bgra",
                                   "turbo/frames/b.bgra"}),
              123u);
    EXPECT_EQ(turboError([&] { disk.diskUsageBytes(root, kRun, {"../x"}); }),
              TurboRepositoryError::invalidRelativePath("../x"));
}
