// Judging a completed form of a control directory by what it holds.
#include "localsync/completed_form.h"

#include <memory>
#include <optional>

#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "localsync/native_policy.h"
#include "localsync/state.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

// Sorts the directories beside a folder that bear its control directory's completed name into
// removable residue, work a pull can resume, and things to leave alone. CompletedFormsOf gathers
// matching names from the parent, drops those that fail the ownership checks, opens the rest and
// has ContentOf judge each through its open handle. ContentOf looks at the entries first, then at
// the journal, and compares that with the folder's own saved state. CheckDisplacedControl turns
// the first form that is no residue into an error, whose attached detail DisplacedCause later
// words for the user.
bool KnownTree(std::string_view name) {
  return name == kStagingRootName || name == kOldRootName || name == kBackupName;
}

// Whether the journal is at the last phase its operation reaches before its control directory goes
// (CleanupCompletedControl), and of this folder: the folder's state is what that operation wrote.
bool FinishedHere(const Control& control, const Journal& journal) {
  JournalPhase last = JournalPhase::kStateWritten;
  switch (journal.kind) {
    // A pull has one more phase to reach than the other two kinds: at kStateWritten a publish
    // counts as finished, while a pull is still unfinished.
    case JournalKind::kPull: last = JournalPhase::kBackupInstalled; break;
    case JournalKind::kPublish:
    case JournalKind::kWatch: break;
    default: return false;
  }
  if (journal.phase != last) return false;
  // The baseline comes from the folder itself, not from the form, so a journal cannot vouch for
  // itself; a baseline that fails to load means not finished.
  auto local = LoadBaseline(control.root);
  return local.ok() && local->state.server_origin == journal.server_origin &&
         local->state.workspace_id == journal.workspace_id;
}

// Reads through the open handle, never by path. A journal that is absent, fails to read or decode,
// or breaks ValidJournal gives the same empty result, which ContentOf turns into kOther.
std::optional<Journal> HeldJournal(const platform::Directory& held) {
  auto file = held.OpenRegularChild(kJournalFileName);
  if (!file.ok()) return std::nullopt;
  auto bytes = file->ReadAll(kMaxJournalBytes);
  if (!bytes.ok()) return std::nullopt;
  auto journal = DecodeJournal(*bytes);
  if (!journal.ok() || !ValidJournal(*journal)) return std::nullopt;
  return *std::move(journal);
}

FormContent ContentOf(const Control& control, const platform::Directory& held) {
  auto entries = held.Entries();
  if (!entries.ok()) return FormContent::kOther;
  bool journaled = false;
  bool temporaries = false;
  for (const platform::DirEntry& entry : *entries) {
    auto info = held.StatChild(entry.name);
    if (!info.ok()) return FormContent::kOther;
    // Name and type must both fit: a directory bearing the journal's name falls through to the
    // last branch and makes the whole form kOther.
    if (entry.name == kJournalFileName && platform::IsRegular(*info)) {
      journaled = true;
    } else if (IsMetadataTemporary(entry.name, kJournalFileName) && platform::IsRegular(*info)) {
      temporaries = true;
    } else if (!KnownTree(entry.name) || !platform::IsRealDirectory(*info)) {
      return FormContent::kOther;
    }
  }
  if (!journaled) {
    // A clean-up removes the trees before the journal, so trees without one are none of its.
    if (entries->empty()) return FormContent::kNothing;
    return temporaries && entries->size() == 1 ? FormContent::kJournalWriteOnly : FormContent::kOther;
  }
  std::optional<Journal> journal = HeldJournal(held);
  if (!journal) return FormContent::kOther;
  if (FinishedHere(control, *journal)) return FormContent::kFinished;
  // Reached also by a pull at its last phase whose folder state is missing or differs, so that it
  // is kept rather than treated as residue.
  return journal->kind == JournalKind::kPull ? FormContent::kUnfinishedPull : FormContent::kOther;
}

}  // namespace

bool CompletedFormOf(const Control& control, std::string_view name) {
  const std::string form = Policy().Base(control.path) + std::string(kCompletedSuffix);
  // For a control directory named c, "c.completed" and "c.completed-x" match, while "c.completed-"
  // and "c.completedx" do not. The size test comes before the index, which keeps the index in
  // range.
  return name == form || (name.starts_with(form) && name.size() > form.size() + 1 && name[form.size()] == '-');
}

