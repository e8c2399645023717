// The Task API operations of the client: inbox, tasks, status changes, comments, outputs and the
// task context feed. The task component builds each request (checking the input whole) and
// decodes each answer; the client only carries the exchange and turns a status the request does
// not accept into an APIError.
#include "apiclient/client.h"
#include "apiclient/errors.h"

namespace apiclient {

// Runs the exchange shared by the Task API operations, each of which builds a request, passes it
// through here and decodes the body that returns. The builder's result is taken unopened, so an
// operation needs no check of its own between building and sending. Here the request gets its
// headers and authorization, is validated, sent, and has its status judged. Callers therefore see
// a response only when the request accepts its status; everything else reaches them as an error.
base::Result<TransportResponse> Client::TaskAPIExchange(const base::Context& ctx,
                                                        base::Result<task::TaskAPIRequest> built) const {
  // Input the builder refused leaves here with the builder's own error, before anything is sent.
  ASSIGN_OR_RETURN(task::TaskAPIRequest planned, std::move(built));
  // Keeps the bearer credential to paths under "/api/"; the closing slash matters, since "/apix"
  // would otherwise pass.
  if (bearer_.empty() || !planned.path.starts_with("/api/")) {
    return base::Error::New("authenticated Task API client is required");
  }
  TransportRequest request = NewRequest(planned.method, planned.path, planned.max_response_bytes);
  // Appended, not assigned, so headers already set by NewRequest stay. The names and values are
  // moved out, so planned.headers must not be read after this loop.
  for (auto& header : planned.headers) request.headers.push_back({std::move(header.name), std::move(header.value)});
  Authorize(request);
  request.body = planned.body;
  // Comes after Authorize so that whatever it adds to the headers is validated too.
  if (!ValidateHeaders(request.headers).ok()) return base::Error::New("create Task API request");
  auto response = http_.transport->Do(ctx, request);
  // Whatever broke the exchange, its outcome on the service is unknown; no detail is passed on
  // but for this process running out of descriptors.
  if (!response.ok()) return RequestFailed(response.error());
  // The accepted statuses belong to the request and not to this method, so planned has to outlive
  // the exchange.
  if (!planned.Accepts(response->status)) {
    return MakeAPIError(response->status, task::DecodeTaskAPIErrorCode(response->body));
  }
  return response;
}

base::Result<task::TaskInboxListPage> Client::ListTaskInbox(const base::Context& ctx,
                                                            const task::TaskInboxListQuery& query) const {
  // The same query goes to the builder and later to the decoder, so both must see it unchanged.
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildListTaskInboxRequest(query)));
  return task::DecodeListTaskInboxResponse(query, response.body);
}

// A request-failed error leaves open whether the task was created, so a caller must not take it as
// proof that nothing happened.
base::Result<task::TaskResource> Client::CreateTask(const base::Context& ctx, const task::TaskCreateInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildCreateTaskRequest(input)));
  return task::DecodeCreateTaskResponse(input, response.body);
}

base::Result<task::TaskResource> Client::ChangeTaskStatus(const base::Context& ctx,
                                                          const task::TaskStatusChangeInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildChangeTaskStatusRequest(input)));
  // The decoder is not given the status, so any difference between accepted statuses is lost here.
  return task::DecodeChangeTaskStatusResponse(input, response.body);
}

base::Result<task::CommentResource> Client::CreateTaskComment(const base::Context& ctx,
                                                              const task::TaskCommentInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildCreateTaskCommentRequest(input)));
  // This decoder takes the status as well as the body, so the exchange has to return the status
  // the service sent.
  return task::DecodeCreateTaskCommentResponse(input, response.status, response.body);
}

base::Result<task::TaskOutputAttachResult> Client::AttachTaskOutput(const base::Context& ctx,
                                                                    const task::TaskOutputAttachInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildAttachTaskOutputRequest(input)));
  // Status and body are both passed on, as for a comment.
  return task::DecodeAttachTaskOutputResponse(input, response.status, response.body);
}

base::Result<task::TaskOutputMutationResult> Client::SubmitTaskOutput(const base::Context& ctx,
                                                                      const task::TaskOutputSubmitInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildSubmitTaskOutputRequest(input)));
  return task::DecodeSubmitTaskOutputResponse(input, response.body);
}

// As with the other changes, a failed exchange does not show whether the decision was recorded.
base::Result<task::TaskOutputMutationResult> Client::DecideTaskOutput(const base::Context& ctx,
                                                                      const task::TaskOutputDecisionInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildDecideTaskOutputRequest(input)));
  return task::DecodeDecideTaskOutputResponse(input, response.body);
}

base::Result<task::TaskContextPage> Client::GetTaskContext(const base::Context& ctx,
                                                           const task::TaskContextQuery& query) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildGetTaskContextRequest(query)));
  return task::DecodeGetTaskContextResponse(query, response.body);
}

// The input serves twice, to build the acknowledgement and to read its answer; a refused input
// returns before the transport is used.
base::Result<task::TaskContextConsumerResource> Client::AckTaskContext(const base::Context& ctx,
                                                                       const task::TaskContextAckInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildAckTaskContextRequest(input)));
  return task::DecodeAckTaskContextResponse(input, response.body);
}

}  // namespace apiclient
