// The Task API's strict answer decoders and the service's answer readers: any body is decoded or
// refused with the decoder's own error, never a fault. The inputs the answers are checked
// against are fixed, and the seeds answer for them.
#include <cstdint>

#include "apiclient/readers.h"
#include "fuzz_check.h"
#include "task/answers.h"
#include "task/context.h"
#include "task/updates.h"
#include "task/wire.h"

namespace {

constexpr std::string_view kTeam = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kTaskID = "t_AAAAAAAAAAAAAAAA";
constexpr std::string_view kSlug = "a_BBBBBBBBBBBBBBBB";

// One template serves each input type: the `requires` test fills task_public_id only where the
// type has such a field, so an input without it still compiles and carries just the team.
template <class Input>
Input ForTheTask() {
  Input input;
  input.team_id = uuid::Parse(kTeam).value();
  if constexpr (requires { input.task_public_id; }) input.task_public_id = std::string(kTaskID);
  return input;
}

// Builds on ForTheTask, so an output input carries the same fixed team and task, plus the slug.
template <class Input>
Input ForTheOutput() {
  Input input = ForTheTask<Input>();
  input.artifact_slug = std::string(kSlug);
  return input;
}

// A refusal must carry a message. A decoded value is not looked at, so this checks how a decoder
// ends and not what it read.
template <class T>
void Decoded(const base::Result<T>& result) {
  FUZZ_CHECK(result.ok() || !result.error().message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = FuzzText(data, size);
  // Every decoder gets the same body and none ends the run early, so a single input exercises them
  // all.
  Decoded(task::DecodeListTaskInboxResponse({}, body));
  Decoded(task::DecodeCreateTaskResponse(ForTheTask<task::TaskCreateInput>(), body));
  Decoded(task::DecodeChangeTaskStatusResponse(ForTheTask<task::TaskStatusChangeInput>(), body));
  // This decoder and the next take a number besides the body. It is fixed at 201, so only the path
  // for that value is exercised.
  Decoded(task::DecodeCreateTaskCommentResponse(ForTheTask<task::TaskCommentInput>(), 201, body));
  Decoded(task::DecodeAttachTaskOutputResponse(ForTheOutput<task::TaskOutputAttachInput>(), 201, body));
  Decoded(task::DecodeSubmitTaskOutputResponse(ForTheOutput<task::TaskOutputSubmitInput>(), body));
  Decoded(task::DecodeDecideTaskOutputResponse(ForTheOutput<task::TaskOutputDecisionInput>(), body));
  Decoded(task::DecodeGetTaskContextResponse(ForTheTask<task::TaskContextQuery>(), body));
  Decoded(task::DecodeAckTaskContextResponse(ForTheTask<task::TaskContextAckInput>(), body));
  Decoded(task::DecodeResolveTaskResponse(kTaskID, body));
  Decoded(task::DecodePublishTaskUpdateResponse(ForTheTask<task::TaskUpdatePublishInput>(), body));
  Decoded(task::DecodePrepareTaskUpdateBundleResponse(body));
  // This decoder returns its code directly and not in a Result, so the rule is that some code
  // comes back for any body, an empty one included.
  FUZZ_CHECK(!task::DecodeTaskAPIErrorCode(body).empty());
  Decoded(apiclient::internal::DecodeBoundedJSON(body));
  Decoded(apiclient::internal::DecodePublishJSON(body));
  Decoded(apiclient::internal::DecodeStrictPublishJSON(body));
  return 0;
}
