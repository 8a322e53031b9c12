#pragma once
// What a fuzz target found: a promise of the parser that an input broke. It
// names the promise and aborts, so libFuzzer keeps the input as a crash and
// the corpus driver fails.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, promise)                                                     \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: broken promise: %s (%s)\n", __FILE__, __LINE__, promise, \
                   #condition);                                                            \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
