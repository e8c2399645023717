// The value rules of the task tools' arguments, as tables of accepted and refused inputs.
#include "mcpserver/task/validation.h"

#include <gtest/gtest.h>

namespace mcpserver {
namespace {

// Stands in for team, app, user and participant alike; the rules look at the form of each id and
// do not ask that ids of different roles differ.
constexpr std::string_view kValidationTeam = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kValidationTask = "t_AAAAAAAAAAAAAAAA";

TEST(TaskToolRules, CanonicalUUIDs) {
  EXPECT_TRUE(ParseTaskToolUUID(kValidationTeam).ok());
  EXPECT_TRUE(ParseTaskToolUUID("00000000-0000-0000-8000-000000000001").ok());  // version 0, RFC 4122 variant
  // In order: the nil UUID, a variant digit of c, an uppercase digit, braces, missing hyphens and
  // a URN prefix. Accepting just one spelling means that equal ids are also equal strings.
  for (std::string_view refused : {"00000000-0000-0000-0000-000000000000", "00000000-0000-4000-c000-000000000001",
                                   "00000000-0000-4000-8000-00000000000A", "{00000000-0000-4000-8000-000000000001}",
                                   "00000000000040008000000000000001", "urn:uuid:00000000-0000-4000-8000-000000000001"}) {
    EXPECT_FALSE(ParseTaskToolUUID(refused).ok()) << refused;
  }
}

TEST(TaskToolRules, TimesKeysAndPublicIDs) {
  // The time is converted to UTC, 10:00 at +08:00 becoming 02:00, and cut to microseconds:
  // .1234567 becomes .123456, where rounding would give .123457.
  EXPECT_EQ(ParseTaskToolTime("2026-05-01T10:00:00.1234567+08:00")->Format(), "2026-05-01T02:00:00.123456Z");
  // Well formed, but it is the zero time, which is refused as a value.
  EXPECT_FALSE(ParseTaskToolTime("0001-01-01T00:00:00Z").ok());
  EXPECT_FALSE(ParseTaskToolTime("2026-05-01 10:00:00Z").ok());
  // 128 bytes is the longest key accepted. The refusals below are one byte more, the empty key, a
  // non-ASCII character and an embedded NUL.
  EXPECT_TRUE(ValidTaskToolIdempotencyKey(std::string(128, 'k')));
  EXPECT_FALSE(ValidTaskToolIdempotencyKey(std::string(129, 'k')));
  EXPECT_FALSE(ValidTaskToolIdempotencyKey(""));
  EXPECT_FALSE(ValidTaskToolIdempotencyKey("k\xc3\xa9"));
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "k" and be an acceptable key.
  EXPECT_FALSE(ValidTaskToolIdempotencyKey(std::string("k\0k", 3)));
  EXPECT_TRUE(ValidTaskToolPublicID("t_", kValidationTask));
  // A wrong prefix, one character too few, one too many, and the right length with a character
  // outside the permitted set.
  for (std::string_view refused : {"a_AAAAAAAAAAAAAAAA", "t_AAAAAAAAAAAAAAA", "t_AAAAAAAAAAAAAAAAA", "t_AAAAAAAAAAAAAAA+"}) {
    EXPECT_FALSE(ValidTaskToolPublicID("t_", refused)) << refused;
  }
}

// A minimal input that passes validation. Each case edits a fresh copy, so a refusal can be traced
// to that edit.
PrepareCreateTaskInput Create() {
  PrepareCreateTaskInput in;
  in.team_id = kValidationTeam;
  in.app_id = kValidationTeam;
  in.title = "Title";
  return in;
}

TEST(TaskToolValidators, CreateTask) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(PrepareCreateTaskInput&);
    const char* error;  // empty: accepted
  } cases[] = {
      {"plain", [](PrepareCreateTaskInput&) {}, ""},
      {"512-byte title", [](PrepareCreateTaskInput& in) { in.title = std::string(512, 'x'); }, ""},
      {"513-byte title", [](PrepareCreateTaskInput& in) { in.title = std::string(513, 'x'); }, "invalid Task create input"},
      {"171 three-byte characters",
       [](PrepareCreateTaskInput& in) {
         in.title.clear();
         // 171 characters of three bytes make 513 bytes, one over the limit, which shows that
         // titles are measured in bytes and not in characters.
         for (int i = 0; i < 171; ++i) in.title += "\xe5\xad\x97";
       },
       "invalid Task create input"},
      {"due without zone", [](PrepareCreateTaskInput& in) { in.due_at = "2026-05-01T10:00:00Z"; }, "invalid Task create input"},
      {"due with offset and zone",
       [](PrepareCreateTaskInput& in) {
         in.due_at = "2026-05-01T10:00:00+08:00";
         in.due_timezone = "Asia/Shanghai";
       },
       ""},
      {"zero due time",
       [](PrepareCreateTaskInput& in) {
         // The zone is valid here, so the refusal comes from the time itself. The message differs
         // from that of a due time without a zone, which is refused as create input.
         in.due_at = "0001-01-01T00:00:00Z";
         in.due_timezone = "UTC";
       },
       "invalid Task due input"},
      {"unknown zone",
       [](PrepareCreateTaskInput& in) {
         in.due_at = "2026-05-01T10:00:00Z";
         in.due_timezone = "Mars/Olympus";
       },
       "invalid Task due input"},
      {"repeated participant",
       [](PrepareCreateTaskInput& in) { in.participants = {std::string(kValidationTeam), std::string(kValidationTeam)}; },
       "duplicate Task participant"},
      {"201 participants", [](PrepareCreateTaskInput& in) { in.participants.assign(201, "x"); }, "invalid Task create input"},
      {"nil app", [](PrepareCreateTaskInput& in) { in.app_id = "00000000-0000-0000-0000-000000000000"; }, "invalid canonical UUID"},
  };
  for (const Case& c : cases) {
    PrepareCreateTaskInput in = Create();
    c.edit(in);
    base::Status status = ValidatePrepareCreateTaskInput(in);
    // Success is mapped to the empty string, so a single comparison covers both accepted and
    // refused rows.
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.error) << c.name;
  }
  // Exactly 200 distinct participants are accepted. The table's 201 entries are repeated and are
  // not UUIDs, yet the error is the general one, so the count is checked before the entries.
  PrepareCreateTaskInput many = Create();
  for (int i = 0; i < 200; ++i) {
    // 36 characters of UUID text and the terminating NUL: the fixed part has 24 and the padded
    // number 12.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
    many.participants.emplace_back(id);
  }
  EXPECT_TRUE(ValidatePrepareCreateTaskInput(many).ok());
}

