// What a fuzz target asserts about the reader it drives: a broken promise aborts, which libFuzzer
// reports as a crash with the input that caused it, and the corpus replay reports as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)

// The input as text, whatever bytes it holds.
inline std::string_view FuzzText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
