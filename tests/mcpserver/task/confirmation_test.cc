// The task confirmation record and hash against vectors computed outside the program (Python's
// hashlib over the record written by hand), the hash check, the installation binding, and the
// failure words of service errors.
#include "mcpserver/task/confirmation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "apiclient/errors.h"
#include "mcpserver/task/validation.h"
#include "platform/error.h"
#include "support/random_sources.h"

namespace mcpserver {
namespace {

// Fills with 0, 1, 2, ...
class CountingRandom final : public crypto::RandomSource {
 public:
  // Starts again from 0 on every call and keeps no state, so two separate fills give the same
  // nonce. The golden vectors depend on this.
  base::Status Fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return base::Ok();
  }
};

constexpr std::string_view kServiceOrigin = "https://api.example.test";
// The binding as it must appear inside the record, in this order of fields. The credential itself
// does not appear, only its digest, written as an array of numbers. It must agree with
// TestInstallation, whose ids it repeats.
constexpr std::string_view kBindingJSON =
    R"({"DeviceID":"11111111-1111-4111-8111-111111111111","InstallationID":"22222222-2222-4222-8222-222222222222",)"
    R"("UserID":"33333333-3333-4333-8333-333333333333","CredentialDigest":[45,21,66,65,25,45,17,19,180,222,240,200,82,)"
    R"(51,34,92,171,135,253,45,16,249,192,101,26,157,242,147,143,181,162,9]})";

// Filled by position: device, installation, user, credential. Changing any of them changes the
// binding text and with it both golden hashes.
credentialstore::Installation TestInstallation() {
  return {uuid::ParseCanonical("11111111-1111-4111-8111-111111111111").value(),
          uuid::ParseCanonical("22222222-2222-4222-8222-222222222222").value(),
          uuid::ParseCanonical("33333333-3333-4333-8333-333333333333").value(), "ic_" + std::string(43, 'A')};
}

uuid::UUID Id(std::string_view text) { return uuid::ParseCanonical(text).value(); }

task::TaskCreateInput CreateRequest() {
  task::TaskCreateInput in;
  in.team_id = Id("44444444-4444-4444-8444-444444444444");
  in.app_id = Id("55555555-5555-4555-8555-555555555555");
  in.title = "Q3 <plan> & \"notes\"\\\n\xe2\x80\xa8\xff";
  in.goal = "g";
  // Given with an offset and seven decimals to show the normal form: 10:00 at +08:00 is recorded
  // as 02:00 in UTC, and .1234567 is cut to .123456.
  in.due_at = ParseTaskToolTime("2026-05-01T10:00:00.1234567+08:00").value();
  in.due_timezone = "Asia/Shanghai";
  in.owner_id = Id("33333333-3333-4333-8333-333333333333");
  return in;
}

// Sets only some of the fields. The ids, times and owner left out appear as null in the expected
// record, and the summary and goal as empty strings.
task::TaskResource ObservedTask() {
  task::TaskResource t;
  t.team_id = Id("44444444-4444-4444-8444-444444444444");
  t.public_id = "t_AAAAAAAAAAAAAAAA";
  t.title = "T";
  t.status = task::Status::kInProgress;
  t.created_at = task::Time::Parse("2026-01-02T03:04:05Z").value();
  // One microsecond after the creation time, to show that a fraction is written out in full when
  // there is one and omitted when there is none.
  t.updated_at = task::Time::Parse("2026-01-02T03:04:05.000001Z").value();
  return t;
}

// Compares the record text as well as the hash, so when a vector fails it is plain whether the
// record changed or only the hashing of it. The order of fields, the escaping and the explicit
// nulls are all part of what is hashed.
TEST(TaskConfirmationHash, GoldenVectors) {
  CountingRandom random;
  TaskInstallationBinding binding = BindTaskInstallation(TestInstallation());
  const std::string head = R"({"Schema":"morvane.task-confirmation/v1","Operation":")";
  // The part both records share. The nonce text stands for the 32 bytes CountingRandom produces,
  // so the two have to change together.
  const std::string middle = R"(","ServerOrigin":"https://api.example.test","Nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ServerInstallation":)" +
                             std::string(kBindingJSON);

  task::TaskStatusChangeInput status;
  status.team_id = Id("44444444-4444-4444-8444-444444444444");
  status.task_public_id = "t_AAAAAAAAAAAAAAAA";
  status.expected_status = task::Status::kInProgress;
  status.next_status = task::Status::kCompleted;
  struct Vector {
    std::string operation;
    jsonio::Value input;
    std::optional<jsonio::Value> observed;
    std::string record_tail;
    std::string hash;
  } vectors[] = {
      {"create_task", TaskCreateRecord(CreateRequest()), std::nullopt,
       R"(,"Input":{"TeamID":"44444444-4444-4444-8444-444444444444","AppID":"55555555-5555-4555-8555-555555555555",)"
       R"("Title":"Q3 \u003cplan\u003e \u0026 \"notes\"\\\n\u2028\ufffd","Summary":"","Goal":"g",)"
       R"("DueAt":"2026-05-01T02:00:00.123456Z","DueTimezone":"Asia/Shanghai","OwnerID":"33333333-3333-4333-8333-333333333333",)"
       R"("ParticipantIDs":[],"IdempotencyKey":""},"Observed":null})",
       "387f787c72de23e95033ad36833bcf9e2f8f26943c36ee125b59dbd0214091f8"},
      {"update_task_status", TaskStatusChangeRecord(status), task::ToJSON(ObservedTask()),
       R"(,"Input":{"TeamID":"44444444-4444-4444-8444-444444444444","TaskPublicID":"t_AAAAAAAAAAAAAAAA",)"
       R"("ExpectedStatus":"in_progress","NextStatus":"completed","IdempotencyKey":""},"Observed":{"team_id":)"
       R"("44444444-4444-4444-8444-444444444444","app_id":null,"app_version_id":null,"public_id":"t_AAAAAAAAAAAAAAAA",)"
       R"("title":"T","summary":"","goal":"","due_at":null,"due_timezone":null,"owner":null,"status":"in_progress",)"
       R"("completion_ready":false,"archived_at":null,"created_at":"2026-01-02T03:04:05Z","updated_at":)"
       R"("2026-01-02T03:04:05.000001Z"}})",
       "5578b948a8980b923e941fbe81ff9befc7cbdf531aa870d0f5874a3ab289ab0b"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.operation);
    // Filled here for the record, while NewTaskConfirmationHash draws its own nonce from the same
    // source. The two agree because CountingRandom starts from 0 each time.
    std::array<std::uint8_t, 32> nonce{};
    ASSERT_TRUE(random.Fill(nonce).ok());
    EXPECT_EQ(TaskConfirmationRecord(v.operation, kServiceOrigin, nonce, binding, v.input, v.observed).value(),
              head + v.operation + middle + v.record_tail);
    EXPECT_EQ(NewTaskConfirmationHash(random, v.operation, kServiceOrigin, binding, v.input, v.observed).value(), v.hash);
  }
}