TEST(TaskToolValidators, CanonicalCreateSortsParticipantsAndTakesTheOwner) {
  PrepareCreateTaskInput in = Create();
  // Given in descending order, so the ascending result below cannot come from merely copying the
  // list.
  in.participants = {"ffffffff-0000-4000-8000-000000000002", "00000000-0000-4000-8000-000000000003"};
  uuid::UUID owner = ParseTaskToolUUID("00000000-0000-4000-8000-000000000009").value();
  task::TaskCreateInput out = CanonicalCreateTaskInput(in, owner).value();
  ASSERT_EQ(out.participant_ids.size(), 2u);
  EXPECT_EQ(out.participant_ids[0].String(), "00000000-0000-4000-8000-000000000003");
  // The owner comes from the separate argument, since the tool input does not name one. The
  // idempotency key stays empty at this stage, and a nil owner is refused.
  EXPECT_EQ(out.owner_id, owner);
  EXPECT_TRUE(out.idempotency_key.empty());
  EXPECT_FALSE(CanonicalCreateTaskInput(in, uuid::UUID()).ok());
}

TEST(TaskToolValidators, ReadsStatusesDecisionsAndCommits) {
  EXPECT_TRUE(ValidateListTaskInboxInput({}).ok());
  EXPECT_TRUE(ValidateListTaskInboxInput({"", std::string(4000, 'p')}).ok());
  // The length argument keeps the trailing NUL in the string; without it this would be the valid
  // text "p".
  EXPECT_FALSE(ValidateListTaskInboxInput({"", std::string("p\0", 2)}).ok());
  // Zero is the lowest accepted number in this position, as the refusal of -1 shows.
  EXPECT_TRUE(ValidateAckTaskContextInput({std::string(kValidationTeam), std::string(kValidationTask), 0, "k"}).ok());
  EXPECT_FALSE(ValidateAckTaskContextInput({std::string(kValidationTeam), std::string(kValidationTask), -1, "k"}).ok());

  // Both statuses may be known and the pair still refused: a task cannot go straight from
  // not_started to completed, while reopening a completed one is allowed.
  auto transition = [](const char* from, const char* to) {
    return ValidatePrepareTaskStatusInput({std::string(kValidationTeam), std::string(kValidationTask), from, to}).ok();
  };
  EXPECT_TRUE(transition("completed", "in_progress"));
  EXPECT_TRUE(transition("pending_acceptance", "completed"));
  EXPECT_FALSE(transition("not_started", "completed"));
  EXPECT_FALSE(transition("in_progress", "pending_acceptance"));

  // A generation starts at 1, and a rejection needs a reason with something other than whitespace
  // in it. An acceptance may leave the reason empty.
  auto decide = [](std::int64_t generation, const char* decision, const char* reason) {
    return ValidatePrepareDecideTaskOutputInput(
               {std::string(kValidationTeam), std::string(kValidationTask), "a_AAAAAAAAAAAAAAAA", generation, decision, reason})
        .ok();
  };
  EXPECT_TRUE(decide(1, "accepted", ""));
  EXPECT_TRUE(decide(1, "rejected", "Needs work"));
  EXPECT_FALSE(decide(1, "rejected", " \t "));
  EXPECT_FALSE(decide(0, "accepted", ""));
  EXPECT_FALSE(decide(1, "maybe", ""));

  const std::string hash(64, 'a');
  EXPECT_TRUE(ValidateCommitTaskOperationInput({hash, "ck_" + hash, "", false}).ok());
  // Same length, but uppercase: the hash is accepted only in lowercase.
  EXPECT_FALSE(ValidateCommitTaskOperationInput({std::string(64, 'A'), "k", "", false}).ok());
  EXPECT_FALSE(ValidateCommitTaskOperationInput({hash, "", "", false}).ok());
}

