# The soak of the station: production runs on the emulated 50-port line, run
# after run, with faults, moved and swapped drives and kills placed by a
# seeded plan. A test program only.
add_executable(station_soak
  tests/soak/station_soak.cpp
  tests/soak/fault_plan.cpp
  tests/soak/soak_station.cpp)
target_link_libraries(station_soak PRIVATE fleetburn_core drivesim testsupport Threads::Threads)
target_include_directories(station_soak PRIVATE tests)
target_compile_definitions(station_soak PRIVATE
  TOLVANE_SCENARIO_DIR="${PROJECT_SOURCE_DIR}/drivesim/scenarios")

# Its short form: 100 drive-runs with a fixed seed whose plan re-plugs a
# drive during each of the first two runs' scans, so it takes a third run,
# which a kill cuts off in the middle of its rows.
add_test(NAME station_soak_short COMMAND station_soak 100 20261222)
set_tests_properties(station_soak_short PROPERTIES LABELS "station-multiport" TIMEOUT 600)
