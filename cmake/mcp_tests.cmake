# The suite of tests/mcp: `yav mcp` driven by the Model Context Protocol SDK's
# client over standard input and output, against a fake service of its own.
#
# Registered only when the suite's packages are installed: scripts/test runs
# `npm ci` in tests/mcp before configuring.
set(_yav_mcp_dir ${CMAKE_SOURCE_DIR}/tests/mcp)
if(NOT EXISTS ${_yav_mcp_dir}/node_modules)
  message(STATUS "MCP tests skipped: run npm ci in tests/mcp")
  return()
endif()
find_program(YAV_NODE node)
if(NOT YAV_NODE)
  message(STATUS "MCP tests skipped: node not found")
  return()
endif()

add_test(NAME mcp
  COMMAND ${YAV_NODE} --test mcp.test.mjs
  WORKING_DIRECTORY ${_yav_mcp_dir})
set_tests_properties(mcp PROPERTIES LABELS mcp TIMEOUT 300
  ENVIRONMENT YAV_BINARY=${CMAKE_BINARY_DIR}/yav)
