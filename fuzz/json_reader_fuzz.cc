// The strict JSON reader: any bytes are read or refused without a fault, and what it reads is
// written back to a text it reads again as the same value.
#include <cstdint>

#include "fuzz_check.h"
#include "jsonio/read.h"
#include "jsonio/write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  for (auto duplicates : {jsonio::DuplicateKeys::kRefuse, jsonio::DuplicateKeys::kLastWins}) {
    jsonio::ReadOptions options;
    options.max_bytes = size;
    options.duplicate_keys = duplicates;
    options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
    auto value = jsonio::Parse(text, options);
    if (!value.ok()) continue;
    const std::string written = jsonio::Write(*value, jsonio::Escaping::kHtmlSafe);
    options.max_bytes = written.size();
    auto again = jsonio::Parse(written, options);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *value);
  }
  return 0;
}
