# Helpers shared by the module folders.

set(KELMORA_INCLUDE_DIRS
  ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/core_libs/lib
  ${CMAKE_SOURCE_DIR}/platform
  ${CMAKE_SOURCE_DIR}/platform/lvgl
  ${CMAKE_SOURCE_DIR}/lib/lvgl_addons)

# Flags of firmware code: no exceptions or RTTI, assertions kept in every
# build type, and in the simulator the C library allocation calls renamed
# onto the system heap.
function(kelmora_firmware_settings target)
  target_include_directories(${target} PUBLIC ${KELMORA_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti> -UNDEBUG)
  if(KELMORA_SIM)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:C,CXX>:-include ${CMAKE_SOURCE_DIR}/sim/firmware_heap/firmware_heap_names.h>)
  endif()
endfunction()

# kelmora_add_test(NAME name SOURCES files... [FIRMWARE_SOURCES files...])
# A GoogleTest executable on the simulated device; every case runs in its own
# process, so each starts from a fresh device. FIRMWARE_SOURCES are compiled
# as firmware code (heap renaming on), for test-only firmware pieces.
function(kelmora_add_test)
  if(NOT KELMORA_SIM OR NOT KELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;FIRMWARE_SOURCES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(ARG_FIRMWARE_SOURCES)
    add_library(${ARG_NAME}_firmware OBJECT ${ARG_FIRMWARE_SOURCES})
    kelmora_firmware_settings(${ARG_NAME}_firmware)
    target_sources(${ARG_NAME} PRIVATE $<TARGET_OBJECTS:${ARG_NAME}_firmware>)
  endif()
  target_include_directories(${ARG_NAME} PRIVATE ${KELMORA_INCLUDE_DIRS})
  target_link_libraries(${ARG_NAME} PRIVATE kelmora_all kelmora_test_main GTest::gtest)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endfunction()

# kelmora_use_debian_library(target ZLIB|CJSON)
# zlib and cJSON come from Debian. The simulator links Debian's build. Debian
# builds them for the host only, so the target build compiles Debian's
# source of the installed version (scripts/debian-sources.sh fetches it
# into KELMORA_DEBIAN_SOURCES) as it is, and only its public headers are on
# the firmware's include path.
set(KELMORA_DEBIAN_SOURCES ${CMAKE_SOURCE_DIR}/build/debian-sources CACHE PATH
    "Where the target build finds Debian's sources of zlib and cJSON")

function(kelmora_use_debian_library target library)
  if(KELMORA_SIM)
    if(library STREQUAL "ZLIB")
      find_package(ZLIB REQUIRED)
      target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
    elseif(library STREQUAL "CJSON")
      find_package(cJSON REQUIRED)
      target_include_directories(${target} PUBLIC ${CJSON_INCLUDE_DIRS})
      target_link_libraries(${target} PUBLIC ${CJSON_LIBRARIES})
    else()
      message(FATAL_ERROR "unknown Debian library ${library}")
    endif()
    return()
  endif()
  if(NOT TARGET debian_${library})
    kelmora_debian_target_library(${library})
  endif()
  target_link_libraries(${target} PUBLIC debian_${library})
endfunction()

# The target's build of one of them: the sources the firmware's calls need,
# compiled without our warning flags (they are not our code).
function(kelmora_debian_target_library library)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-sources.sh ${KELMORA_DEBIAN_SOURCES}
                          zlib1g-dev libcjson-dev
                  RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    # Programs that do not call them (the kernel program for QEMU) still build.
    message(WARNING "without Debian's sources of zlib and cJSON (see above) kelmora-updater.elf cannot link")
    add_library(debian_${library} INTERFACE)
    return()
  endif()
  set(headers_dir ${CMAKE_BINARY_DIR}/debian_headers/${library})
  if(library STREQUAL "ZLIB")
    set(source_dir ${KELMORA_DEBIAN_SOURCES}/zlib)
    set(sources adler32.c crc32.c inffast.c inflate.c inftrees.c zutil.c)
    set(headers zlib.h zconf.h)
    set(header_prefix "")
  elseif(library STREQUAL "CJSON")
    set(source_dir ${KELMORA_DEBIAN_SOURCES}/cjson)
    set(sources cJSON.c)
    set(headers cJSON.h)
    set(header_prefix cjson/)
  else()
    message(FATAL_ERROR "unknown Debian library ${library}")
  endif()
  list(TRANSFORM sources PREPEND ${source_dir}/)
  add_library(debian_${library} STATIC ${sources})
  target_include_directories(debian_${library} PRIVATE ${source_dir})
  target_compile_options(debian_${library} PRIVATE -w)
  foreach(header IN LISTS headers)
    configure_file(${source_dir}/${header} ${headers_dir}/${header_prefix}${header} COPYONLY)
  endforeach()
  target_include_directories(debian_${library} SYSTEM PUBLIC ${headers_dir})
endfunction()

# kelmora_fuzz_compiler()
# Finds clang++ (KELMORA_FUZZ_CXX) and sets KELMORA_FUZZ_USABLE when it can
# link a libFuzzer target, probing once per configure; the fuzz folders
# build their targets with it.
function(kelmora_fuzz_compiler)
  find_program(KELMORA_FUZZ_CXX NAMES clang++ clang++-14)
  get_property(probed GLOBAL PROPERTY KELMORA_FUZZ_PROBED SET)
  if(NOT probed)
    set(usable OFF)
    if(KELMORA_FUZZ_CXX)
      set(probe_dir ${CMAKE_BINARY_DIR}/fuzz)
      file(WRITE ${probe_dir}/probe.cpp
           "#include <cstdint>\n#include <cstddef>\n"
           "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
      execute_process(COMMAND ${KELMORA_FUZZ_CXX} -fsanitize=fuzzer ${probe_dir}/probe.cpp -o ${probe_dir}/probe
                      RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
      if(probe_result EQUAL 0)
        set(usable ON)
      endif()
    endif()
    set_property(GLOBAL PROPERTY KELMORA_FUZZ_PROBED ${usable})
  endif()
  get_property(usable GLOBAL PROPERTY KELMORA_FUZZ_PROBED)
  set(KELMORA_FUZZ_USABLE ${usable} PARENT_SCOPE)
endfunction()
