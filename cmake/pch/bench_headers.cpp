// The program that owns the benchmarks' precompiled header (cmake/precompiled_headers.cmake): it compiles
// the header and links nothing of the engine.
int main() { return 0; }
