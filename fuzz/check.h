#pragma once
// Invariant checks of the fuzz targets: a broken one aborts, which the
// fuzzer reports as a crash (with the input) and the corpus replay as a
// failed test.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)
