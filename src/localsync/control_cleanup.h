// Removing a control directory once its operation is finished or abandoned. Only the entries the
// program itself creates there are ever removed; anything else stops the clean-up with
// kErrRecoveryRequired and is left for a person. Callers hold the workspace lock or created the
// control directory themselves. The clean-ups take a FaultHook asked after each tree they remove
// ("tree_removed") and after the rename to the completed form ("control_completed").
#pragma once

#include <string_view>

#include "base/result.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "localsync/lock.h"

namespace localsync {

// Removes `staging-root`, `old-root` or `backup` of the control directory with everything in it,
// giving the owner write access to its folders first; an absent tree is success, any other name
// or a tree that is not a real directory is kErrRecoveryRequired. A staged tree or backup holding
// anything of another account's is refused as CheckTreeOwner refuses it, and nothing removed.
base::Status RemoveControlledTree(const Control& control, std::string_view name);

// Abandons an operation that never moved the workspace root: removes `staging-root`, `backup`,
// the journal and the directory. While `old-root` exists the user's previous tree lives only
// there, so nothing at all is removed and the answer is kErrRecoveryRequired.
base::Status CleanupPreparedControl(const Control& control, const FaultHook& fault = {});

// Ends a finished operation: clears what it can of earlier completed residues (none holds it up),
// validates the directory, renames it in one step to a completed form of a name nobody else can
// know beforehand (the `.completed` suffix, a hyphen and random characters, so that no other
// account can take it first in a parent open to it) and empties and removes that, through the
// directory held since it was validated. Once renamed the operation is over: a removal that fails
// then is not reported, and the next operation clears the residue.
base::Status CleanupCompletedControl(const Control& control, const FaultHook& fault = {});

// Removes every completed form of the control directory, of either name, left by a clean-up that
// stopped half-way: each that holds nothing, or a finished operation of this folder
// (completed_form.h). One that is not the user's own is no residue of the user's: it is left as it
// is, and holds nothing up, since no step needs its name. Any other form of the user's is left too,
// and the answer is its refusal (DisplacedControl); success when there is none.
base::Status CleanupCompletedResidue(const Control& control, const FaultHook& fault = {});

// CleanupCompletedResidue for a call that holds no lock of its own: under the lock of
// `workspace_id` at `origin`, taken without waiting. The lock manager's error while another call
// holds it: the residue then waits for a later call.
base::Status CleanupCompletedResidueLocked(const LockManager& locks, std::string_view origin,
                                           std::string_view workspace_id, const Control& control);

// Removes the journal and then the directory, which must hold nothing else. Checks first, so a
// directory holding anything besides the journal keeps its journal too (kErrRecoveryRequired).
base::Status RemoveJournal(const Control& control);

}  // namespace localsync
