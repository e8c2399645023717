// The task bindings file: any bytes are read whole or refused with the one invalid-state error,
// and a document it reads is written back in the one form, which reads back to that form.
#include <cstdint>

#include "fuzz_check.h"
#include "taskbinding/document.h"
#include "taskbinding/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = taskbinding::decodeBindingDocument(FuzzText(data, size));
  FUZZ_CHECK(document.ok() || document.error().Is(taskbinding::kErrStateInvalid));
  if (!document.ok()) return 0;
  auto written = taskbinding::encodeBindingDocument(*document);
  FUZZ_CHECK(written.ok());
  auto again = taskbinding::decodeBindingDocument(*written);
  FUZZ_CHECK(again.ok() && again->bindings.size() == document->bindings.size());
  // The written form is the one form: writing what was read back changes nothing.
  auto rewritten = taskbinding::encodeBindingDocument(*again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
  return 0;
}
