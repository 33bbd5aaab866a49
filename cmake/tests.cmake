# Test suites: one GoogleTest executable per folder of src/ that has
# *_test.cc files beside its code, and one for the end-to-end tests of the
# built executable. ctest runs them all.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cc)
add_library(yav_test_support STATIC ${_support} ${CMAKE_SOURCE_DIR}/tests/support/empty.cc)
target_include_directories(yav_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(yav_test_support PUBLIC yav_base GTest::gtest OpenSSL::SSL OpenSSL::Crypto
                      Boost::headers nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(yav_test_support PUBLIC
  YAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  YAV_BINARY="${CMAKE_BINARY_DIR}/yav"
  YAV_SERVER_BINARY="${CMAKE_BINARY_DIR}/yav-server")

foreach(name base json net config api update public cli)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*_test.cc)
  if(_tests)
    add_executable(yav_${name}_test ${_tests})
    target_link_libraries(yav_${name}_test PRIVATE yav_${name} yav_test_support GTest::gtest_main)
    gtest_discover_tests(yav_${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endforeach()

# The service's suites: one per folder of src/server/ (and its wiring).
foreach(name common store mime smtp intake http app)
  if(name STREQUAL "app")
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/server/*_test.cc)
  else()
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/server/${name}/*_test.cc)
  endif()
  if(_tests)
    add_executable(yav_server_${name}_test ${_tests})
    target_link_libraries(yav_server_${name}_test PRIVATE yav_server_${name} yav_test_support GTest::gtest_main)
    gtest_discover_tests(yav_server_${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endforeach()
# The MIME suite logs through GLib itself, to see where its messages go.
target_link_libraries(yav_server_mime_test PRIVATE PkgConfig::GMIME)

# The MIME decoder against a reference parser, over a corpus of real-world
# messages written elsewhere: the email test messages of Debian's Python
# (libpython3.11-testsuite, which scripts/deps installs for the tests). Both
# are taken from Debian's paths, so a Python first on PATH does not stand in;
# without them the test fails rather than passing without a comparison.
add_executable(yav_mime_dump ${CMAKE_SOURCE_DIR}/tests/mime/mime_dump.cc)
target_link_libraries(yav_mime_dump PRIVATE yav_server_mime nlohmann_json::nlohmann_json)
set(YAV_REFERENCE_PYTHON /usr/bin/python3.11 CACHE FILEPATH "The Python whose email package is the MIME reference")
set(YAV_REFERENCE_CORPUS /usr/lib/python3.11/test/test_email/data CACHE PATH "Python's email test messages")
add_test(NAME mime_reference
  COMMAND ${YAV_REFERENCE_PYTHON} ${CMAKE_SOURCE_DIR}/tests/mime/reference_test.py
          $<TARGET_FILE:yav_mime_dump> ${YAV_REFERENCE_CORPUS})
set_tests_properties(mime_reference PROPERTIES TIMEOUT 120)

file(GLOB _e2e CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.cc)
if(_e2e AND YAV_E2E_TESTS)
  add_executable(yav_e2e_test ${_e2e})
  target_link_libraries(yav_e2e_test PRIVATE yav_cli yav_test_support GTest::gtest_main SQLite::SQLite3)
  add_dependencies(yav_e2e_test yav yav-server)
  gtest_discover_tests(yav_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS e2e
    ENVIRONMENT YAV_REQUEST_LOG=${CMAKE_BINARY_DIR}/requests.log FIXTURES_REQUIRED yav_request_log)
endif()

# Node-based suites (browser pages, the service contract, the installer).
include(${CMAKE_SOURCE_DIR}/cmake/browser_tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/cmake/contract_tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/cmake/mcp_tests.cmake OPTIONAL)
