# Fuzz targets of what drives answer.

# The sources of a target may read the libraries' internal headers.
set(tolvane_internal_headers ${PROJECT_SOURCE_DIR}/devlib/src ${PROJECT_SOURCE_DIR}/platform/src
    ${PROJECT_SOURCE_DIR}/drivesim/src)

# SCSI sense, fixed and descriptor format: the library's success test and the
# registers of an ATA Status Return descriptor.
tolvane_fuzz_target(fuzz_sense_data SOURCES device_answers/sense_data_fuzz.cpp LIBS devlib platform drivesim testsupport)
target_include_directories(fuzz_sense_data PRIVATE ${tolvane_internal_headers})

# IDENTIFY DEVICE data: Blockprobe's texts and the library's size of a drive
# on a SATA-path port, answered by a scripted drive.
tolvane_fuzz_target(fuzz_identify_data SOURCES device_answers/identify_data_fuzz.cpp
  LIBS blockprobe_core devlib drivesim testsupport)
target_include_directories(fuzz_identify_data PRIVATE ${tolvane_internal_headers})

# S.M.A.R.T. data: Blockprobe's page with its fixed thresholds, and the
# library's temperature check on a SATA-path port.
tolvane_fuzz_target(fuzz_smart_data SOURCES device_answers/smart_data_fuzz.cpp
  LIBS blockprobe_core devlib drivesim testsupport)
target_include_directories(fuzz_smart_data PRIVATE ${tolvane_internal_headers})

# The controller's configuration page: the library's decoders (flash
# parameters, loader blocks, percentages, USB identity) and Blockprobe's
# "SSD Info", USB group and parameter block dump.
tolvane_fuzz_target(fuzz_config_page SOURCES device_answers/config_page_fuzz.cpp
  LIBS blockprobe_core devlib drivesim testsupport)
target_include_directories(fuzz_config_page PRIVATE ${tolvane_internal_headers})

# The loader header page: the library's decoders of it, and its configuration
# read with the flash pages answered by a scripted drive.
tolvane_fuzz_target(fuzz_loader_page SOURCES device_answers/loader_page_fuzz.cpp
  LIBS devlib drivesim testsupport)
target_include_directories(fuzz_loader_page PRIVATE ${tolvane_internal_headers})

# The bad-block and remap tables: Blockprobe's count and detail of them.
tolvane_fuzz_target(fuzz_bad_block_tables SOURCES device_answers/bad_block_tables_fuzz.cpp
  LIBS blockprobe_core devlib testsupport)

# The erase-count tables: Blockprobe's page and the library's save of them
# for the preformat, from a scripted drive on its own USB interface.
tolvane_fuzz_target(fuzz_erase_counts SOURCES device_answers/erase_counts_fuzz.cpp
  LIBS blockprobe_core devlib testsupport)
