# The o200k_base vocabulary: converted at build time from the pinned tiktoken npm package (see
# scripts/deps.lock) into a compact binary that the engine embeds with .incbin. Nothing is read at
# run time.
set(QUARVEL_VOCAB_JSON "${QUARVEL_DEPS_CACHE}/npm/tiktoken@1.0.22/encoders/o200k_base.json")
if(NOT EXISTS "${QUARVEL_VOCAB_JSON}")
  message(FATAL_ERROR "o200k_base vocabulary not found at ${QUARVEL_VOCAB_JSON}; run scripts/fetch_deps.sh")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUARVEL_VOCAB_DIR "${CMAKE_BINARY_DIR}/generated/vocab")
set(QUARVEL_VOCAB_BIN "${QUARVEL_VOCAB_DIR}/o200k_base.bin")
set(QUARVEL_VOCAB_CPP "${QUARVEL_VOCAB_DIR}/o200k_vocab_data.cpp")
add_custom_command(
  OUTPUT "${QUARVEL_VOCAB_BIN}" "${QUARVEL_VOCAB_CPP}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/convert_vocab.py"
          --input "${QUARVEL_VOCAB_JSON}" --bin "${QUARVEL_VOCAB_BIN}" --cpp "${QUARVEL_VOCAB_CPP}"
  DEPENDS "${PROJECT_SOURCE_DIR}/scripts/convert_vocab.py" "${QUARVEL_VOCAB_JSON}"
  COMMENT "Converting the o200k_base vocabulary"
  VERBATIM)
set_source_files_properties("${QUARVEL_VOCAB_CPP}" PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS "${QUARVEL_VOCAB_BIN}")
list(APPEND QUARVEL_GENERATED_SOURCES "${QUARVEL_VOCAB_CPP}")