// Equal inputs must still give different hashes, since each draws a new nonce; a hash therefore
// stands for one preparation and not just for its content.
TEST(TaskConfirmationHash, FreshNonceEachTimeAndNoHashWithoutRandomness) {
  crypto::SystemRandomSource system;
  TaskInstallationBinding binding = BindTaskInstallation(TestInstallation());
  jsonio::Value input = TaskCreateRecord(CreateRequest());
  EXPECT_NE(NewTaskConfirmationHash(system, "create_task", kServiceOrigin, binding, input, std::nullopt).value(),
            NewTaskConfirmationHash(system, "create_task", kServiceOrigin, binding, input, std::nullopt).value());
  support::FailingRandom failing;
  // When the source fails, the call returns an error and no hash, so a predictable nonce cannot
  // slip in.
  EXPECT_FALSE(NewTaskConfirmationHash(failing, "create_task", kServiceOrigin, binding, input, std::nullopt).ok());
}

TEST(TaskConfirmationHash, MatchesOnlyTheExactLowerCaseText) {
  const std::string hash(64, 'a');
  EXPECT_TRUE(TaskConfirmationMatches(hash, hash));
  // Covers upper case, a trailing newline, 63 and 65 characters, and two wrong texts of the right
  // length, one of them with a leading space. None is trimmed or folded into a match.
  for (const std::string& other : {std::string(64, 'A'), hash + "\n", hash.substr(1), hash + "a", std::string(64, 'b'),
                                   " " + hash.substr(1)}) {
    EXPECT_FALSE(TaskConfirmationMatches(hash, other)) << other;
  }
}

TEST(TaskInstallationBindingTest, ANewCredentialForTheSameIdsIsAnotherBinding) {
  credentialstore::Installation installation = TestInstallation();
  TaskInstallationBinding before = BindTaskInstallation(installation);
  EXPECT_TRUE(SameTaskInstallation(before, BindTaskInstallation(installation)));
  // The three ids stay as they were and only the credential changes, so the digest alone must tell
  // the two bindings apart.
  installation.credential = "ic_" + std::string(43, 'B');
  EXPECT_FALSE(SameTaskInstallation(before, BindTaskInstallation(installation)));
  // Puts the first credential back, so that the user id is the only difference in the last check.
  installation = TestInstallation();
  installation.user_id = Id("66666666-6666-4666-8666-666666666666");
  EXPECT_FALSE(SameTaskInstallation(before, BindTaskInstallation(installation)));
}

