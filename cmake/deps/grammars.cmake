# The tree-sitter runtime and every pinned grammar of scripts/deps.lock, compiled once into a
# static library kept in the dependency cache (outside any build tree):
#   ${QUARVEL_DEPS_CACHE}/build/grammars-<hash>/lib/libqv_grammars.a
#   ${QUARVEL_DEPS_CACHE}/build/grammars-<hash>/include/quarvel_grammars.inc
# <hash> covers the runtime and grammar lines of deps.lock, the digests of their patches, the compiler and
# the helper project, so a warm configure reuses the library and a changed pin, patch or compiler builds a new
# one. A patched grammar is compiled from its patched copy (<package>@<version>+<patch digest>, unpacked by
# scripts/fetch_deps.sh), never from the published sources other trees may still use.
#
# The generated quarvel_grammars.inc lists the compiled grammars as
#   QV_GRAMMAR(key, tree_sitter_function)
# lines, in deps.lock order; the grammar registry expands it.

set(_qvg_lock_file "${PROJECT_SOURCE_DIR}/scripts/deps.lock")
set(_qvg_helper_dir "${PROJECT_SOURCE_DIR}/cmake/grammars")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_qvg_lock_file}" "${_qvg_helper_dir}/CMakeLists.txt")

# --- Read the lock: the runtime line and one line per grammar (every tree-sitter-* package).
file(STRINGS "${_qvg_lock_file}" _qvg_lines)
set(_qvg_runtime_dir "")
set(_qvg_fingerprint "")
set(_qvg_list "")
set(_qvg_inc "")
set(_qvg_missing FALSE)
foreach(_line ${_qvg_lines})
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(LENGTH _fields _n)
  if(_n LESS 4)
    continue()
  endif()
  list(GET _fields 0 _name)
  list(GET _fields 1 _registry)
  list(GET _fields 2 _package)
  list(GET _fields 3 _version)
  set(_subdir ".")
  if(_n GREATER 4)
    list(GET _fields 4 _subdir)
  endif()
  set(_patch_suffix "")
  if(_n GREATER 5)
    list(GET _fields 5 _patch)
    set(_patch_file "${PROJECT_SOURCE_DIR}/scripts/grammar_patches/${_patch}")
    if(NOT EXISTS "${_patch_file}")
      message(FATAL_ERROR "grammars: ${_name}: no patch ${_patch_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_patch_file}")
    file(SHA256 "${_patch_file}" _patch_digest)
    string(SUBSTRING "${_patch_digest}" 0 12 _patch_digest)
    set(_patch_suffix "+${_patch_digest}")
  endif()
  if(_registry STREQUAL "npm")
    string(REPLACE "/" "__" _pkgdir "${_package}")
    set(_root "${QUARVEL_DEPS_CACHE}/npm/${_pkgdir}@${_version}${_patch_suffix}")
  elseif(_registry STREQUAL "crate")
    set(_root "${QUARVEL_DEPS_CACHE}/crate/${_package}@${_version}${_patch_suffix}")
  else()
    continue()
  endif()
  if(NOT EXISTS "${_root}/.done")
    set(_qvg_missing TRUE)
  endif()
  if(_name STREQUAL "runtime")
    set(_qvg_runtime_dir "${_root}/${_subdir}")
    string(APPEND _qvg_fingerprint "${_line}\n")
    continue()
  endif()
  # Grammar packages are the tree-sitter-* packages (npm, scoped npm or crate).
  if(NOT _package MATCHES "(^|/)tree-sitter-")
    continue()
  endif()
  string(APPEND _qvg_fingerprint "${_line}${_patch_suffix}\n")
  set(_srcdir "${_root}/${_subdir}/src")
  string(APPEND _qvg_list "${_name} ${_srcdir}\n")
endforeach()
if(_qvg_runtime_dir STREQUAL "")
  message(FATAL_ERROR "grammars: scripts/deps.lock has no 'runtime' line")
endif()

# --- Fetch what the cache lacks.
if(_qvg_missing)
  message(STATUS "grammars: fetching pinned packages into ${QUARVEL_DEPS_CACHE}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "QV_DEPS_CACHE=${QUARVEL_DEPS_CACHE}"
            bash "${PROJECT_SOURCE_DIR}/scripts/fetch_deps.sh"
    RESULT_VARIABLE _rc
    OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "grammars: scripts/fetch_deps.sh failed (${_rc})")
  endif()
endif()

