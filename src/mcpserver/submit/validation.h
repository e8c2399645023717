// The value rules of the three submission tools' arguments, checked before any handler runs.
#pragma once

#include "base/result.h"
#include "mcpserver/task/inputs.h"

namespace mcpserver::submit {

inline constexpr base::Sentinel kErrInvalidSubmitInput{"invalid_task_submit_input", "invalid Task submit input"};
// Answered only when both texts are there and NormalizeSummary refuses them; one text without the
// other gives kErrInvalidSubmitInput.
inline constexpr base::Sentinel kErrInvalidSubmitSummaryInput{"invalid_task_submit_summary_input",
                                                              "invalid Task submit summary"};
inline constexpr base::Sentinel kErrInvalidDispatchInput{"invalid_task_submit_dispatch_input",
                                                         "invalid Task submit dispatch input"};

// The summary is checked last, so an answer of kErrInvalidSubmitSummaryInput means that the other
// arguments have already passed.
base::Status ValidatePrepareSubmitInput(const PrepareSubmitTaskInput& in);
base::Status ValidateDispatchInput(const MarkTaskSubmitDispatchedInput& in);
base::Status ValidateCommitSubmitInput(const CommitTaskOperationInput& in);

}  // namespace mcpserver::submit
