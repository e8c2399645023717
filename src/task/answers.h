// The answer decoders of the Task API operations. Each takes the body of a success answer (and,
// where two statuses count as success, the status), reads it strictly, decodes it and checks it
// against the input it answers. Every failure gives the operation's own response error; the
// decoders' inner texts are never passed on, and no partial record is returned.
#pragma once

#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/inputs.h"
#include "task/records.h"

namespace task {

struct TaskOutputMutationResult {
  TaskOutputResource output;
  TaskResource task;
};

struct TaskOutputAttachResult {
  TaskOutputResource output;
  TaskResource task;
  bool created = false;  // answered 201: newly attached
};

// "invalid Task inbox response".
base::Result<TaskInboxListPage> DecodeListTaskInboxResponse(const TaskInboxListQuery& query, std::string_view body);
// "invalid Task response".
base::Result<TaskResource> DecodeCreateTaskResponse(const TaskCreateInput& input, std::string_view body);
base::Result<TaskResource> DecodeChangeTaskStatusResponse(const TaskStatusChangeInput& input, std::string_view body);
// "invalid Task comment response".
base::Result<CommentResource> DecodeCreateTaskCommentResponse(const TaskCommentInput& input, int status,
                                                              std::string_view body);
// "invalid Task output attach response", "invalid Task output submit response", "invalid Task
// output decision response".
base::Result<TaskOutputAttachResult> DecodeAttachTaskOutputResponse(const TaskOutputAttachInput& input, int status,
                                                                   std::string_view body);
base::Result<TaskOutputMutationResult> DecodeSubmitTaskOutputResponse(const TaskOutputSubmitInput& input,
                                                                      std::string_view body);
base::Result<TaskOutputMutationResult> DecodeDecideTaskOutputResponse(const TaskOutputDecisionInput& input,
                                                                      std::string_view body);

// One comment: an exact object with the 9 comment keys; a field decoder's error, "invalid Task
// API object" or "invalid Task comment".
base::Result<CommentResource> DecodeTaskAPIComment(const jsonio::Value& raw);
bool ValidTaskCommentResource(const CommentResource& comment);

}  // namespace task
