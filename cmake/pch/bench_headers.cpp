// The objects that own the benchmarks' precompiled header (cmake/precompiled_headers.cmake): the header is
// compiled with this file, which is linked into nothing.
