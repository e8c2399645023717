// Task resolution, task updates and the files of an update's bundle. The first three go through
// the Task API exchange; a bundle file is streamed to the caller, who verifies it.
#include "apiclient/client.h"

namespace apiclient {

// Resolves tasks, publishes updates, prepares update bundles and streams a bundle's files. The
// first three build a request, run it through TaskAPIExchange and decode the accepted body. The
// blob download goes through DownloadBundleBlob instead, handing bytes to the caller's sink.
base::Result<task::TaskResolveResult> Client::ResolveTask(const base::Context& ctx, std::string_view task_public_id) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildResolveTaskRequest(task_public_id)));
  return task::DecodeResolveTaskResponse(task_public_id, response.body);
}

base::Result<task::TaskUpdatePublishResult> Client::PublishTaskUpdate(const base::Context& ctx,
                                                                      const task::TaskUpdatePublishInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildPublishTaskUpdateRequest(input)));
  return task::DecodePublishTaskUpdateResponse(input, response.body);
}

base::Result<task::TaskUpdateBundlePrepareResult> Client::PrepareTaskUpdateBundle(
    const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input) const {
  ASSIGN_OR_RETURN(TransportResponse response, TaskAPIExchange(ctx, task::BuildPrepareTaskUpdateBundleRequest(input)));
  // Unlike the two decoders above, this one gets the body alone, so it cannot compare the answer
  // with the input.
  return task::DecodePrepareTaskUpdateBundleResponse(response.body);
}

base::Status Client::DownloadTaskUpdateBundleBlob(const base::Context& ctx, const task::TaskUpdateBundlePrepareInput& input,
                                                  std::string_view sha256, std::string_view token, BodySink& sink) const {
  // All arguments are checked before the path is built from them; a missing bearer gives the same
  // error as a bad argument.
  if (!task::ValidTaskUpdateBundleInput(input) || !task::ValidBundleDigest(sha256) || !task::ValidBundleToken(token) ||
      bearer_.empty()) {
    return base::Error::New("invalid Task update bundle blob input");
  }
  return DownloadBundleBlob(ctx, task::TaskUpdateBundleBlobPath(input, sha256), token, sink,
                            "Task update bundle blob");
}

}  // namespace apiclient