std::vector<CompletedForm> CompletedFormsOf(const Control& control) {
  std::vector<std::string> names;
  if (auto entries = platform::ReadDir(control.parent); entries.ok()) {
    for (const platform::DirEntry& entry : *entries) {
      if (CompletedFormOf(control, entry.name)) names.push_back(entry.name);
    }
  } else {
    // This name is only a guess; if nothing stands there, the open below reports kNotExist and it
    // is dropped.
    names.push_back(Policy().Base(control.path) + std::string(kCompletedSuffix));
  }
  std::vector<CompletedForm> forms;
  for (const std::string& name : names) {
    const std::string path = Policy().Join({control.parent, name});
    // Another account's entry of such a name is nothing of the user's: no step needs its name.
    if (!CheckControlOwner(path).ok()) continue;
    auto held = platform::Directory::OpenLastNoFollow(path);
    if (!held.ok()) {
      // A link or plain file of the user's passes CheckControlOwner but does not open as a
      // directory; it is still reported, without a handle, so that CheckDisplacedControl refuses
      // it.
      if (!held.error().Is(platform::kNotExist)) forms.push_back({path, FormContent::kOther, {}});
      continue;
    }
    // What was judged the user's own is what is held.
    auto info = held->Stat();
    if (!info.ok() || !platform::NotUsersOwn(*info).empty()) continue;
    // Judged before the handle is moved into the result.
    FormContent content = ContentOf(control, *held);
    forms.push_back({path, content, std::move(held).value()});
  }
  return forms;
}

std::optional<Journal> FormJournal(const CompletedForm& form) {
  // Forms that could not be opened carry no handle.
  if (!form.held.is_open()) return std::nullopt;
  return HeldJournal(form.held);
}

bool IsResidue(FormContent content) { return content == FormContent::kNothing || content == FormContent::kFinished; }

base::Error DisplacedControl(const CompletedForm& form) {
  auto detail = std::make_shared<DisplacedControlDetail>();
  detail->path = form.path;
  detail->content = form.content;
  const bool taken_back =
      form.content == FormContent::kUnfinishedPull || form.content == FormContent::kJournalWriteOnly;
  const base::Sentinel& sentinel = taken_back ? kErrRecoveryRequired : kErrControlUnavailable;
  return base::Error::Annotate(
      base::Error::Tagged(sentinel, std::string(sentinel.text) + ": " + form.path + " is no finished operation's"),
      std::move(detail));
}

base::Status CheckDisplacedControl(const Control& control) {
  for (const CompletedForm& form : CompletedFormsOf(control)) {
    if (!IsResidue(form.content)) return DisplacedControl(form);
  }
  return base::Ok();
}

// The empty result tells RefusalCause to go on and try its ForeignEntry wording.
std::string DisplacedCause(const base::Error& error, const Control& control) {
  const DisplacedControlDetail* displaced = error.As<DisplacedControlDetail>();
  if (displaced == nullptr) return std::string();
  // Only the last path component is shown, so /home/c.completed reads ../c.completed.
  const std::string form = "../" + Policy().Base(displaced->path);
  const std::string place = "../" + Policy().Base(control.path);
  const std::string moved = "moved from " + place +
                            " (someone who may rename entries beside the folder, as the members of a group's shared "
                            "folder may, renamed it)";
  switch (displaced->content) {
    case FormContent::kUnfinishedPull:
      return form + " holds this folder's unfinished pull, " + moved +
             "; nothing in it is removed: the next pull of this folder moves it back and finishes it";
    case FormContent::kJournalWriteOnly:
      return form + " holds only what an unfinished write of this folder's pending-operation record left, " + moved +
             "; nothing in it is removed: the next pull of this folder moves it back and clears it";
    default:
      return form + " holds what this program cannot take for a finished operation of this folder (it may be an " +
             "unfinished one, " + moved + "); nothing in it is used or removed: move it back to " + place +
             " if it is this folder's and run the same command again, or remove it once nothing in it is needed";
  }
}

}  // namespace localsync
