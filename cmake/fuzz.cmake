# libFuzzer targets: one per file tests/fuzz/<name>_fuzz.cc, built as
# fuzz_<name> when YAV_FUZZ is on (clang only). Targets named
# server_<folder>_... link the service's library of src/server/<folder>,
# cli_... the option parsers of src/cli, the others the client's libraries
# below the command tree.
# With YAV_FUZZ every library is built with ASan, UBSan and the fuzzer's
# coverage; library assertions stay on, since a failed one is a finding.
option(YAV_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)

if(YAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "YAV_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Warnings are the GCC builds' business; clang's own may differ.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -O1 -g -Wno-error)
  add_link_options(-fsanitize=address,undefined)

  file(GLOB _yav_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cc)
  foreach(_src ${_yav_fuzz_sources})
    get_filename_component(_name ${_src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _name ${_name})
    add_executable(fuzz_${_name} ${_src})
    target_link_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${_name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    if(_name MATCHES "^server_([a-z]+)")
      # server_<folder>_...: the library of src/server/<folder>. Libraries
      # are named here before they are defined; CMake resolves the names
      # when it generates the build.
      target_link_libraries(fuzz_${_name} PRIVATE yav_server_${CMAKE_MATCH_1} nlohmann_json::nlohmann_json)
    elseif(_name MATCHES "^cli_")
      # The parsers' own files rather than all of yav_cli, whose command
      # files need no more than the parsers do here.
      target_sources(fuzz_${_name} PRIVATE ${CMAKE_SOURCE_DIR}/src/cli/command.cc
                     ${CMAKE_SOURCE_DIR}/src/cli/time.cc ${CMAKE_SOURCE_DIR}/src/cli/mailboxes.cc
                     ${CMAKE_SOURCE_DIR}/src/cli/faults.cc)
      target_link_libraries(fuzz_${_name} PRIVATE yav_api nlohmann_json::nlohmann_json)
    else()
      target_link_libraries(fuzz_${_name} PRIVATE yav_api yav_update nlohmann_json::nlohmann_json)
    endif()
    set_target_properties(fuzz_${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endif()
