// The transport a command's exchanges with the service go through, remembering the last answer in
// which the service told of trouble of its own, to name it when a failure has no other cause.
#include <mutex>
#include <string>

#include "cli/commands.h"
#include "url/url.h"

namespace cli {
namespace {

// The statuses in which the service says that it could not answer the request now, rather than
// what it thinks of it.
bool ServiceTrouble(int status) { return status >= 500 || status == 408 || status == 429; }

}  // namespace

AnswerRecorder::AnswerRecorder(std::shared_ptr<const apiclient::Transport> next)
    : next_(next != nullptr ? std::move(next) : apiclient::DefaultTransport()) {}

base::Result<apiclient::TransportResponse> AnswerRecorder::Do(const base::Context& ctx,
                                                              const apiclient::TransportRequest& request) const {
  base::Result<apiclient::TransportResponse> response = next_->Do(ctx, request);
  Note(request, response);
  return response;
}

base::Result<apiclient::TransportResponse> AnswerRecorder::Stream(const base::Context& ctx,
                                                                  const apiclient::TransportRequest& request,
                                                                  apiclient::BodySink& sink) const {
  base::Result<apiclient::TransportResponse> response = next_->Stream(ctx, request, sink);
  Note(request, response);
  return response;
}

std::string AnswerRecorder::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void AnswerRecorder::Note(const apiclient::TransportRequest& request,
                          const base::Result<apiclient::TransportResponse>& response) const {
  if (!response.ok() || !ServiceTrouble(response->status)) return;
  // The path alone: the address is named beside it, and a query may carry what is nobody's
  // business on a screen.
  auto parsed = url::Parse(request.url);
  const std::string path = parsed.ok() ? parsed->EscapedPath() : std::string();
  std::lock_guard lock(mu_);
  last_ = request.method + " " + path + " returned HTTP " + std::to_string(response->status);
}

}  // namespace cli
