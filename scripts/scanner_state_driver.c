/* Parses one file with one grammar and reports what its external scanner stored (scripts/sweep_scanner_state.py).
 *
 * The grammar's scanner is compiled with its serialize function renamed to qv_real_serialize; the function the
 * parser calls is the one below, which hands the scanner a heap buffer of exactly the size the runtime gives it,
 * so that a write past its end is caught by the address sanitizer where it happens (inside the runtime the
 * buffer is a field of the parser, where a write past it lands in the next field unseen), then copies the state
 * into the runtime's buffer. The runtime's own check of the length follows as usual.
 *
 * Build defines: QV_LANGUAGE (the grammar's language function), QV_SERIALIZE (its serialize function's name).
 * Prints one line: "state_max=<bytes> truncated=<count> error=<0|1>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tree_sitter/api.h>

#ifndef TREE_SITTER_SERIALIZATION_BUFFER_SIZE
#define TREE_SITTER_SERIALIZATION_BUFFER_SIZE 1024
#endif

const TSLanguage *QV_LANGUAGE(void);
unsigned qv_real_serialize(void *payload, char *buffer);

static unsigned g_state_max = 0;
static unsigned g_truncated = 0;

/* Called by a scanner whose state does not fit the runtime's buffer. */
void quarvel_scanner_state_too_large(void) { ++g_truncated; }

unsigned QV_SERIALIZE(void *payload, char *buffer) {
  char *own = malloc(TREE_SITTER_SERIALIZATION_BUFFER_SIZE);
  if (own == NULL) abort();
  unsigned n = qv_real_serialize(payload, own);
  if (n > g_state_max) g_state_max = n;
  memcpy(buffer, own, n < TREE_SITTER_SERIALIZATION_BUFFER_SIZE ? n : TREE_SITTER_SERIALIZATION_BUFFER_SIZE);
  free(own);
  return n;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (f == NULL) return 2;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size) return 2;
  fclose(f);
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, QV_LANGUAGE())) return 2;
  TSTree *tree = ts_parser_parse_string(parser, NULL, text, (uint32_t)size);
  int error = tree == NULL || ts_node_has_error(ts_tree_root_node(tree));
  printf("state_max=%u truncated=%u error=%d\n", g_state_max, g_truncated, error);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  free(text);
  return 0;
}