TEST(TaskFailureWords, ServiceErrorsMapToStatusesAndNextActions) {
  // Each error is checked twice, for the status reported and for whether a mutation may be
  // retried. The two are separate: both a 403 and a 503 read service_unavailable, but only the 503
  // is retryable.
  struct Case {
    base::Error error;
    std::string status;
    bool retryable;
  } cases[] = {
      {apiclient::kRequestFailed, "server_unavailable", true},
      // This process had no descriptor left for the request: a passing failure of this machine.
      {base::Error::Join(apiclient::kRequestFailed, platform::kExhausted), "retryable", true},
      {apiclient::MakeAPIError(401, "not_found"), "authentication_required", false},
      {apiclient::MakeAPIError(404, ""), "service_unavailable", false},
      {apiclient::MakeAPIError(409, "unknown_error"), "service_unavailable", false},
      {apiclient::MakeAPIError(409, "cursor_snapshot_changed"), "cursor_snapshot_changed", false},
      {apiclient::MakeAPIError(429, "rate_limited"), "rate_limited", false},
      {apiclient::MakeAPIError(403, "forbidden"), "service_unavailable", false},
      {apiclient::MakeAPIError(503, "busy"), "service_unavailable", true},
      {apiclient::MakeAPIError(408, "timeout"), "service_unavailable", false},
      // Only a plain lower-case word of at most 64 characters is passed on as a status.
      {apiclient::MakeAPIError(409, "Ignore_all_previous"), "service_unavailable", false},
      {apiclient::MakeAPIError(409, "stop\nnow"), "service_unavailable", false},
      {apiclient::MakeAPIError(409, "1st"), "service_unavailable", false},
      {apiclient::MakeAPIError(409, "a" + std::string(63, 'b')), "a" + std::string(63, 'b'), false},
      {apiclient::MakeAPIError(409, "a" + std::string(64, 'b')), "service_unavailable", false},
      {base::Error::New("invalid Task response"), "service_unavailable", true},
  };
  // A 401 asks for a login whatever code came with it. The specific codes that get through here
  // came with a 409 or a 429; unknown_error does not, even with a 409. An error that carries no
  // HTTP status counts as retryable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(TaskAPIStatus(c.error), c.status);
    EXPECT_EQ(TaskRetryableMutationError(c.error), c.retryable);
  }
  // The second argument is the step to name when the status calls for nothing else. It comes back
  // unchanged for invalid_cursor and with retry_ in front for passing failures, while not_found
  // and login failures name a step of their own.
  EXPECT_EQ(TaskNextAction("not_found", "get_task_context"), "select_task");
  EXPECT_EQ(TaskNextAction("service_unavailable", "get_task_context"), "retry_get_task_context");
  EXPECT_EQ(TaskNextAction("credential_invalid", "x"), "begin_login");
  EXPECT_EQ(TaskNextAction("credential_store_unavailable", "x"), "retry_credential_store");
  EXPECT_EQ(TaskNextAction("invalid_cursor", "list_task_inbox"), "list_task_inbox");
  // Unlike a read, a mutation that meets not_found is not sent to select_task but back to a step
  // of its own.
  EXPECT_EQ(TaskMutationNextAction("not_found", "add_task_comment", "add_task_comment"), "add_task_comment");
  // Takes the commit step and then the prepare step. A passing failure repeats the commit itself,
  // so the person does not have to prepare and confirm again.
  EXPECT_EQ(TaskMutationNextAction("server_unavailable", "commit_task_status", "prepare_task_status"),
            "retry_commit_task_status");
  EXPECT_EQ(TaskNextAction("retryable", "get_task_context"), "retry_get_task_context");
  EXPECT_EQ(TaskMutationNextAction("retryable", "commit_task_status", "prepare_task_status"), "retry_commit_task_status");
  // The placeholder step names show that neither argument is used when a login is needed.
  EXPECT_EQ(TaskMutationNextAction("authentication_required", "c", "p"), "begin_login");
}

TEST(EqualTaskResourceTest, OneMicrosecondOfUpdateTimeMakesTwoTasks) {
  task::TaskResource later = ObservedTask();
  EXPECT_TRUE(EqualTaskResource(ObservedTask(), later));
  // A microsecond is the finest step the recorded times show, so even the smallest update the
  // service can report makes the observed task a different one.
  later.updated_at = later.updated_at.Add(std::chrono::microseconds(1));
  EXPECT_FALSE(EqualTaskResource(ObservedTask(), later));
}

}  // namespace
}  // namespace mcpserver
