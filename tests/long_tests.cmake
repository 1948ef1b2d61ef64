# Read by CTest after each test program's discovered tests are added: the
# cases that run longest, with a rough cost (their seconds under the
# sanitizers on two cores). CTest starts the costliest tests first, so that
# on a fresh clone, with no timing of an earlier run yet, none of them is
# left to run alone at the end of the suite; once a run has timed them,
# CTest goes by its own figures. A name that is not a test here is ignored.
set_tests_properties(ArmDifferential.DataProcessingAgreesWithTheInterpreter PROPERTIES COST 120)
set_tests_properties(ShaderJitBadInput.EveryCallANewProgram PROPERTIES COST 40)
# The tests on the virtual X server take turns (RESOURCE_LOCK
# virtual_x_server), about five minutes in all: started first, they run
# beside the rest of the suite instead of after it.
set_tests_properties(window_x11 PROPERTIES COST 80)
set_tests_properties(orvane-present-vulkan-xvfb PROPERTIES COST 50)
set_tests_properties(orvane-present-vulkan-window-pattern PROPERTIES COST 45)
set_tests_properties(orvane-present-gl-xvfb PROPERTIES COST 40)
set_tests_properties(orvane-present-vulkan-window-gl-pattern PROPERTIES COST 30)
set_tests_properties(orvane-present-vulkan-window-life PROPERTIES COST 25)
set_tests_properties(orvane-present-vulkan-window-fallback PROPERTIES COST 20)
set_tests_properties(orvane-present-vulkan-window-demo PROPERTIES COST 20)
set_tests_properties(pickers_xvfb PROPERTIES COST 10)
# Cases of twenty seconds and more.
set_tests_properties(ReplayDeterminism.TheDemoReplaysItsRecordingFrameByFrame PROPERTIES COST 45)
set_tests_properties(RoomStall.AMemberThatNeverReadsHoldsUpNobodyElse PROPERTIES COST 25)
set_tests_properties(PlainPasses.TitlesRunTheSameWithAndWithoutTheInnerLoop PROPERTIES COST 20)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedFirstQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedSecondQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedThirdQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedFourthQuarter PROPERTIES COST 100)
set_tests_properties(Damage.ImagesCutShortAreRefused PROPERTIES COST 50)
