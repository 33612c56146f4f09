# Precompiled headers: the standard, Boost and oneTBB headers that nearly every source includes are
# parsed once per target instead of once per file (cmake/pch/*.hpp list them). The compiler cache keeps
# hitting through them: the launcher set in CMakeLists.txt tells ccache which checks a precompiled header
# needs relaxed.
option(QUARVEL_PCH "Precompile the common third-party headers of the engine, the module and the tests" ON)
if(QUARVEL_PCH)
  set(_qv_pch_dir "${PROJECT_SOURCE_DIR}/cmake/pch")
  target_precompile_headers(quarvel_engine PRIVATE "${_qv_pch_dir}/engine.hpp")
  if(TARGET _quarvel)
    target_precompile_headers(_quarvel PRIVATE "${_qv_pch_dir}/engine.hpp")
  endif()
  if(TARGET quarvel_tests)
    target_precompile_headers(quarvel_tests PRIVATE "${_qv_pch_dir}/tests.hpp")
  endif()
  # Generated data (the embedded vocabulary) includes none of them.
  if(QUARVEL_GENERATED_SOURCES)
    set_source_files_properties(${QUARVEL_GENERATED_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endif()
