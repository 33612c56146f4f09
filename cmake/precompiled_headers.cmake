# Precompiled headers: the standard, Boost and oneTBB headers that nearly every source includes are
# parsed once per target instead of once per file (cmake/pch/*.hpp list them). The compiler cache keeps
# hitting through them: the launcher set in CMakeLists.txt tells ccache which checks a precompiled header
# needs relaxed.
#
# The unoptimised and the sanitized builds use them: the test trees, where a thread-sanitized file at -O1
# spent nearly half its compile time parsing these headers again. Optimised plain builds (the release
# module, the benchmarks) parse the headers in every file: with the standard library precompiled, g++ 12's
# warnings that run in the optimiser at -O2 no longer treat the library's inlined string code as a system
# header's and report its known false positives (-Wstringop-overflow, -Warray-bounds in
# "literal" + std::string&&), which -Werror turns into errors. Should the thread-sanitized tree (-O1) meet
# one of them, silence that warning for the one file that shows it rather than giving up the header.
option(QUARVEL_PCH "Precompile the common third-party headers of the engine, the module and the tests" ON)
set(_qv_pch_optimised OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_qv_pch_optimised ON)
endif()
if(QUARVEL_PCH AND (NOT _qv_pch_optimised OR QUARVEL_SANITIZE))
  # Named through the include path, not by absolute path: the generated header that includes them is
  # then the same in every checkout, and so are the cache keys of everything compiled with it.
  set(_qv_pch_dir "${PROJECT_SOURCE_DIR}/cmake/pch")
  foreach(_qv_target ${QUARVEL_ENGINE_LAYER_TARGETS} quarvel_bridge _quarvel _argprobe quarvel_tests
          quarvel_tests_threaded ${QUARVEL_BENCH_TARGETS})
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
  # Each test binary has its own: the address tree builds one, the thread tree the other.
  foreach(_qv_target quarvel_tests quarvel_tests_threaded)
    if(TARGET ${_qv_target})
      target_precompile_headers(${_qv_target} PRIVATE <quarvel_pch_tests.hpp>)
    endif()
  endforeach()
  # The benchmark programs share one among them: they compile as executables (-fPIE, where the layers
  # have -fPIC) without the tests' definitions, and a header precompiled for either would go unused. Its
  # owner is a set of objects of its own, compiled as the programs are and linked into nothing: a target
  # that reuses another's header depends on that whole target, so that compiling one benchmark's object
  # would link another benchmark (or, for a program of its own, read every archive of the engine).
  if(QUARVEL_BENCH_TARGETS)
    add_library(quarvel_bench_headers OBJECT EXCLUDE_FROM_ALL ${_qv_pch_dir}/bench_headers.cpp)
    set_target_properties(quarvel_bench_headers PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(quarvel_bench_headers PRIVATE -fPIE)
    target_link_libraries(quarvel_bench_headers PRIVATE quarvel_engine benchmark::benchmark)
    target_include_directories(quarvel_bench_headers PRIVATE "${_qv_pch_dir}")
    target_precompile_headers(quarvel_bench_headers PRIVATE <quarvel_pch_engine.hpp>)
    foreach(_qv_target ${QUARVEL_BENCH_TARGETS})
      target_precompile_headers(${_qv_target} REUSE_FROM quarvel_bench_headers)
    endforeach()
  endif()
  # Generated data (the embedded vocabulary) includes none of them.
  if(QUARVEL_GENERATED_SOURCES)
    set_source_files_properties(${QUARVEL_GENERATED_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endif()
