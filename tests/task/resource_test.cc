// Tasks and task outputs: each fault of an answer gives the text its decoder names, and the JSON
// forms keep the wire's keys and order.
#include "task/resource.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jsonio/write.h"
#include "support/status.h"
#include "task/record_json.h"
#include "task_fixtures.h"

namespace task {
namespace {

using namespace task::testing;

// Feeds edited copies of valid task and output objects to the two decoders and compares the
// outcome with the exact error text, or with ok when decoding must succeed. Fault rows carry a
// closure that builds the JSON value when the table loop calls it, so no row sees the edits of
// another. Rows with two faults show that values are decoded before vocabulary words are judged.
// The round-trip tests also write the decoded value with ToJSON and compare compact text, which
// pins the key order.
struct Fault {
  std::string name;
  std::function<jsonio::Value()> make;
  std::string want;
};

const std::string kResource = "invalid Task resource";
// Stands for faults of shape: a missing key, an extra key, or a value that is no object. The
// nested owner object gives the same text.
const std::string kObject = "invalid Task API object";

TEST(DecodeTaskAPIResource, FaultTable) {
  // Captures by value because the closure runs later, in the loop, when the parameters are gone.
  // The second argument is JSON text, so 7 sets a number and a string needs quotes of its own.
  auto set = [](std::string key, std::string json) { return [=] { return With(ValidTask(), key, json); }; };
  // Nullable keys must still be present: a null owner passes in the valid row, while leaving owner
  // out is a shape fault. Some single edits break a pair of values: status completed fails because
  // ValidTask has completion_ready false, and updated_at 09:59:59.999999 fails because created_at
  // stays at 10:00:00.
  const Fault faults[] = {
      {"valid", [] { return ValidTask(); }, "ok"},
      {"keys in another order", [] { return Reversed(ValidTask()); }, "ok"},
      {"missing key", [] { return Without(ValidTask(), "archived_at"); }, kObject},
      {"missing nullable key", [] { return Without(ValidTask(), "owner"); }, kObject},
      {"extra key", set("team_name", R"("x")"), kObject},
      {"not an object", [] { return Parse("null"); }, kObject},
      {"title not a text", set("title", "7"), "invalid Task API string"},
      {"title null", set("title", "null"), "invalid Task API string"},
      {"completion_ready as text", set("completion_ready", R"("false")"), "invalid Task API value"},
      {"team id upper case", set("team_id", R"("11111111-2222-4333-8444-55555555555A")"), "invalid Task API UUID"},
      {"team id nil", set("team_id", R"("00000000-0000-0000-0000-000000000000")"), "invalid Task API UUID"},
      {"created_at with offset", set("created_at", R"("2026-03-01T10:00:00+00:00")"), "invalid Task API time"},
      {"updated_at .50", set("updated_at", R"("2026-03-01T10:00:00.50Z")"), "invalid Task API time"},
      {"zero created_at", set("created_at", R"("0001-01-01T00:00:00Z")"), "invalid Task API time"},
      {"owner with extra key", set("owner", R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"x","e":1})"), kObject},
      {"owner nil user", set("owner", R"({"user_id":"00000000-0000-0000-0000-000000000000","display_name":"x"})"), "invalid Task API UUID"},
      {"owner empty name", set("owner", R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":""})"), kResource},
      {"bad id prefix", set("public_id", R"("a_AAAAAAAAAAAAAAAA")"), kResource},
      {"id too short", set("public_id", R"("t_AAAA")"), kResource},
      {"status outside the vocabulary", set("status", R"("archived")"), kResource},
      {"status in upper case", set("status", R"("IN_PROGRESS")"), kResource},
      // A word outside the vocabulary breaks the task only once every value has decoded.
      {"status outside the vocabulary and a later value broken",
       [] { return With(With(ValidTask(), "status", R"("archived")"), "updated_at", R"("2026-03-01T10:00:00+00:00")"); },
       "invalid Task API time"},
      {"completed but not ready", set("status", R"("completed")"), kResource},
      {"app id without version", set("app_id", R"("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")"), kResource},
      {"empty title", set("title", R"("")"), kResource},
      {"title of 513 bytes", set("title", "\"" + std::string(513, 'x') + "\""), kResource},
      {"title with NUL", set("title", R"("a\u0000b")"), kResource},
      {"updated a microsecond before created", set("updated_at", R"("2026-03-01T09:59:59.999999Z")"), kResource},
      {"due_at without zone", set("due_at", R"("2026-04-01T00:00:00Z")"), kResource},
      {"zone without due_at", set("due_timezone", R"("UTC")"), kResource},
  };
  for (const auto& f : faults) EXPECT_EQ(ErrorOf(DecodeTaskAPIResource(f.make())), f.want) << f.name;
}

TEST(DecodeTaskAPIResource, DueTimeZones) {
  struct Case {
    std::string zone;
    std::string want;
  };
  // Matching is exact: UTC passes while utc and Etc/UTC do not, and the alias Asia/Calcutta is
  // refused.
  const Case cases[] = {{"Asia/Shanghai", "ok"},      {"UTC", "ok"},           {"Asia/Calcutta", kResource},
                        {"utc", kResource},           {"Etc/UTC", kResource},  {"Local", kResource}};
  for (const auto& c : cases) {
    // A zone without a due time is refused by itself, so due_at is set too, leaving the zone name
    // as the thing under test.
    jsonio::Value t = With(ValidTask(), "due_at", R"("2026-04-01T00:00:00Z")");
    t = With(t, "due_timezone", jsonio::Value::String(c.zone));
    EXPECT_EQ(ErrorOf(DecodeTaskAPIResource(t)), c.want) << c.zone;
  }
}

TEST(DecodeTaskAPIResource, ReadsEveryFieldAndWritesTheWireFormBack) {
  // With replaces an existing key in place, so wire keeps the key order of ValidTask through these
  // edits. The text comparisons below depend on that.
  jsonio::Value wire = With(ValidTask(), "owner", Owner());
  wire = With(wire, "app_id", R"("aaaaaaaa-0000-4000-8000-000000000001")");
  // An app id without its version is refused, so the two go in together.
  wire = With(wire, "app_version_id", R"("aaaaaaaa-0000-4000-8000-000000000002")");
  // The fraction carries no trailing zero, since a time ending in .50Z is refused. A quarter of a
  // second reads as 250,000,000 nanoseconds below.
  wire = With(wire, "due_at", R"("2026-04-01T08:30:00.25Z")");
  wire = With(wire, "due_timezone", R"("Asia/Shanghai")");
  wire = With(wire, "status", R"("completed")");
  // Status completed is refused while this flag is false. Decoding starts after both edits, so
  // their order does not matter.
  wire = With(wire, "completion_ready", "true");
  wire = With(wire, "title", R"("<b>报告</b> & more")");
  auto task = DecodeTaskAPIResource(wire);
  ASSERT_OK(task);
  EXPECT_EQ(task->status, Status::kCompleted);
  EXPECT_EQ(task->owner->display_name, "Li Wei");
  EXPECT_EQ(task->due_at->nanoseconds(), 250'000'000);
  EXPECT_EQ(Compact(ToJSON(*task)), Compact(wire));

  // Keys received in another order are written in wire order.
  auto reordered = DecodeTaskAPIResource(Reversed(wire));
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(Compact(ToJSON(*reordered)), Compact(wire));
  const jsonio::Value written = ToJSON(*task);
  std::size_t i = 0;
  // Walks the written members and the field table in step, first key against first field. The
  // table needs at least as many entries as the object has members.
  for (const auto& m : written.members()) EXPECT_EQ(m.key, TaskResourceFields()[i++].key);
}

const std::string kOutput = "invalid Task output resource";
// Given when the preview flag and the preview time disagree, or when that time is not in canonical
// form.
const std::string kPreview = "invalid Task output preview";

TEST(DecodeTaskAPIOutput, StatesAndFaults) {
  // The closure owns copies of the base and the edits, and applies the edits in list order to a
  // fresh copy at each call.
  auto on = [](jsonio::Value base, std::vector<std::pair<std::string, std::string>> edits) {
    return [=] {
      jsonio::Value v = base;
      for (const auto& [k, json] : edits) v = With(v, k, json);
      return v;
    };
  };
  auto decision = [](std::string_view d, std::string_view reason) { return Compact(Decision(d, reason)); };
  // The first has generation 0 with no revision or time. The second has generation 2, revision 7
  // and phase awaiting_decision, so a valid row that adds a decision must change the phase as
  // well.
  const jsonio::Value never = ValidOutput(), sent = SubmittedOutput();
  // The phase has to agree with the other values: stale or rejected goes with working, and
  // accepted with accepted. A decision must name the current generation and not precede the
  // submission: generation 1 fails against 2, and 08:59:59 fails against 09:00:00. A generation
  // written 0.0 is a value fault although it equals 0.
  const Fault faults[] = {
      {"never submitted", on(never, {}), "ok"},
      {"awaiting decision", on(sent, {}), "ok"},
      {"stale", on(sent, {{"submission_stale", "true"}, {"phase", R"("working")"}}), "ok"},
      {"accepted", on(sent, {{"current_decision", decision("accepted", "")}, {"phase", R"("accepted")"}}), "ok"},
      {"rejected", on(sent, {{"current_decision", decision("rejected", "fix it")}, {"phase", R"("working")"}}), "ok"},
      {"previewed", on(never, {{"owner_previewed", "true"}, {"owner_previewed_at", R"("2026-03-03T00:00:00Z")"}}), "ok"},
      {"deleted artifact", on(never, {{"artifact_deleted", "true"}}), "ok"},
      {"missing key", [] { return Without(ValidOutput(), "phase"); }, kObject},
      {"extra key", on(never, {{"task", "null"}}), kObject},
      {"generation as fraction", on(never, {{"submission_generation", "0.0"}}), "invalid Task API value"},
      {"generation as text", on(never, {{"submission_generation", R"("0")"}}), "invalid Task API value"},
      {"previewed without time", on(never, {{"owner_previewed", "true"}}), kPreview},
      {"preview time without flag", on(never, {{"owner_previewed_at", R"("2026-03-03T00:00:00Z")"}}), kPreview},
      {"preview time not canonical", on(never, {{"owner_previewed", "true"}, {"owner_previewed_at", R"("2026-03-03T00:00:00.0Z")"}}), kPreview},
      {"bad slug prefix", on(never, {{"artifact_slug", R"("t_BBBBBBBBBBBBBBBB")"}}), kOutput},
      {"phase outside the vocabulary", on(never, {{"phase", R"("done")"}}), kOutput},
      {"phase outside the vocabulary and the decision not an object", on(never, {{"phase", R"("done")"}, {"current_decision", "7"}}), kObject},
      {"empty title", on(never, {{"title", R"("")"}}), kOutput},
      {"generation 0 with submitted_at", on(never, {{"submitted_at", R"("2026-03-02T09:00:00Z")"}}), kOutput},
      {"generation 0 awaiting", on(never, {{"phase", R"("awaiting_decision")"}}), kOutput},
      {"negative generation", on(never, {{"submission_generation", "-1"}}), kOutput},
      {"submitted without revision", on(sent, {{"submitted_revision", "null"}}), kOutput},
      {"revision 0", on(sent, {{"submitted_revision", "0"}}), kOutput},
      {"stale with decision", on(sent, {{"submission_stale", "true"}, {"current_decision", decision("rejected", "no")}, {"phase", R"("working")"}}), kOutput},
      {"accepted but working", on(sent, {{"current_decision", decision("accepted", "")}, {"phase", R"("working")"}}), kOutput},
      {"rejected with blank reason", on(sent, {{"current_decision", decision("rejected", " \t")}, {"phase", R"("working")"}}), kOutput},
      {"decision outside the vocabulary", on(sent, {{"current_decision", decision("maybe", "")}, {"phase", R"("working")"}}), kOutput},
      {"decision for another generation", on(sent, {{"current_decision", R"({"generation":1,"revision":7,"decision":"accepted","reason":"","decided_at":"2026-03-02T09:00:01Z"})"}, {"phase", R"("accepted")"}}), kOutput},
      {"decided before submitted", on(sent, {{"current_decision", R"({"generation":2,"revision":7,"decision":"accepted","reason":"","decided_at":"2026-03-02T08:59:59Z"})"}, {"phase", R"("accepted")"}}), kOutput},
      {"decision with extra key", on(sent, {{"current_decision", R"({"generation":2,"revision":7,"decision":"accepted","reason":"","decided_at":"2026-03-02T09:00:01Z","x":1})"}, {"phase", R"("accepted")"}}), kObject},
  };
  for (const auto& f : faults) EXPECT_EQ(ErrorOf(DecodeTaskAPIOutput(f.make())), f.want) << f.name;
}

TEST(DecodeTaskAPIOutput, WritesTheWireFormBack) {
  // A rejection needs a reason that is not blank, and it goes with phase working, hence the second
  // edit.
  jsonio::Value wire = With(SubmittedOutput(), "current_decision", Decision("rejected", "needs a chart"));
  wire = With(wire, "phase", R"("working")");
  // Reversed turns round the top-level keys and leaves the inside of current_decision alone.
  // Matching wire below shows that ToJSON sets the outer order itself.
  auto output = DecodeTaskAPIOutput(Reversed(wire));
  ASSERT_OK(output);
  EXPECT_EQ(output->current_decision->decision, AcceptanceDecision::kRejected);
  EXPECT_EQ(Compact(ToJSON(*output)), Compact(wire));
}

}  // namespace
}  // namespace task
