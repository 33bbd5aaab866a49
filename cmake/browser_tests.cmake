# Browser tests of the public pages and the operator console (Debian's
# Chromium driven by playwright-core). Registered only once `npm ci` has
# installed the suite's packages, as scripts/test does.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/browser/node_modules)
  find_program(YAV_NODE node)
  if(YAV_NODE)
    add_test(NAME browser
             COMMAND ${YAV_NODE} --test --test-concurrency=1
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/browser)
    # service_console.test.mjs runs the console against the yav-server of
    # this build.
    set_tests_properties(browser PROPERTIES TIMEOUT 300 LABELS browser
                         ENVIRONMENT YAV_SERVER_BINARY=${CMAKE_BINARY_DIR}/yav-server)
  endif()
endif()
