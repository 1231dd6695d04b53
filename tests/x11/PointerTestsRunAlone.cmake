# Read by ctest after the test list: tests that move the pointer or judge where it is run
# alone, so that no other test's pointer moves land between their events.
set_tests_properties(
  X11Input.PixelScrollsArriveAsWheelStepsWithTheRemainderCarried
  X11Input.AnotherProgramsClickInsideIsATakeoverTheCollectorsOwnIsNot
  X11Input.PlainMovesAreNotObservedADragIntoTheWindowIsATakeover
  X11Reconnection.StartsTheMirroringProgramAndPressesItsConnectButton
  PROPERTIES RUN_SERIAL TRUE)
