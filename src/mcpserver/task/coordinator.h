// The task coordinator: the one object behind every task tool of a server. It holds the
// service's identity and the credential store, one prepared operation per kind of confirmed
// mutation (creation, status change, output decision), and what the last trusted task context
// read established. Every task tool handler is a method of it; none fails as an error, every
// outcome is an output record with a `status` and a `next_action`.
//
// Locks: the prepare and commit of a confirmed mutation hold `mu_` for the whole call, service
// requests included, so the confirmed mutations of one process run one at a time. The reads,
// the acknowledgement, the comment and the resolve take no coordinator lock; the navigation
// allow-list has its own.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "mcpserver/config.h"
#include "mcpserver/credential_answers.h"
#include "mcpserver/host_tool.h"
#include "mcpserver/publish/coordinator.h"
#include "mcpserver/submit/coordinator.h"
#include "mcpserver/task/app_context.h"
#include "mcpserver/task/app_authority.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/task/inputs.h"
#include "mcpserver/task/navigation.h"
#include "mcpserver/task/outputs.h"
#include "mcpserver/updates/coordinator.h"

namespace mcpserver {

// A prepared task mutation: the request (idempotency key empty), who prepared it, what it read,
// from the first commit that passed the installation check on, its key and its result, and once
// its request went out unanswered, how many times it was sent again with its outcome still unknown.
// Declared outside the coordinator: a member template with a default member initializer,
// instantiated while the coordinator is still incomplete, loses that member under clang 14.
template <class Request, class Observed, class Result>
struct PreparedTaskMutation {
  using Output = Result;
  std::string hash;
  TaskInstallationBinding installation;
  Request request;
  Observed observed;
  std::string idempotency_key;
  bool mutation_attempted = false;
  std::optional<Result> result;
  int unknown_rounds = 0;
};

class TaskCoordinator {
 public:
  // None without a credential store, with a server URL that does not parse, or when the private
  // publish coordinator of task submissions cannot be built (no usable lock directory). The
  // allow-list is `navigation` when given, else a new one of the coordinator's own; `random`
  // draws the confirmation nonces (the system source when absent).
  static std::shared_ptr<TaskCoordinator> New(const Config& config,
                                              std::shared_ptr<TaskNavigationAuthority> navigation = nullptr,
                                              std::shared_ptr<crypto::RandomSource> random = nullptr);

  // artifact_list_task_inbox, artifact_get_task_context, artifact_ack_task_context (reads.cc).
  ListTaskInboxOutput ListInbox(const base::Context& ctx, const ListTaskInboxInput& in);
  GetTaskContextOutput GetContext(const base::Context& ctx, const GetTaskContextInput& in);
  AckTaskContextOutput AckContext(const base::Context& ctx, const AckTaskContextInput& in);
  // artifact_add_task_comment and artifact_resolve_task (reads.cc).
  AddTaskCommentOutput AddComment(const base::Context& ctx, const AddTaskCommentInput& in);
  ResolveTaskOutput ResolveTask(const base::Context& ctx, const ResolveTaskInput& in);
  // artifact_prepare_task_app (app_tool.cc). Takes the coordinator's mutex only to copy the
  // trusted context.
  PrepareTaskAppOutput PrepareTaskApp(const base::Context& ctx, const PrepareTaskAppInput& in);

  // The confirmed mutations (create.cc, status.cc, decision.cc).
  PrepareCreateTaskOutput PrepareCreateTask(const base::Context& ctx, const PrepareCreateTaskInput& in);
  CommitCreateTaskOutput CommitCreateTask(const base::Context& ctx, const CommitTaskOperationInput& in);
  PrepareTaskStatusOutput PrepareTaskStatus(const base::Context& ctx, const PrepareTaskStatusInput& in);
  CommitTaskStatusOutput CommitTaskStatus(const base::Context& ctx, const CommitTaskOperationInput& in);
  PrepareDecideTaskOutputOutput PrepareDecideTaskOutput(const base::Context& ctx,
                                                        const PrepareDecideTaskOutputInput& in);
  CommitDecideTaskOutputOutput CommitDecideTaskOutput(const base::Context& ctx, const CommitTaskOperationInput& in);

  // Replaces the trusted task app context with what a successful context read of `page` by
  // `installation` established, withdrawing the publish authority's grant first.
  void RememberTrustedTaskAppContext(const task::TaskContextPage& page,
                                     const credentialstore::Installation& installation);
  std::optional<TrustedTaskAppContext> AppContext() const;

  // The three submission tools run on the coordinator's submission half.
  submit::SubmitCoordinator& Submit() { return *submit_; }
  // The three task update tools run on the coordinator's update half.
  updates::UpdateCoordinator& Updates() { return *updates_; }

