// The readers of a workspace's files: the pending-operation journal, the state and baseline
// files, and the legacy bindings file. Each refuses what it cannot read whole; a journal or state
// it reads and judges valid is written back to a text it reads as the same record.
#include <cstdint>

#include "fuzz_check.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/legacy_bindings.h"
#include "localsync/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  auto journal = localsync::DecodeJournal(text);
  FUZZ_CHECK(journal.ok() || journal.error().Is(localsync::kErrJournalInvalid));
  if (journal.ok() && localsync::ValidJournal(*journal)) {
    auto written = localsync::EncodeJournal(*journal);
    FUZZ_CHECK(written.ok());
    auto again = localsync::DecodeJournal(*written);
    FUZZ_CHECK(again.ok() && *again == *journal);
  }
  if (auto state = localsync::DecodeState(text); state.ok() && localsync::ValidState(*state)) {
    auto written = localsync::EncodeState(*state);
    FUZZ_CHECK(written.ok());
    auto again = localsync::DecodeState(*written);
    FUZZ_CHECK(again.ok() && *again == *state);
  }
  if (auto baseline = localsync::DecodeBaseline(text); baseline.ok()) {
    auto written = localsync::EncodeBaseline(*baseline);
    if (written.ok()) {
      auto again = localsync::DecodeBaseline(*written);
      FUZZ_CHECK(again.ok() && again->revision == baseline->revision && again->manifest_hash == baseline->manifest_hash);
    }
  }
  // Every failure of the legacy file is the one invalid-binding error.
  auto bindings = localsync::DecodeBindings(text);
  FUZZ_CHECK(bindings.ok() || bindings.error().Is(localsync::kErrBindingInvalid));
  return 0;
}
