// The task coordinator's construction, its credential check, the three reads, the comment, the
// resolve tool and the trusted task app context. The confirmed mutations are in mutations.cc.
#include "mcpserver/task/coordinator.h"

#include <algorithm>
#include <utility>

#include "mcpserver/credential_answers.h"
#include "mcpserver/task/sent_creations.h"
#include "mcpserver/task/validation.h"
#include "platform/env.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"

namespace mcpserver {
namespace {

constexpr std::int64_t kInboxPageLimit = 50;
constexpr std::string_view kResolveNotFoundMessage = "当前账号找不到这个任务，或该 Task public ID 不能唯一确定一个团队。";

}  // namespace

// Gives null when OptionsFor cannot assemble the options, so callers must test the result before
// using it.
std::shared_ptr<TaskCoordinator> TaskCoordinator::New(const Config& config,
                                                      std::shared_ptr<TaskNavigationAuthority> navigation,
                                                      std::shared_ptr<crypto::RandomSource> random) {
  std::optional<Options> options = OptionsFor(config, std::move(navigation), std::move(random));
  if (!options) return nullptr;
  return std::make_shared<TaskCoordinator>(*std::move(options));
}

std::optional<TaskCoordinator::Options> TaskCoordinator::OptionsFor(const Config& config,
                                                                   std::shared_ptr<TaskNavigationAuthority> navigation,
                                                                   std::shared_ptr<crypto::RandomSource> random) {
  // Missing credentials, a server URL that does not parse and an unavailable publish coordinator
  // each mean no coordinator at all, rather than one whose tools fail later.
  if (config.credential_store == nullptr) return std::nullopt;
  base::Result<std::string> origin = serverurl::Parse(config.server_url);
  if (!origin.ok()) return std::nullopt;
  // Task submissions publish through a coordinator of their own, sharing the configuration's
  // authority, scanner and locks; without it (no usable lock directory) there are no task tools.
  std::shared_ptr<publish::PublishCoordinator> submit_publish = publish::NewPublishCoordinator(config);
  if (submit_publish == nullptr) return std::nullopt;
  Options options;
  options.server_url = *std::move(origin);
  options.http = config.http_client.value_or(apiclient::HTTPClient{});
  options.credentials = config.credential_store;
  options.host = config.host;
  options.submit_publish = std::move(submit_publish);
  // Passing in an authority lets the caller share navigation state with this coordinator; with
  // null it gets a private one. The random source is defaulted in the same way.
  options.navigation = navigation != nullptr ? std::move(navigation) : std::make_shared<TaskNavigationAuthority>();
  options.random = random != nullptr ? std::move(random) : std::make_shared<crypto::SystemRandomSource>();
  // The app directory is the parent of the managed publish root: `/data/x/publish` gives
  // `/data/x`, with tasks under `/data/x/app-tasks`. With an empty root, neither path is set here.
  if (!config.managed_publish_root.empty()) {
    const platform::PathPolicy& policy = platform::NativePolicy();
    options.app_directory = policy.Dir(policy.Clean(config.managed_publish_root));
    options.app_tasks_root = policy.Join({options.app_directory, "app-tasks"});
  }
  options.app_authority = config.task_app_publish;
#if defined(MORVANE_TEST_HOOKS)
  // The end-to-end tests kill the real program at one step of a task app or update source
  // preparation.
  auto kill_at = [](const char* variable) -> SnapshotCheckpoint {
    std::optional<std::string> at = platform::Getenv(variable);
    // An unset or empty variable installs no checkpoint.
    if (!at || at->empty()) return nullptr;
    // The lambda owns a copy of the step name, so it does not depend on the environment after this
    // point. Steps with another name pass with Ok.
    return [at = *at](std::string_view checkpoint) -> base::Status {
      if (checkpoint == at) platform::KillCurrentProcess();
      return base::Ok();
    };
  };
  options.app_checkpoint = kill_at("MORVANE_TEST_KILL_TASK_APP_AT");
  options.update_source_checkpoint = kill_at("MORVANE_TEST_KILL_TASK_UPDATE_SOURCE_AT");
#endif
  return options;
}

// The argument is moved into options_ first, so the body and Clock() must read options_ and not
// the parameter. The two sub-coordinators are built last, from copies of the same origin,
// credentials and random source, so that all three act for the same installation.
TaskCoordinator::TaskCoordinator(Options options) : options_(std::move(options)) {
  // Records of creations no commit came back for go a while after they lapse; any later write sweeps
  // too.
  RemoveLapsedSentCreations(options_.app_directory, Clock().Now());
  // Submissions and updates publish through twins of the one private coordinator.
  submit::SubmitOptions submit;
  submit.server_url = options_.server_url;
  submit.http = options_.http;
  submit.credentials = options_.credentials;
  submit.host = options_.host;
  submit.publish = options_.submit_publish;
  submit.random = options_.random;
  submit_ = std::make_unique<submit::SubmitCoordinator>(std::move(submit));
  updates::UpdateOptions updates;
  updates.server_url = options_.server_url;
  updates.http = options_.http;
  updates.credentials = options_.credentials;
  updates.host = options_.host;
  updates.submit_publish = options_.submit_publish;
  updates.random = options_.random;
  updates.clock = options_.clock;
  updates.app_directory = options_.app_directory;
  updates.app_authority = options_.app_authority;
  // The callback holds a bare `this`, so it must not run once this object is gone. It takes mu_
  // through AppContext, so it must not be called by code already holding that mutex.
  updates.task_context = [this] { return AppContext(); };
#if defined(MORVANE_TEST_HOOKS)
  updates.source_checkpoint = options_.update_source_checkpoint;
#endif
  updates_ = std::make_unique<updates::UpdateCoordinator>(std::move(updates));
}

const base::Clock& TaskCoordinator::Clock() const {
  return options_.clock != nullptr ? *options_.clock : base::SystemClock();
}

// Each tool method starts here and goes on only if the result carries a client. Otherwise
// auth.status says why, and the method turns it into its stop answer before any service request of
// its own.
TaskCoordinator::Authenticated TaskCoordinator::AuthenticatedClient(const base::Context& ctx) const {
  return AuthenticateInstallation(ctx, options_.credentials.get(), options_.server_url, options_.http);
}

// Reads one page of the inbox and hands its tasks to the navigation authority. A failed read
// returns before that step, leaving the authority as it was.
ListTaskInboxOutput TaskCoordinator::ListInbox(const base::Context& ctx, const ListTaskInboxInput& in) {
  constexpr std::string_view kRetry = "list_task_inbox";
  ListTaskInboxOutput out;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(std::move(out), auth, TaskNextAction(auth.status, kRetry));
  task::TaskInboxListQuery query;
  // CantFail relies on the caller having checked the id's form beforehand; this method has no
  // answer for a malformed one. An empty id means no team filter.
  if (!in.team_id.empty()) query.team_id = CantFail(ParseTaskToolUUID(in.team_id));
  query.limit = kInboxPageLimit;
  query.cursor = in.page_token;
  base::Result<task::TaskInboxListPage> page = auth.client->ListTaskInbox(ctx, query);
  if (!page.ok()) {
    out.status = TaskAPIStatus(page.error());
    out.next_action = TaskNextAction(out.status, kRetry);
    return out;
  }
  out.status = "ok";
  out.items = page->items;
  out.next_page_token = page->next_cursor;
  out.total = page->total;
  out.truncated = page->truncated;
  // The pairs come from this page alone, so a page without items hands over an empty list.
  std::vector<TaskNavigationPair> pairs;
  for (const task::TaskInboxItem& item : page->items) {
    pairs.push_back({item.task.team_id.String(), item.task.public_id});
  }
  options_.navigation->Replace(pairs);
  // A cursor means more pages, and the agent is told to fetch the next before choosing a task.
  out.next_action = page->next_cursor ? "list_next_page" : "select_task";
  return out;
}

// Reads one page of a task's context and, on success, makes that task the current one for
// navigation and for the task app tools. This happens for each page read, follow-up pages
// included.
GetTaskContextOutput TaskCoordinator::GetContext(const base::Context& ctx, const GetTaskContextInput& in) {
  constexpr std::string_view kRetry = "get_task_context";
  GetTaskContextOutput out;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(std::move(out), auth, TaskNextAction(auth.status, kRetry));
  task::TaskContextQuery query;
  query.team_id = CantFail(ParseTaskToolUUID(in.team_id));
  query.task_public_id = in.task_public_id;
  query.purpose = task::TaskContextPurpose::kAgent;
  query.limit = kTaskContextPageLimit;
  query.cursor = in.page_token;
  base::Result<task::TaskContextPage> page = auth.client->GetTaskContext(ctx, query);
  if (!page.ok()) {
    out.status = TaskAPIStatus(page.error());
    out.next_action = TaskNextAction(out.status, kRetry);
    return out;
  }
  // The ids come from the service's answer rather than from the input, so navigation follows the
  // task that was really returned.
  options_.navigation->Replace({{page->task.team_id.String(), page->task.public_id}});
  // Has to come before the page is moved into `out` below, as does the cursor test. The
  // installation is the one this very request was authenticated with.
  RememberTrustedTaskAppContext(*page, auth.installation);
  out.status = "ok";
  out.next_action = page->next_cursor ? "get_next_page" : "process_task";
  out.page = std::move(page).value();
  return out;
}

// Tells the service how far the agent has processed the task's context. The caller's idempotency
// key is passed through unchanged, so a repeat after a failure can carry the same key. Neither
// navigation nor the trusted app context is touched.
AckTaskContextOutput TaskCoordinator::AckContext(const base::Context& ctx, const AckTaskContextInput& in) {
  constexpr std::string_view kRetry = "ack_task_context";
  AckTaskContextOutput out;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(std::move(out), auth, TaskNextAction(auth.status, kRetry));
  task::TaskContextAckInput ack;
  ack.team_id = CantFail(ParseTaskToolUUID(in.team_id));
  ack.task_public_id = in.task_public_id;
  ack.processed_up_to_seq = in.processed_up_to_seq;
  ack.idempotency_key = in.idempotency_key;
  base::Result<task::TaskContextConsumerResource> consumer = auth.client->AckTaskContext(ctx, ack);
  if (!consumer.ok()) {
    out.status = TaskAPIStatus(consumer.error());
    out.next_action = TaskNextAction(out.status, kRetry);
    return out;
  }
  out.status = "acknowledged";
  out.consumer = *consumer;
  out.next_action = "continue_task";
  return out;
}

// Sends a comment and keeps a short list of keys whose requests went unanswered. The first failure
// under a key is reported as it is; a failure under a listed key is judged more carefully, because
// the earlier request may already have added the comment.
AddTaskCommentOutput TaskCoordinator::AddComment(const base::Context& ctx, const AddTaskCommentInput& in) {
  constexpr std::string_view kRetry = "add_task_comment";
  AddTaskCommentOutput out;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(std::move(out), auth, TaskNextAction(auth.status, kRetry));
  // A request that cannot be put in canonical form is never sent, so it gets no entry in the
  // unanswered list.
  base::Result<task::TaskCommentInput> request = CanonicalTaskCommentInput(in);
  if (!request.ok()) {
    out.status = "invalid_request";
    out.next_action = std::string(kRetry);
    return out;
  }
  base::Result<task::CommentResource> comment = auth.client->CreateTaskComment(ctx, *request);
  if (!comment.ok()) {
    const base::Error& error = comment.error();
    out.status = TaskAPIStatus(error);
    // A comment has no separate prepare step, so the same word serves as both the retry and the
    // prepare action.
    out.next_action = TaskMutationNextAction(out.status, kRetry, kRetry);
    // Taken only after the service call has returned, so a slow request does not hold up other
    // comments.
    std::lock_guard lock(comments_mu_);
    auto sent = std::find_if(unanswered_comments_.begin(), unanswered_comments_.end(),
                             [&](const UnansweredComment& c) { return c.key == in.idempotency_key; });
    if (sent == unanswered_comments_.end()) {
      // A rate limit is sent again under the same key later; a comment that went out unanswered
      // may be on the task.
      if (TaskResendMayPass(error)) out.next_action = "retry_" + std::string(kRetry);
      if (TaskRetryableMutationError(error)) {
        // The list is bounded by dropping its oldest entry. A key dropped this way is treated as a
        // first send if it fails again.
        if (unanswered_comments_.size() == kMaxLeftUnknown) unanswered_comments_.pop_front();
        // The count starts at 0 because it covers resends, not the request that went unanswered.
        unanswered_comments_.push_back({in.idempotency_key, 0});
      }
      return out;
    }
    // A comment sent again says nothing of the one sent before under its key.
    if (TaskResendMayPass(error) && ++sent->rounds < kUnknownOutcomeRounds) {
      out.next_action = "retry_" + std::string(kRetry);
      return out;
    }
    // Once the outcome is declared unknown the key is forgotten, and the agent is sent to read the
    // task and look for the comment there.
    unanswered_comments_.erase(sent);
    out.status = std::string(kOutcomeUnknown);
    out.next_action = "get_task_context";
    return out;
  }
  {
    std::lock_guard lock(comments_mu_);
    // Success under the key settles any earlier unanswered request, so its entry goes and later
    // failures do not inherit its count.
    std::erase_if(unanswered_comments_, [&](const UnansweredComment& c) { return c.key == in.idempotency_key; });
  }
  out.status = "comment_added";
  out.comment = std::move(comment).value();
  out.next_action = "continue_task";
  return out;
}

// Finds the team for a task public id alone. It installs no navigation or app context; the
// `get_task_context` it answers with leads to the call that does.
ResolveTaskOutput TaskCoordinator::ResolveTask(const base::Context& ctx, const ResolveTaskInput& in) {
  constexpr std::string_view kRetry = "resolve_task";
  ResolveTaskOutput out;
  Authenticated auth = AuthenticatedClient(ctx);
  if (!auth.client) return CredentialStop(std::move(out), auth, TaskNextAction(auth.status, kRetry));
  base::Result<task::TaskResolveResult> resolved = auth.client->ResolveTask(ctx, in.task_public_id);
  if (!resolved.ok()) {
    out.status = TaskAPIStatus(resolved.error());
    // Handled apart from TaskNextAction, which would answer `select_task`: here the id itself did
    // not resolve, so the agent is told to stop and is given a message.
    if (out.status == "not_found") {
      out.next_action = "stop_terminal";
      out.message = std::string(kResolveNotFoundMessage);
    } else {
      out.next_action = TaskNextAction(out.status, kRetry);
    }
    return out;
  }
  out.status = "resolved";
  out.team_id = resolved->team_id.String();
  out.task_public_id = resolved->task_public_id;
  out.next_action = "get_task_context";
  return out;
}

// Builds the new context in full before publishing it, so readers of app_context_ see either the
// old task or the new one, never a mixture.
void TaskCoordinator::RememberTrustedTaskAppContext(const task::TaskContextPage& page,
                                                    const credentialstore::Installation& installation) {
  TrustedTaskAppContext context;
  // Outside the coordinator's mutex: the authority's own lock is never taken under it.
  if (options_.app_authority != nullptr) context.grant_generation = options_.app_authority->Withdraw();
  context.team_id = page.task.team_id;
  context.task_public_id = page.task.public_id;
  context.installation = BindTaskInstallation(installation);
  // An origin id that does not decode with the `tu_` prefix is left out, and the rest of the
  // context is still installed.
  if (publicslug::DecodeWithPrefix("tu_", page.update_origin_public_id).ok()) {
    context.origin_public_id = page.update_origin_public_id;
  }
  const task::TaskResource& t = page.task;
  // App and version are taken only as a pair. If either is absent or nil, neither is set, so no
  // reader finds an app without its version.
  if (t.app_id && t.app_version_id && !t.app_id->IsNil() && !t.app_version_id->IsNil()) {
    context.app_id = *t.app_id;
    context.version_id = *t.app_version_id;
  }
  // The update-source context counts only until the next context read: it is cleared in the same
  // step that installs the new task context.
  updates_->ReplaceTaskContext([this, &context] {
    std::lock_guard lock(mu_);
    app_context_ = std::move(context);
  });
}

// Returns a copy made under the lock, so the caller can use it while a later context read replaces
// the member. It is empty until a context has been read successfully.
std::optional<TrustedTaskAppContext> TaskCoordinator::AppContext() const {
  std::lock_guard lock(mu_);
  return app_context_;
}

}  // namespace mcpserver
