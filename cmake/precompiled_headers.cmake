# Precompiled headers: the standard, Boost and oneTBB headers that nearly every source includes are
# parsed once per target instead of once per file (cmake/pch/*.hpp list them). The compiler cache keeps
# hitting through them: the launcher set in CMakeLists.txt tells ccache which checks a precompiled header
# needs relaxed.
option(QUARVEL_PCH "Precompile the common third-party headers of the engine, the module and the tests" ON)
if(QUARVEL_PCH)
  # Named through the include path, not by absolute path: the generated header that includes them is
  # then the same in every checkout, and so are the cache keys of everything compiled with it.
  set(_qv_pch_dir "${PROJECT_SOURCE_DIR}/cmake/pch")
  foreach(_qv_target quarvel_engine _quarvel quarvel_tests)
    if(TARGET ${_qv_target})
      target_include_directories(${_qv_target} PRIVATE "${_qv_pch_dir}")
    endif()
  endforeach()
  target_precompile_headers(quarvel_engine PRIVATE <quarvel_pch_engine.hpp>)
  if(TARGET _quarvel)
    target_precompile_headers(_quarvel PRIVATE <quarvel_pch_engine.hpp>)
  endif()
  if(TARGET quarvel_tests)
    target_precompile_headers(quarvel_tests PRIVATE <quarvel_pch_tests.hpp>)
  endif()
  # Generated data (the embedded vocabulary) includes none of them.
  if(QUARVEL_GENERATED_SOURCES)
    set_source_files_properties(${QUARVEL_GENERATED_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endif()
