// The words a publish failure is answered with, and whether a failed service call has a definite
// or an uncertain outcome: a definite refusal lets the operation be abandoned (its lease
// released, its journal removed), an uncertain one keeps the journal so that the same request is
// replayed under the same idempotency key. Pure functions; the answer shapes they fill are here
// too, so every step of the family answers the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "content/content.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/publish/records.h"

namespace mcpserver::publish {

// The pair ("server_unavailable", "retry_publish") and its form for an operation whose journal
// stays for replay.
inline constexpr Words kServerUnavailable{"server_unavailable", "retry_publish"};
inline constexpr Words kServerUnavailableRecovery{"server_unavailable", "retry_recovery"};
// The same two for a request this process had no descriptor (or memory) left to make: the
// shared word of a passing failure, "retryable", since nothing says the service is unavailable.
inline constexpr Words kExhausted{"retryable", "retry_publish"};
inline constexpr Words kExhaustedRecovery{"retryable", "retry_recovery"};
// The files are no longer what the person confirmed: they prepare and confirm again.
inline constexpr Words kManifestChanged{"manifest_changed", "prepare_publish"};

// The service's error code decides (never the HTTP status), except that a definite refusal with
// a code of no row of the table is answered "publish_rejected" / "prepare_publish": the same
// request would be refused again, so retrying it would never end. A request this process ran out
// of descriptors for is kExhausted; anything else that is not a service answer is
// "server_unavailable" / "retry_publish".
Words PublishFailure(const base::Error& error);
// As PublishFailure, for the change-set request: there "quota_exceeded" is the service's rate
// limit, "publish_rate_limited" / "retry_publish_after_wait".
Words CommitPublishFailure(const base::Error& error);
// The same words with "retry_publish" of a server failure (or of running out of descriptors)
// turned into "retry_recovery", for steps whose journal stays.
Words WithRecoveryHint(Words words);

// A service answer below 500 other than 408 and 429: the request was certainly not applied.
bool DefinitePublishFailure(const base::Error& error);
// A failed exchange, a cancelled or expired call, or a service answer of 500 or above, 408 or
// 429. An answer the client refused as invalid is neither definite nor uncertain.
bool UncertainPublishError(const base::Error& error);

// Answers in the commit schema: a lock that is held, or cannot be had; a control directory that
// already exists, or cannot be made.
CommitPublishOutput PublishLockFailure(const base::Error& error);
CommitPublishOutput PublishControlFailure(const base::Error& error, const std::string& root);
// The prepare's refusal of a folder that another account owns, or whose control directory or state
// another account holds (localsync::CheckOwnFolder), or beside which a pending operation's control
// directory stands under a completed name (localsync::CheckDisplacedControl), with its cause; an
// empty answer (no status) otherwise.
PreparePublishOutput RefuseForeignNames(const std::string& root);
// A scan over the size limits, or a workspace that cannot be scanned.
PreparePublishOutput ScanFailure(const base::Error& error);

// The bare prepare answer (of either prepare tool): only status and next action, counts 0,
// every list [], target "unbound".
template <class Output = PreparePublishOutput>
Output EmptyPrepare(Words words) {
  Output out;
  out.status = std::string(words.status);
  out.failure_code = std::string(words.failure_code);
  out.next_action = std::string(words.next_action);
  out.paths.emplace();
  out.ignored.emplace();
  out.deletions.emplace();
  return out;
}
// A commit answer carrying only status (with its failure code) and next action.
CommitPublishOutput CommitFailure(Words words);
// Marks a step whose result no answer depends on: a lease release (GiveBackLease; a lease not
// given back expires on the service) or a clean-up the next call finds undone.
inline void IgnoreOutcome(const base::Status&) {}

}  // namespace mcpserver::publish
