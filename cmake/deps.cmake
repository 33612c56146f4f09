# Third-party C code from the dependency cache (see scripts/fetch_deps.sh and scripts/deps.lock).
# Each cmake/deps/*.cmake fragment appends to QUARVEL_THIRD_PARTY_LIBS (libraries the engine links)
# and QUARVEL_GENERATED_SOURCES (sources generated at build time).
set(QUARVEL_THIRD_PARTY_LIBS "")
set(QUARVEL_GENERATED_SOURCES "")
file(GLOB QUARVEL_DEPS_FRAGMENTS ${PROJECT_SOURCE_DIR}/cmake/deps/*.cmake)
list(SORT QUARVEL_DEPS_FRAGMENTS)
foreach(fragment ${QUARVEL_DEPS_FRAGMENTS})
  include(${fragment})
endforeach()
