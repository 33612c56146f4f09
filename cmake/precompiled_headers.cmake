# Precompiled headers: the standard, Boost and oneTBB headers that nearly every source includes are
# parsed once per target instead of once per file (cmake/pch/*.hpp list them). The compiler cache keeps
# hitting through them: the launcher set in CMakeLists.txt tells ccache which checks a precompiled header
# needs relaxed.
#
# Only unoptimised builds (the address-sanitized test tree, Debug) use them. With the standard library
# precompiled, g++ 12's warnings that run in the optimiser (-O1 and above) no longer treat the library's
# inlined string code as a system header's and report its known false positives (-Wstringop-overflow,
# -Warray-bounds in "literal" + std::string&&), which -Werror turns into errors.
option(QUARVEL_PCH "Precompile the common third-party headers of the engine, the module and the tests" ON)
set(_qv_pch_optimised OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_qv_pch_optimised ON)
endif()
if(QUARVEL_PCH AND NOT _qv_pch_optimised)
  # Named through the include path, not by absolute path: the generated header that includes them is
  # then the same in every checkout, and so are the cache keys of everything compiled with it.
  set(_qv_pch_dir "${PROJECT_SOURCE_DIR}/cmake/pch")
  foreach(_qv_target ${QUARVEL_ENGINE_LAYER_TARGETS} quarvel_bridge _quarvel _argprobe quarvel_tests)
    if(TARGET ${_qv_target})
      target_include_directories(${_qv_target} PRIVATE "${_qv_pch_dir}")
    endif()
  endforeach()
  # One precompiled header, reused by every layer.
  list(GET QUARVEL_ENGINE_LAYER_TARGETS 0 _qv_first_layer)
  target_precompile_headers(${_qv_first_layer} PRIVATE <quarvel_pch_engine.hpp>)
  foreach(_qv_target ${QUARVEL_ENGINE_LAYER_TARGETS})
    if(NOT _qv_target STREQUAL _qv_first_layer)
      target_precompile_headers(${_qv_target} REUSE_FROM ${_qv_first_layer})
    endif()
  endforeach()
  if(TARGET quarvel_bridge)
    target_precompile_headers(quarvel_bridge PRIVATE <quarvel_pch_engine.hpp>)
  endif()
  if(TARGET quarvel_tests)
    target_precompile_headers(quarvel_tests PRIVATE <quarvel_pch_tests.hpp>)
  endif()
  # Generated data (the embedded vocabulary) includes none of them.
  if(QUARVEL_GENERATED_SOURCES)
    set_source_files_properties(${QUARVEL_GENERATED_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endif()
