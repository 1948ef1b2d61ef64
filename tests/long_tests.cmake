# Read by CTest after each test program's discovered tests are added: the
# cases that run longest, with a rough cost (their seconds under the
# sanitizers on two cores). CTest starts the costliest tests first, so that
# on a fresh clone, with no timing of an earlier run yet, none of them is
# left to run alone at the end of the suite; once a run has timed them,
# CTest goes by its own figures. A name that is not a test here is ignored.
set_tests_properties(ArmDifferential.DataProcessingAgreesWithTheInterpreter PROPERTIES COST 120)
set_tests_properties(ShaderJitBadInput.EveryCallANewProgram PROPERTIES COST 40)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedFirstQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedSecondQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedThirdQuarter PROPERTIES COST 100)
set_tests_properties(Damage.SpoiledBytesAreLoadedOrRefusedFourthQuarter PROPERTIES COST 100)
set_tests_properties(Damage.ImagesCutShortAreRefused PROPERTIES COST 50)
