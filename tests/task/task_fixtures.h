// Valid Task API answer values for the task tests, and small edits of them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "jsonio/read.h"
#include "jsonio/value.h"
#include "jsonio/write.h"
#include "uuid/uuid.h"

namespace task::testing {

// Builds valid JSON objects for the decoder tests and derives broken or varied ones from them. The
// base builders return a new value at each call, and the editing helpers return a changed copy, so
// edits can be chained without touching the original. Parse turns JSON text into values, while
// Compact and ErrorOf reduce values and results to strings that a test can compare.
inline constexpr std::string_view kTeam = "11111111-2222-4333-8444-555555555555";
// The same id is spelled out in the JSON of ValidTask, as kTeam is there and kSlug is in
// ValidOutput, so they must change together.
inline constexpr std::string_view kTaskID = "t_AAAAAAAAAAAAAAAA";
inline constexpr std::string_view kSlug = "a_BBBBBBBBBBBBBBBB";

// Dereferences the parse result unchecked, so the text must be a canonical UUID.
inline uuid::UUID U(std::string_view text) { return *uuid::ParseCanonical(text); }
inline const uuid::UUID kTeamID = U(kTeam);

// "ok", or the error's fixed text.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

inline jsonio::Value Parse(std::string_view text) {
  jsonio::ReadOptions options;
  options.max_bytes = 1 << 24;
  auto v = jsonio::Parse(text, options);
  // Throws instead of returning the error, so a mistyped fixture cannot pass for a fault found by
  // the decoder under test.
  if (!v.ok()) throw std::runtime_error("bad fixture: " + std::string(text));
  return *v;
}

inline std::string Compact(const jsonio::Value& v) { return jsonio::Write(v, jsonio::Escaping::kNoHtml); }

// The object with `key` set to `value` (replaced in place, or appended).
inline jsonio::Value With(jsonio::Value object, std::string key, jsonio::Value value) {
  object.Set(std::move(key), std::move(value));
  return object;
}
inline jsonio::Value With(jsonio::Value object, std::string key, std::string_view json) {
  return With(std::move(object), std::move(key), Parse(json));
}

// The object with each (key, JSON text) of `edits` set.
inline jsonio::Value Edit(jsonio::Value v, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [k, json] : edits) v = With(v, k, json);
  return v;
}

inline jsonio::Value Without(const jsonio::Value& object, std::string_view key) {
  jsonio::Value out = jsonio::Value::EmptyObject();
  for (const auto& m : object.members()) {
    if (m.key != key) out.Set(m.key, m.value);
  }
  return out;
}

// Nested objects are copied as they are; the new order applies to the top level.
inline jsonio::Value Reversed(const jsonio::Value& object) {
  jsonio::Value out = jsonio::Value::EmptyObject();
  for (auto it = object.members().rbegin(); it != object.members().rend(); ++it) out.Set(it->key, it->value);
  return out;
}

// Optional values are present as null, because the decoder refuses a missing key. The update time
// is half a second after creation, which keeps the two in order.
inline jsonio::Value ValidTask() {
  return Parse(R"({"team_id":"11111111-2222-4333-8444-555555555555","app_id":null,"app_version_id":null,)"
               R"("public_id":"t_AAAAAAAAAAAAAAAA","title":"Write the report","summary":"","goal":"A clear report",)"
               R"("due_at":null,"due_timezone":null,"owner":null,"status":"in_progress","completion_ready":false,)"
               R"("archived_at":null,"created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00.5Z"})");
}

inline jsonio::Value Owner() {
  return Parse(R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei"})");
}

// Never submitted.
inline jsonio::Value ValidOutput() {
  return Parse(R"({"artifact_slug":"a_BBBBBBBBBBBBBBBB","title":"Report","submission_generation":0,)"
               R"("submitted_revision":null,"submitted_at":null,"submission_stale":false,"artifact_deleted":false,)"
               R"("owner_previewed":false,"owner_previewed_at":null,"phase":"working","current_decision":null})");
}

// Submitted as generation 2 (revision 7) and awaiting the decision.
inline jsonio::Value SubmittedOutput() {
  jsonio::Value o = ValidOutput();
  o = With(o, "submission_generation", "2");
  o = With(o, "submitted_revision", "7");
  o = With(o, "submitted_at", R"("2026-03-02T09:00:00Z")");
  return With(o, "phase", R"("awaiting_decision")");
}

// Generation 2 and revision 7 match SubmittedOutput, and the decision falls one second after its
// submission time of 09:00:00. The two arguments are set as string values, so they need no JSON
// escaping.
inline jsonio::Value Decision(std::string_view decision, std::string_view reason) {
  jsonio::Value d = Parse(R"({"generation":2,"revision":7,"decision":"","reason":"","decided_at":"2026-03-02T09:00:01Z"})");
  d.Set("decision", jsonio::Value::String(std::string(decision)));
  d.Set("reason", jsonio::Value::String(std::string(reason)));
  return d;
}

}  // namespace task::testing
