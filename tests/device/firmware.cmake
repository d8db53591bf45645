# The test firmware (firmware/, a project of its own), cross-compiled for a
# Cortex-M3 and run under qemu-system-arm (machine mps2-an385, semihosting
# for output and exit status). It takes the device library as a firmware
# project outside Brenvik does, with the toolchain file firmware/
# arm-none-eabi.cmake and warnings as errors: by add_subdirectory with the
# CRC table and without, and by find_package of the library built and
# installed on its own, with every part and with the block kind alone.
# Skipped, not failed, where the cross compiler or QEMU is missing
# (tools/test.sh names them).
find_program(BRENVIK_ARM_GCC arm-none-eabi-gcc)
find_program(BRENVIK_QEMU_ARM qemu-system-arm)
# The firmware links newlib's nano C library, which Debian packages apart from
# the compiler; the compiler names a file it cannot find without a folder.
set(nanoSpecs "")
if(BRENVIK_ARM_GCC)
    execute_process(COMMAND ${BRENVIK_ARM_GCC} -print-file-name=nano.specs
        OUTPUT_VARIABLE nanoSpecs OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT BRENVIK_ARM_GCC OR NOT BRENVIK_QEMU_ARM OR NOT IS_ABSOLUTE "${nanoSpecs}")
    add_test(NAME device_firmware COMMAND sh -c
        "echo 'skipped: needs arm-none-eabi-gcc and qemu-system-arm (Debian: gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm)'; exit 77")
    set_tests_properties(device_firmware PROPERTIES SKIP_RETURN_CODE 77)
    return()
endif()

# A pair of each kind: of the block kind a generated one; of the delta kind a
# real Thumb-2 pair the build cross-compiles (tests/thumbpairs), in place.
set(thumb_pair m3_function_added)
if(NOT TARGET thumbpair_${thumb_pair})
    add_test(NAME device_firmware COMMAND sh -c
        "echo 'skipped: needs the Thumb pairs of tests/thumbpairs (a build with the tests)'; exit 77")
    set_tests_properties(device_firmware PROPERTIES SKIP_RETURN_CODE 77)
    return()
endif()
set(firmware_folder ${CMAKE_CURRENT_BINARY_DIR}/firmware)
set(fixture_folder ${firmware_folder}/fixtures)
add_custom_command(OUTPUT ${fixture_folder}/fixture.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_folder}
    COMMAND make_fixtures $<TARGET_FILE:brenvik-cli> ${firmware_folder}/images
        --firmware grow_4k_tail_words_restored ${fixture_folder}/fixture.c
    DEPENDS make_fixtures brenvik-cli
    COMMENT "Making the test firmware's images and package of the case grow_4k_tail_words_restored")
set(thumb_pair_folder ${BRENVIK_THUMB_PAIRS_DIR}/${thumb_pair})
add_custom_command(OUTPUT ${fixture_folder}/delta_fixture.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_folder}
    COMMAND make_fixtures $<TARGET_FILE:brenvik-cli> ${firmware_folder}/images
        --firmware-pair ${thumb_pair} ${thumb_pair_folder}/old.bin ${thumb_pair_folder}/new.bin
        ${fixture_folder}/delta_fixture.c
    DEPENDS make_fixtures brenvik-cli thumbpair_${thumb_pair} ${thumb_pair_folder}/old.bin
        ${thumb_pair_folder}/new.bin
    COMMENT "Making the test firmware's delta package of the Thumb pair ${thumb_pair}")
add_custom_target(device_firmware_fixtures DEPENDS ${fixture_folder}/fixture.c ${fixture_folder}/delta_fixture.c)

include(ExternalProject)
string(JOIN " " firmware_flags -Os -g ${BRENVIK_C_WARNINGS} -Werror -ffreestanding)
set(firmware_arguments -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/firmware/arm-none-eabi.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel "-DCMAKE_C_FLAGS_MINSIZEREL=${firmware_flags}")
set(every_part -DBRENVIK_DEVICE_DELTA=ON -DBRENVIK_DEVICE_SIGNATURES=ON -DBRENVIK_DEVICE_STREAMS=ON)
set(blocks_only -DBRENVIK_DEVICE_DELTA=OFF -DBRENVIK_DEVICE_SIGNATURES=OFF -DBRENVIK_DEVICE_STREAMS=OFF)

# The library built on its own and installed, as a package: with every part
# and with the block kind alone.
foreach(parts every_part blocks_only)
    ExternalProject_Add(device_package_${parts}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}/device
        PREFIX ${firmware_folder}/package_${parts}
        INSTALL_DIR ${firmware_folder}/package_${parts}/installed
        CMAKE_ARGS ${firmware_arguments} ${${parts}} -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
        BUILD_ALWAYS ON)
endforeach()

# brenvik_add_firmware(TEST [DEPENDS TARGET] ARGUMENTS...): the firmware
# configured with the arguments, and the test that runs it.
function(brenvik_add_firmware test)
    cmake_parse_arguments(ARG "" "DEPENDS" "" ${ARGN})
    ExternalProject_Add(${test}_build
        SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/firmware
        PREFIX ${firmware_folder}/${test}
        CMAKE_ARGS ${firmware_arguments} -DFIRMWARE_FIXTURES=${fixture_folder} ${ARG_UNPARSED_ARGUMENTS}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        DEPENDS device_firmware_fixtures ${ARG_DEPENDS})
    ExternalProject_Get_Property(${test}_build BINARY_DIR)
    add_test(NAME ${test}
        COMMAND ${BRENVIK_QEMU_ARM} -machine mps2-an385 -nographic -monitor none -serial none
            -semihosting-config enable=on,target=native -kernel ${BINARY_DIR}/firmware.elf)
    set_tests_properties(${test} PROPERTIES TIMEOUT 120)
endfunction()

foreach(crc_table 1 0)
    brenvik_add_firmware(device_firmware_crc_table_${crc_table} -DBRENVIK_DEVICE_FOLDER=${PROJECT_SOURCE_DIR}/device
        ${every_part} -DBRENVIK_DEVICE_CRC_TABLE=${crc_table})
endforeach()
brenvik_add_firmware(device_firmware_package DEPENDS device_package_every_part
    -DCMAKE_PREFIX_PATH=${firmware_folder}/package_every_part/installed)
brenvik_add_firmware(device_firmware_package_blocks_only DEPENDS device_package_blocks_only
    -DCMAKE_PREFIX_PATH=${firmware_folder}/package_blocks_only/installed)
