# Node suites of tests/contract: the service contract (public/openapi.json)
# and the agent guide, the installer (public/install.sh), and the check of the
# requests the client really sent during the end-to-end tests.
#
# Registered only when the suite's packages are installed: scripts/test runs
# `npm ci` in tests/contract before configuring.
set(_yav_contract_dir ${CMAKE_SOURCE_DIR}/tests/contract)
if(NOT EXISTS ${_yav_contract_dir}/node_modules)
  message(STATUS "Contract tests skipped: run npm ci in tests/contract")
  return()
endif()
find_program(YAV_NODE node)
if(NOT YAV_NODE)
  message(STATUS "Contract tests skipped: node not found")
  return()
endif()

add_test(NAME contract
  COMMAND ${YAV_NODE} --test openapi.test.js check_requests.test.js skill.test.js
  WORKING_DIRECTORY ${_yav_contract_dir})
add_test(NAME installer
  COMMAND ${YAV_NODE} --test install.test.js
  WORKING_DIRECTORY ${_yav_contract_dir})
set_tests_properties(contract installer PROPERTIES LABELS contract TIMEOUT 300)

# The real service against the contract: starts the yav-server of this build
# (with its own data directory and ports) and checks every answer it gives.
add_test(NAME contract_service
  COMMAND ${YAV_NODE} --test service.test.js
  WORKING_DIRECTORY ${_yav_contract_dir})
set_tests_properties(contract_service PROPERTIES LABELS contract TIMEOUT 300
  ENVIRONMENT YAV_SERVER_BINARY=${CMAKE_BINARY_DIR}/yav-server)

# The end-to-end tests append every request their fake service receives to
# requests.log (their environment sets YAV_REQUEST_LOG to it and they require
# the fixture yav_request_log). The fixture's setup removes the log of an
# earlier run before any of them starts; its cleanup, which ctest runs after
# the last of them, checks every logged request against the contract. Both
# carry the e2e label, so a run that leaves out the end-to-end tests
# (ctest -LE e2e) leaves out the check too. When the end-to-end tests wrote no
# log, the check fails with a message that says so; to run a few end-to-end
# tests without it: ctest -R NAME -FC yav_request_log.
if(TARGET yav_e2e_test)
  set(_yav_request_log ${CMAKE_BINARY_DIR}/requests.log)
  add_test(NAME contract_requests_reset
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_yav_request_log})
  add_test(NAME contract_requests
    COMMAND ${YAV_NODE} check_requests.js ${_yav_request_log}
    WORKING_DIRECTORY ${_yav_contract_dir})
  set_tests_properties(contract_requests_reset PROPERTIES
    FIXTURES_SETUP yav_request_log LABELS "e2e;contract")
  set_tests_properties(contract_requests PROPERTIES
    FIXTURES_CLEANUP yav_request_log LABELS "e2e;contract" TIMEOUT 120)
endif()
