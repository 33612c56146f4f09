/*
 * Turns off glibc's fast bins; elsewhere the call does nothing.
 */
#include "util/allocator.hpp"

#include <malloc.h>

namespace quarvel {

void tune_allocator() {
#if defined(__GLIBC__) && defined(M_MXFAST)
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace quarvel