# --- The C symbol of each grammar, read from its parser.c. The parsers are some 400 MB of C: they are
# read only when the library is built, and their symbols kept beside it in quarvel_grammars.inc.
macro(_qvg_read_symbols)
  string(REPLACE "\n" ";" _qvg_entries "${_qvg_list}")
  foreach(_entry ${_qvg_entries})
    if(_entry STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "^([^ ]+) (.+)$" "\\1" _key "${_entry}")
    string(REGEX REPLACE "^([^ ]+) (.+)$" "\\2" _dir "${_entry}")
    if(NOT EXISTS "${_dir}/parser.c")
      message(FATAL_ERROR "grammars: ${_key}: no parser.c in ${_dir}")
    endif()
    file(STRINGS "${_dir}/parser.c" _decl REGEX "TSLanguage \\*tree_sitter_[A-Za-z0-9_]+\\(void\\)")
    set(_symbol "")
    foreach(_d ${_decl})
      if(_d MATCHES "TSLanguage \\*(tree_sitter_[A-Za-z0-9_]+)\\(void\\)")
        set(_symbol "${CMAKE_MATCH_1}")
        break()
      endif()
    endforeach()
    if(_symbol STREQUAL "")
      message(FATAL_ERROR "grammars: ${_key}: cannot find the language function in ${_dir}/parser.c")
    endif()
    string(APPEND _qvg_inc "QV_GRAMMAR(${_key}, ${_symbol})\n")
  endforeach()
endmacro()

# --- Cache key.
file(READ "${_qvg_helper_dir}/CMakeLists.txt" _qvg_helper_text)
string(SHA256 _qvg_hash
  "${_qvg_fingerprint}|${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_ID}|${CMAKE_C_COMPILER_VERSION}|${_qvg_helper_text}")
string(SUBSTRING "${_qvg_hash}" 0 16 _qvg_hash)
set(_qvg_out "${QUARVEL_DEPS_CACHE}/build/grammars-${_qvg_hash}")
set(_qvg_lib "${_qvg_out}/lib/libqv_grammars.a")
set(_qvg_inc_file "${_qvg_out}/include/quarvel_grammars.inc")

if(NOT EXISTS "${_qvg_out}/.done")
  file(MAKE_DIRECTORY "${QUARVEL_DEPS_CACHE}/build")
  # Several build trees may configure at once: one builds, the others wait and reuse.
  file(LOCK "${_qvg_out}.lock" GUARD FILE TIMEOUT 3600 RESULT_VARIABLE _lock_rc)
  if(NOT _lock_rc STREQUAL "0")
    message(FATAL_ERROR "grammars: cannot lock ${_qvg_out}.lock: ${_lock_rc}")
  endif()
  if(NOT EXISTS "${_qvg_out}/.done")
    message(STATUS "grammars: compiling runtime and grammars into ${_qvg_out} (once)")
    _qvg_read_symbols()
    set(_work "${_qvg_out}.work")
    file(REMOVE_RECURSE "${_work}" "${_qvg_out}")
    file(MAKE_DIRECTORY "${_work}")
    file(WRITE "${_work}/grammars.txt" "${_qvg_list}")
    cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
    set(_gen_args "")
    if(CMAKE_GENERATOR STREQUAL "Ninja" AND CMAKE_MAKE_PROGRAM)
      set(_gen_args -G Ninja "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" ${_gen_args} -S "${_qvg_helper_dir}" -B "${_work}/build"
              "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
              "-DQV_RUNTIME_DIR=${_qvg_runtime_dir}"
              "-DQV_GRAMMAR_LIST=${_work}/grammars.txt"
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "grammars: configuring the grammar library failed:\n${_out}")
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" --build "${_work}/build" --parallel ${_cores}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "grammars: compiling the grammar library failed:\n${_out}")
    endif()
    file(MAKE_DIRECTORY "${_work}/out/lib" "${_work}/out/include")
    file(COPY_FILE "${_work}/build/libqv_grammars.a" "${_work}/out/lib/libqv_grammars.a")
    file(WRITE "${_work}/out/include/quarvel_grammars.inc" "${_qvg_inc}")
    file(WRITE "${_work}/out/grammars.lock" "${_qvg_fingerprint}")
    file(WRITE "${_work}/out/.done" "")
    file(RENAME "${_work}/out" "${_qvg_out}")
    file(REMOVE_RECURSE "${_work}")
  endif()
  file(LOCK "${_qvg_out}.lock" RELEASE)
endif()

# The headers are reached through links inside the build tree. The compiler cache takes paths inside the
# source root relative to it (scripts/test.sh) but hashes any other absolute path, and every target reaches
# these headers: named by their place in the dependency cache, nothing would hit from a machine or a run
# that keeps that cache elsewhere.
set(_qvg_links "${CMAKE_BINARY_DIR}/deps")
file(MAKE_DIRECTORY "${_qvg_links}")
file(CREATE_LINK "${_qvg_runtime_dir}/include" "${_qvg_links}/tree-sitter-include" SYMBOLIC)
file(CREATE_LINK "${_qvg_out}/include" "${_qvg_links}/grammars-include" SYMBOLIC)
add_library(quarvel_grammars STATIC IMPORTED)
set_target_properties(quarvel_grammars PROPERTIES
  IMPORTED_LOCATION "${_qvg_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_qvg_links}/tree-sitter-include;${_qvg_links}/grammars-include")
list(APPEND QUARVEL_THIRD_PARTY_LIBS quarvel_grammars)
set(QUARVEL_GRAMMARS_DIR "${_qvg_out}")
message(STATUS "grammars: ${_qvg_lib}")