TEST(TaskToolValidators, Comments) {
  // Returns the error message, or an empty string when the comment is accepted, so each case below
  // fits in one comparison.
  auto comment = [](std::string body, std::vector<TaskCommentMentionInput> mentions, std::string causation = "") {
    AddTaskCommentInput in{std::string(kValidationTeam), std::string(kValidationTask), std::move(body), std::move(mentions), "k",
                           std::move(causation)};
    base::Status status = ValidateAddTaskCommentInput(in);
    return status.ok() ? std::string() : status.error().message();
  };
  const std::string user(kValidationTeam);
  EXPECT_EQ(comment(std::string(16384, 'b'), {}), "");
  EXPECT_EQ(comment(std::string(16385, 'b'), {}), "invalid Task comment");
  // An agent given as a default JSON value is accepted, while the missing one a few lines down is
  // refused: the member must be present even when it names no agent.
  EXPECT_EQ(comment("b", {{user, jsonio::Value()}}), "");
  EXPECT_EQ(comment("b", {{user, jsonio::Value::String("codex")}}), "");
  EXPECT_EQ(comment("b", {{user, jsonio::Value::String("Codex")}}), "invalid Task mention agent");
  EXPECT_EQ(comment("b", {{user, jsonio::Value::Int(1)}}), "invalid Task mention agent");
  EXPECT_EQ(comment("b", {{user, std::nullopt}}), "invalid Task mention");
  // 21 mentions are too many. The error is the comment's own rather than a mention's, because the
  // count is at fault.
  EXPECT_EQ(comment("b", std::vector<TaskCommentMentionInput>(21, {user, jsonio::Value()})), "invalid Task comment");
  // The causation is optional, but when given it must be a comment id with the "tc_" prefix; a
  // task id is refused.
  EXPECT_EQ(comment("b", {}, "tc_AAAAAAAAAAAAAAAA"), "");
  EXPECT_EQ(comment("b", {}, "t_AAAAAAAAAAAAAAAA"), "invalid Task comment");

  // One user mentioned twice, once with an agent and once without, makes two separate mentions,
  // and both are kept in the order given.
  AddTaskCommentInput in{std::string(kValidationTeam), std::string(kValidationTask), "b",
                         {{user, jsonio::Value::String("codex")}, {user, jsonio::Value()}}, "k", ""};
  task::TaskCommentInput request = CanonicalTaskCommentInput(in).value();
  ASSERT_EQ(request.mentions.size(), 2u);
  EXPECT_EQ(request.mentions[0].agent_type, task::AgentType::kCodex);
  EXPECT_FALSE(request.mentions[1].agent_type.has_value());
}

}  // namespace
}  // namespace mcpserver
