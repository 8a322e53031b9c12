# Unattended use: the command-line keywords, the "dumpssdinfo" report, the
# read/write test; the save dialog of the text pages.
blockprobe_core_sources(src/command_line.cpp)
target_sources(blockprobe_ui PRIVATE src/qt_file_chooser.cpp)
tolvane_add_test(probe_command_line_tests LABEL probe SOURCES tests/command_line_test.cpp LIBS blockprobe_core)
# The keywords, the saves and the read/write page in the window; the program
# itself run the way a line script runs it.
tolvane_add_test(probe_cmdline_window_tests LABEL probe
  SOURCES tests/cmdline_window_test.cpp tests/blockprobe_process_test.cpp
  LIBS blockprobe_ui drivesim testsupport Qt6::Test)
target_compile_definitions(probe_cmdline_window_tests PRIVATE
  TOLVANE_SCENARIO_DIR="${PROJECT_SOURCE_DIR}/drivesim/scenarios"
  BLOCKPROBE_EXECUTABLE="$<TARGET_FILE:blockprobe>"
  BLOCKPROBE_RUN_DIR="${CMAKE_CURRENT_BINARY_DIR}/cmdline-runs"
  BLOCKPROBE_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots")
add_dependencies(probe_cmdline_window_tests blockprobe)
