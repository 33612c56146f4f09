# Compiles the engine's files a few to a translation unit: what they share (the standard library's and
# Boost's templates, instantiated for the same types) is then compiled once per batch, not once per file.
#
# The batch files are written here rather than by CMake's own unity build, whose batches include each file
# by its absolute path: a batch's text, and with it the compiler cache's key, would then differ in every
# checkout. These name each file through the include path (src/ is an include directory of every layer), so
# that every checkout's batches are the same text and hit the same cache entries.
option(QUARVEL_UNITY "Compile the engine's files in batches" ON)
set(QUARVEL_UNITY_BATCH 8 CACHE STRING "Engine files of one layer compiled as one translation unit")
include(cmake/unity_alone.cmake)

# Replaces the target's engine files (not those in QUARVEL_UNITY_ALONE) by batch files of at most
# QUARVEL_UNITY_BATCH of them, in the target's order of sources. A batch file is rewritten only when its text
# changes, so configuring again recompiles nothing.
function(quarvel_compile_in_batches target)
  get_target_property(_sources ${target} SOURCES)
  set(_includes "")
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.cpp$" OR _source IN_LIST QUARVEL_UNITY_ALONE)
      continue()
    endif()
    file(RELATIVE_PATH _relative "${PROJECT_SOURCE_DIR}/src" "${_source}")
    if(_relative MATCHES "^\\.\\./")
      continue()  # generated in the build tree: compiled alone
    endif()
    list(APPEND _includes "#include \"${_relative}\"\n")
    set_source_files_properties(${_source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  list(LENGTH _includes _count)
  set(_batch 0)
  foreach(_first RANGE 0 ${_count} ${QUARVEL_UNITY_BATCH})
    if(_first EQUAL _count)
      break()
    endif()
    list(SUBLIST _includes ${_first} ${QUARVEL_UNITY_BATCH} _members)
    string(JOIN "" _text ${_members})
    set(_file "${CMAKE_BINARY_DIR}/batches/${target}/batch_${_batch}.cpp")
    file(CONFIGURE OUTPUT "${_file}" CONTENT "${_text}")
    target_sources(${target} PRIVATE "${_file}")
    math(EXPR _batch "${_batch} + 1")
  endforeach()
endfunction()

if(QUARVEL_UNITY)
  foreach(_qv_target ${QUARVEL_ENGINE_LAYER_TARGETS})
    quarvel_compile_in_batches(${_qv_target})
  endforeach()
endif()
