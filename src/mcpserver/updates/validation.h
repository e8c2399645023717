// The value rules of the three task update tools' arguments, checked after strict decoding and
// before any handler runs. The tool answers every failure with the same invalid-arguments
// result, so the texts are for tests and the program's own logs.
#pragma once

#include <string_view>

#include "base/result.h"
#include "mcpserver/updates/records.h"

namespace mcpserver::updates {

inline constexpr base::Sentinel kErrInvalidUpdateSourceInput{"invalid_task_update_source_input",
                                                             "invalid Task update source input"};
inline constexpr base::Sentinel kErrInvalidUpdateSubmitInput{"invalid_task_update_submit_input",
                                                             "invalid Task update submit input"};
inline constexpr base::Sentinel kErrInvalidUpdateCommitInput{"invalid_task_update_commit_input",
                                                             "invalid Task update commit input"};

inline constexpr std::size_t kMaxUpdateTitleBytes = 512;
inline constexpr std::size_t kMaxUpdateBodyBytes = 8192;
inline constexpr std::size_t kMaxBranchNameBytes = 80;

// Exactly 43 characters of the unpadded base64url alphabet (A-Z a-z 0-9 - _).
bool ValidTaskUpdateOperationToken(std::string_view token);

base::Status ValidatePrepareTaskUpdateSourceInput(const PrepareTaskUpdateSourceInput& in);
base::Status ValidatePrepareSubmitTaskUpdateInput(const PrepareSubmitTaskUpdateInput& in);
base::Status ValidateCommitSubmitTaskUpdateInput(const CommitSubmitTaskUpdateInput& in);

}  // namespace mcpserver::updates
