# The bad-block pages: the count and detail texts over the drive's tables.
blockprobe_core_sources(src/bad_block_pages.cpp src/memo_save.cpp)
tolvane_add_test(probe_bad_block_tests LABEL probe SOURCES tests/bad_block_pages_test.cpp
  LIBS blockprobe_core drivesim testsupport)
target_compile_definitions(probe_bad_block_tests PRIVATE TOLVANE_SCENARIO_DIR="${PROJECT_SOURCE_DIR}/drivesim/scenarios")
# The pages in the window, in the window tests.
target_sources(probe_window_tests PRIVATE tests/bad_block_window_test.cpp)
