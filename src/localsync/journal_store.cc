// Reading and writing the journal file of a control directory.
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {

base::Result<Journal> LoadJournal(const Control& control) {
  RETURN_IF_ERROR(ValidateControl(control));
  std::string file = ControlEntry(control, kJournalFileName);
  auto info = platform::Lstat(file);
  if (!info.ok()) return info.error().Is(platform::kNotExist) ? kErrJournalMissing : kErrJournalInvalid;
  auto bytes = ReadMetadataFile(file, kMaxJournalBytes);
  if (!bytes.ok()) return kErrJournalInvalid;
  ASSIGN_OR_RETURN(Journal journal, DecodeJournal(*bytes));
  if (!ValidJournal(journal)) return kErrJournalInvalid;
  return journal;
}

base::Status WriteJournal(const Control& control, const Journal& journal, const FaultHook& fault) {
  // Writers hold the workspace lock (or created the control directory themselves), so a
  // temporary journal file found here was left by a write that never finished.
  if (ControlConsistent(control)) RETURN_IF_ERROR(RemoveStaleJournalTemporaries(control));
  RETURN_IF_ERROR(ValidateControl(control));
  if (!ValidJournal(journal)) return kErrJournalInvalid;
  ASSIGN_OR_RETURN(std::string bytes, EncodeJournal(journal));
  RETURN_IF_ERROR(WriteAtomicMetadata(control.path, kJournalFileName, bytes, fault));
  auto loaded = LoadJournal(control);
  if (!loaded.ok() || !(*loaded == journal)) return kErrJournalInvalid;
  return base::Ok();
}

base::Status RemoveStaleJournalTemporaries(const Control& control) {
  if (!ControlConsistent(control)) return kErrJournalInvalid;
  // Nothing is removed from a directory that is not the user's own.
  if (auto owner = CheckControlOwner(control.path); !owner.ok()) {
    return owner.error().Is(kErrControlUnavailable) ? owner : base::Status(kErrJournalInvalid);
  }
  auto cleaned = RemoveStaleMetadataTemporaries(control.path, kJournalFileName);
  if (!cleaned.ok() && !cleaned.error().Is(platform::kNotExist)) return kErrJournalInvalid;
  return base::Ok();
}

}  // namespace localsync
