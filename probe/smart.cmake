# The S.M.A.R.T. page: the data, its grid, memo and saved table.
blockprobe_core_sources(src/smart_page.cpp)
tolvane_add_test(probe_smart_tests LABEL probe SOURCES tests/smart_page_test.cpp tests/identify_hdparm_test.cpp
  LIBS blockprobe_core drivesim testsupport)
# The page in the window.
tolvane_add_test(probe_smart_window_tests LABEL probe SOURCES tests/smart_window_test.cpp
  LIBS blockprobe_ui drivesim testsupport Qt6::Test)
target_compile_definitions(probe_smart_window_tests PRIVATE
  BLOCKPROBE_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots")
