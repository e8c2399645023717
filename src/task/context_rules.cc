// The rules of a context page that are tables: the data each event type carries, and the feed
// order of items.
#include <algorithm>
#include <functional>
#include <vector>

#include "task/context.h"
#include "task/wire.h"

namespace task {
namespace {

using Check = std::function<bool(const jsonio::Value&)>;

// This and the next few functions are the member checks that RuleFor puts in its tables. The type
// test comes first because string_value is meant for strings.
bool Slug(const jsonio::Value& v) { return v.is_string() && ValidTaskAPIPublicID("a_", v.string_value()); }
bool CommentID(const jsonio::Value& v) { return v.is_string() && ValidTaskAPIPublicID("tc_", v.string_value()); }
// Needs no type test of its own, as the decoder takes any JSON value and reports a failure.
bool UserID(const jsonio::Value& v) { return DecodeTaskAPICanonicalUUID(v).ok(); }
// Used for generations and revisions, which count from 1; 0 is refused.
bool Positive(const jsonio::Value& v) {
  auto n = DecodeTaskAPIInt64(v);
  return n.ok() && *n >= 1;
}
bool Decision(const jsonio::Value& v) { return v.is_string() && ParseAcceptanceDecision(v.string_value()); }
bool TaskStatus(const jsonio::Value& v) { return v.is_string() && ParseStatus(v.string_value()); }
bool Reason(const jsonio::Value& v) {
  return v.is_string() && std::ranges::find(kStatusChangeReasons, v.string_value()) != kStatusChangeReasons.end();
}

// A non-empty list of field names, strictly in their fixed order.
bool UpdatedFields(const jsonio::Value& v) {
  if (!v.is_array() || v.array().empty()) return false;
  // Starting at -1 lets index 0 pass as the first name. The list title, goal gives 0 then 2 and
  // passes; goal, title gives 2 then 0 and fails; title twice fails because 0 is not above 0.
  std::ptrdiff_t last = -1;
  for (const auto& name : v.array()) {
    if (!name.is_string()) return false;
    auto it = std::ranges::find(kEventUpdatedFields, name.string_value());
    std::ptrdiff_t index = it - kEventUpdatedFields.begin();
    // An unknown name gets index 5, which is above any earlier one, so the test against end is
    // what refuses it.
    if (it == kEventUpdatedFields.end() || index <= last) return false;
    last = index;
  }
  return true;
}

// Each listed member is required and no other is allowed. An empty whole means that there is no
// rule across members.
struct DataRule {
  std::vector<std::pair<std::string_view, Check>> members;
  // A check across members, after each member passed its own.
  std::function<bool(const jsonio::Value&)> whole;
};

// The tables are built once, on the first call, and returned by reference, so they stay valid for
// the rest of the program.
const DataRule& RuleFor(EventType type) {
  static const DataRule kEmpty{};
  static const DataRule kUpdated{{{"fields", UpdatedFields}}, nullptr};
  // A status change must really change the status. The lambda dereferences both lookups without a
  // null test, which holds only because whole runs after each member was found.
  static const DataRule kStatus{{{"from", TaskStatus}, {"to", TaskStatus}, {"reason", Reason}},
                                [](const jsonio::Value& d) { return !(*d.Find("from") == *d.Find("to")); }};
  static const DataRule kSubmitted{{{"artifact_slug", Slug}, {"generation", Positive}, {"revision", Positive}}, nullptr};
  static const DataRule kStale{{{"artifact_slug", Slug}, {"generation", Positive}, {"current_revision", Positive}}, nullptr};
  static const DataRule kDecided{
      {{"artifact_slug", Slug}, {"generation", Positive}, {"decision", Decision}, {"revision", Positive}}, nullptr};
  static const DataRule kOutput{{{"artifact_slug", Slug}}, nullptr};
  static const DataRule kComment{{{"comment_public_id", CommentID}}, nullptr};
  static const DataRule kOwner{{{"previous_owner_id", UserID}}, nullptr};
  static const DataRule kParticipant{{{"user_id", UserID}}, nullptr};
  switch (type) {
    case EventType::kUpdated: return kUpdated;
    case EventType::kStatusChanged: return kStatus;
    case EventType::kOutputSubmitted: return kSubmitted;
    case EventType::kOutputStale: return kStale;
    case EventType::kOutputDecided: return kDecided;
    case EventType::kOutputAttached: case EventType::kOutputDetached: case EventType::kOutputDeleted: return kOutput;
    case EventType::kCommentCreated: case EventType::kCommentDeleted: return kComment;
    case EventType::kOwnerUnassigned: return kOwner;
    case EventType::kParticipantAdded: case EventType::kParticipantRemoved: return kParticipant;
    // Created, archived and unarchived events land here and must carry an empty object. A new
    // event type without a case would get the same rule.
    default: return kEmpty;
  }
}

int Compare(std::string_view a, std::string_view b) { return a < b ? -1 : (a == b ? 0 : 1); }

// Mentions order by comment id, then target user, then agent type with null first.
int CompareMentions(const TaskContextMentionPayload& a, const TaskContextMentionPayload& b) {
  if (int c = Compare(a.comment_public_id, b.comment_public_id); c != 0) return c;
  if (a.target.user_id != b.target.user_id) return a.target.user_id < b.target.user_id ? -1 : 1;
  const auto& x = a.target.agent_type;
  const auto& y = b.target.agent_type;
  // With null as 0 and a value as 1, the difference gives -1 when only the first is null, 1 when
  // only the second is, and 0 when both are.
  if (!x || !y) return x.has_value() - y.has_value();
  // Agent types compare by their wire text, not by enum value, so reordering the enum does not
  // change the feed order.
  return Compare(WireText(*x), WireText(*y));
}

}  // namespace

bool ValidTaskContextEventData(EventType type, const jsonio::Value& data) {
  if (!data.is_object()) return false;
  // The data of this type may be any object; its members are not checked.
  if (type == EventType::kUpdatePublished) return true;
  const DataRule& rule = RuleFor(type);
  // Equal counts plus a hit for each listed key leave no room for an unknown key. This counts on
  // keys being unique, which ReadTaskContextJSON ensures.
  if (data.members().size() != rule.members.size()) return false;
  for (const auto& [key, check] : rule.members) {
    const jsonio::Value* v = data.Find(key);
    if (v == nullptr || !check(*v)) return false;
  }
  return !rule.whole || rule.whole(data);
}

// True only if p comes strictly before c. The sequence decides first, then the kind: at sequence 7
// a comment may precede a mention, but not the reverse.
bool TaskContextItemsInOrder(const TaskContextItem& p, const TaskContextItem& c) {
  if (c.created_seq != p.created_seq) return c.created_seq > p.created_seq;
  if (c.kind != p.kind) return static_cast<int>(c.kind) > static_cast<int>(p.kind);
  switch (c.kind) {
    case TaskContextItemKind::kComment:
      // Equal ids give false, so the same comment cannot appear twice at one sequence.
      return p.comment && c.comment && p.comment->comment_public_id < c.comment->comment_public_id;
    case TaskContextItemKind::kMention:
      return p.mention && c.mention && CompareMentions(*p.mention, *c.mention) < 0;
    case TaskContextItemKind::kTaskEvent:
      // Events have no further key to order them, so one sequence number can hold at most one
      // event.
      return false;
  }
  return false;
}

}  // namespace task
