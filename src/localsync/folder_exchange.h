// Moving the workspace folder out of its place and a tree into it without ever leaving the
// folder's name free: in a parent other accounts may write (a shared folder, /tmp), any of them
// could otherwise make the name while the folder is away and keep it, the person's folder then
// left in the control directory. Where the system can swap two entries in one step, the name is
// first held by a placeholder: an empty directory of the user's own that only the owner's write
// bit is set on (mode 0200), so that no program but the system's administrator can put anything
// in it, made in the control directory and swapped with the folder; the tree that takes the
// folder's place is then swapped with the placeholder, which goes. A placeholder counts as absent
// wherever an operation asks what its steps have done, so the journal's phases mean what they
// always meant. Where the system cannot swap (Windows), the moves are plain renames as before.
#pragma once

#include <string>

#include "base/result.h"
#include "localsync/control.h"

namespace localsync {

// Whether the entry at `path` is a placeholder: a directory of the user's own, of mode 0200, that
// holds nothing (which only the system's administrator could change).
bool IsPlaceholder(const std::string& path);
// Whether a tree (or anything but a placeholder) stands at `path`; an error for a query that fails
// other than by absence.
base::Result<bool> TreePresent(const std::string& path);
// Removes a placeholder at `path`; success when there is none.
base::Status RemovePlaceholder(const std::string& path);

// Moves what stands at `from` to `to`, where nothing or a placeholder stands, leaving a placeholder
// at `from` where the system swaps entries (nothing otherwise). A placeholder it made at `to` for
// a swap that failed is removed again.
base::Status MoveAside(const std::string& from, const std::string& to);
// Moves what stands at `from` to `to`, where nothing or a placeholder stands, which it replaces
// in one step where the system swaps entries; nothing is left at `from`.
base::Status MoveInto(const std::string& from, const std::string& to);

}  // namespace localsync
