// A control directory under its completed name (CleanupCompletedControl) is recognised by what it
// holds, never by its name alone: in a parent others may write without the sticky bit (a group's
// shared folder), another member may rename the control directory of the person's pending
// operation to such a name, which would otherwise hide the operation and have its backup removed
// as residue. Only a form that holds nothing, or the journal of an operation of this folder that
// finished, is residue; a pull not yet finished (or only what an interrupted journal write left)
// is for the pull engine to take back to its place; anything else is named and left as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "platform/directory.h"

namespace localsync {

enum class FormContent {
  kNothing,           // empty
  kFinished,          // the journal of an operation of this folder at its last phase
  kUnfinishedPull,    // a pull's journal (of a restore too) before its last phase, with its trees
  kJournalWriteOnly,  // only the temporary files of a journal write that never finished
  kOther,             // anything else: another kind's journal, one that does not read, trees alone
};

// A completed form as judged, held open: whatever is done to it afterwards goes through `held`, so
// that a name renamed meanwhile (by whoever may write the parent) leads to nothing but the
// directory judged.
struct CompletedForm {
  std::string path;
  FormContent content = FormContent::kOther;
  platform::Directory held;
};

// Whether `name`, an entry of the control directory's parent, is a completed form of it: the
// control directory's name with `.completed`, alone or followed by a hyphen and more.
bool CompletedFormOf(const Control& control, std::string_view name);

// The completed forms of `control` in its parent, by name, that are the user's own
// (CheckControlOwner): one another account made or may change is none of the user's. A parent that
// may be searched but not listed shows the one name earlier versions used.
std::vector<CompletedForm> CompletedFormsOf(const Control& control);

// The journal a held form holds, as the journal's rules read it; nothing when it does not read.
std::optional<Journal> FormJournal(const CompletedForm& form);

// Whether a completed form holding `content` is residue that may be removed.
bool IsResidue(FormContent content);

// What the refusal of a displaced control directory names.
struct DisplacedControlDetail final : base::ErrorDetail {
  std::string path;
  FormContent content = FormContent::kOther;
};
// The refusal of a completed form that is no residue, naming it: kErrRecoveryRequired for one the
// pull engine takes back (a pull not yet finished, a journal write's leftovers), else
// kErrControlUnavailable, since nothing of this program's ends it.
base::Error DisplacedControl(const CompletedForm& form);
// That refusal for the first completed form of `control` that is no residue; success when none.
base::Status CheckDisplacedControl(const Control& control);
// The cause of a DisplacedControl refusal, relative to the folder as RefusalCause words it; empty
// for any other error.
std::string DisplacedCause(const base::Error& error, const Control& control);

}  // namespace localsync