  struct Options {
    std::string server_url;  // normalised
    apiclient::HTTPClient http;
    std::shared_ptr<credentialstore::Store> credentials;
    OptionalHost host;
    // The private publish coordinator of task output submission.
    std::shared_ptr<publish::PublishCoordinator> submit_publish;
    std::shared_ptr<TaskNavigationAuthority> navigation;
    std::shared_ptr<crypto::RandomSource> random;
    // The task app snapshots' directory ("app-tasks" beside the managed publish root), empty when
    // there is no managed publish root; and the server's one publish authority.
    std::string app_tasks_root;
    std::shared_ptr<TaskAppPublishAuthority> app_authority;
    // The app directory (the parent of the managed publish root), empty without one.
    std::string app_directory;
    const base::Clock* clock = nullptr;  // the system clock when null
#if defined(MORVANE_TEST_HOOKS)
    // Tests only: where a task app preparation may be stopped as a crash would stop it.
    SnapshotCheckpoint app_checkpoint;
    // Tests only: the same for an update source preparation.
    SnapshotCheckpoint update_source_checkpoint;
#endif
  };
  explicit TaskCoordinator(Options options);
  // What New builds the coordinator from; none where New returns none.
  static std::optional<Options> OptionsFor(const Config& config,
                                           std::shared_ptr<TaskNavigationAuthority> navigation = nullptr,
                                           std::shared_ptr<crypto::RandomSource> random = nullptr);

 private:
  // A client for the stored installation, or the credential check's status word.
  using Authenticated = AuthenticatedInstallation;
  Authenticated AuthenticatedClient(const base::Context& ctx) const;
  base::Result<std::string> NewHash(std::string_view operation, const TaskInstallationBinding& binding,
                                    const jsonio::Value& input, const std::optional<jsonio::Value>& observed);

  template <class Request, class Observed, class Result>
  using Prepared = PreparedTaskMutation<Request, Observed, Result>;
  struct DecisionObserved {
    task::TaskResource task;
    task::TaskOutputResource output;
  };
  // A creation reads nothing; it keeps the agent's request as given, which a record of the
  // creation sent holds (sent_creations.h).
  using PreparedCreate = Prepared<task::TaskCreateInput, PrepareCreateTaskInput, CommitCreateTaskOutput>;
  using PreparedStatus = Prepared<task::TaskStatusChangeInput, task::TaskResource, CommitTaskStatusOutput>;
  using PreparedDecision = Prepared<task::TaskOutputDecisionInput, DecisionObserved, CommitDecideTaskOutputOutput>;

  // The checks every commit starts with (under mu_): the prepared slot and its hash, the bound
  // key, the stored installation. Answers the status word to stop with (the slot emptied where
  // the rules say so), or the cached result, or nothing and the client to go on with.
  template <class P>
  struct CommitStart {
    std::optional<typename P::Output> answer;
    std::optional<apiclient::Client> client;
  };
  // `look` is where the person looks for a change that went out unanswered and is let go.
  template <class P>
  CommitStart<P> BeginCommit(const base::Context& ctx, std::optional<P>& slot, const CommitTaskOperationInput& in,
                             std::string_view prepare_word, std::string_view look);
  // The answer of a commit whose service call failed; `resend` when the request had gone out
  // unanswered before. A definite refusal of a request sent once drops the slot; a request sent
  // again stays open while the failure may pass and rounds are left, and is let go otherwise.
  template <class P>
  typename P::Output FailedMutation(const base::Error& error, std::optional<P>& slot, bool resend,
                                    std::string_view commit_word, std::string_view prepare_word, std::string_view look);
  // Empties the slot; a change in it that went out unanswered is remembered as left unknown (a
  // creation's record marked ended) (under mu_).
  template <class P>
  void LetGo(std::optional<P>& slot, std::string_view look);
  // Where to look for the change of a confirmation left unknown, or none (under mu_).
  std::optional<std::string> LeftUnknownLook(std::string_view confirmation_hash) const;
  // For a hash the slot does not hold: the creation an earlier process sent under the commit's hash
  // and key becomes the prepared one, to be sent again under that key. A record of a creation let
  // go, or that lapsed, or of any creation once this process prepared one of its own (only the
  // newest prepared creation commits), answers that the task may exist (under mu_).
  std::optional<CommitCreateTaskOutput> TakeUpSentCreation(const CommitTaskOperationInput& in);
  const base::Clock& Clock() const;

  const Options options_;
  std::unique_ptr<submit::SubmitCoordinator> submit_;
  std::unique_ptr<updates::UpdateCoordinator> updates_;

  mutable std::mutex mu_;
  std::optional<PreparedCreate> create_;
  std::optional<PreparedStatus> status_;
  std::optional<PreparedDecision> decision_;
  std::optional<TrustedTaskAppContext> app_context_;
  // Guarded by mu_. The confirmations whose change went out unanswered and was let go, with where
  // to look for it; the newest kMaxLeftUnknown.
  struct LeftUnknown {
    std::string hash;
    std::string look;
  };
  static constexpr std::size_t kMaxLeftUnknown = 32;
  std::deque<LeftUnknown> left_unknown_;
  // Guarded by mu_: a creation was prepared in this process.
  bool create_prepared_ = false;

  // The comment keys whose request went out unanswered, with the commits that found its outcome
  // still unknown since; the newest kMaxLeftUnknown. A comment takes no coordinator lock.
  struct UnansweredComment {
    std::string key;
    int rounds = 0;
  };
  std::mutex comments_mu_;
  std::deque<UnansweredComment> unanswered_comments_;  // guarded by comments_mu_
};

}  // namespace mcpserver
