# Third-party C code from the dependency cache (see scripts/fetch_deps.sh and scripts/deps.lock).
# The fetch runs at configure time and is quick when the cache is warm. Each cmake/deps/*.cmake fragment
# appends to QUARVEL_THIRD_PARTY_LIBS (libraries the engine links) and QUARVEL_GENERATED_SOURCES
# (sources generated at build time).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/deps.lock)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QV_DEPS_CACHE=${QUARVEL_DEPS_CACHE}
          bash ${PROJECT_SOURCE_DIR}/scripts/fetch_deps.sh
  RESULT_VARIABLE quarvel_fetch_result
  OUTPUT_QUIET)
if(NOT quarvel_fetch_result EQUAL 0)
  message(FATAL_ERROR "scripts/fetch_deps.sh failed (${quarvel_fetch_result})")
endif()

set(QUARVEL_THIRD_PARTY_LIBS "")
set(QUARVEL_GENERATED_SOURCES "")
file(GLOB QUARVEL_DEPS_FRAGMENTS ${PROJECT_SOURCE_DIR}/cmake/deps/*.cmake)
list(SORT QUARVEL_DEPS_FRAGMENTS)
foreach(fragment ${QUARVEL_DEPS_FRAGMENTS})
  include(${fragment})
endforeach()
