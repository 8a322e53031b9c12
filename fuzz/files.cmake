# Fuzz targets of the files the programs read.

# The station's settings file through the library's INI engine.
tolvane_fuzz_target(fuzz_settings_file SOURCES files/settings_file_fuzz.cpp LIBS devlib)

# The private profile: the log directory, the counters, the layout, the part list.
tolvane_fuzz_target(fuzz_private_profile SOURCES files/private_profile_fuzz.cpp LIBS platform)

# The flash part list.
tolvane_fuzz_target(fuzz_flash_list SOURCES files/flash_list_fuzz.cpp LIBS devlib)

# The defect table text files: reader, writer and their round trip.
tolvane_fuzz_target(fuzz_table_text SOURCES files/table_text_fuzz.cpp LIBS devlib)

# The RAM code image and the firmware download files, and the firmware page identity.
tolvane_fuzz_target(fuzz_firmware_files SOURCES files/firmware_files_fuzz.cpp LIBS devlib drivesim)

# The station's layout file, Style.cs.
tolvane_fuzz_target(fuzz_style_file SOURCES files/style_file_fuzz.cpp LIBS fleetburn_core)

# The station's yield counters, VADID.log, as the settings load reads them.
tolvane_fuzz_target(fuzz_counters_log SOURCES files/counters_log_fuzz.cpp LIBS fleetburn_core)

# The scenario files of the emulated line, with their USB tree.
tolvane_fuzz_target(fuzz_scenario SOURCES files/scenario_fuzz.cpp LIBS drivesim)
