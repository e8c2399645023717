// The field tables of the task records.
#include "task/record_json.h"

#include "task/answers.h"
#include "task/resource.h"
#include "task/wire.h"

namespace task {
namespace {

// Turns task records into JSON and back through one table of fields per record, each row pairing a
// key with a writer and a reader. ToJSON walks a table to write an object, and DecodeWireRecord or
// ReadWireRecord walks the same table to fill a record, so key order and value forms are set in
// one place. Nested records and lists go through small adapters that call back into the tables.
// Rows are read in table order, and one row of the output table depends on the row before it.
template <auto M>
struct Member;
// Recovers the record type from a pointer to a data member, so a table row names just the member.
// The primary template stays undefined, which makes a row built from anything else fail to
// compile.
template <class R, class T, T R::*M>
struct Member<M> {
  using Record = R;
};

// A field read by one of the Task API's value decoders and written by `Write`.
template <auto M, auto Read, auto Write>
jsonio::RecordField<typename Member<M>::Record> Wire(std::string_view key) {
  using R = typename Member<M>::Record;
  // Member, reader and writer are all template arguments, so neither lambda captures anything. The
  // types must agree at compile time: Write has to accept the member's type and Read has to yield
  // something assignable to it.
  return {key, [](const R& r) { return Write(r.*M); },
          [](R& r, const jsonio::Value& v) -> base::Status {
            // A failed read returns here and leaves the member at its earlier value.
            ASSIGN_OR_RETURN(r.*M, Read(v));
            return base::Ok();
          }};
}

// A field of a closed vocabulary: a text, of which a value outside the vocabulary breaks the
// record (`broken` is the record's own failure).
template <auto M, auto Parse, const char* const* Broken>
jsonio::RecordField<typename Member<M>::Record> Vocabulary(std::string_view key) {
  using R = typename Member<M>::Record;
  return {key, [](const R& r) { return jsonio::Value::String(std::string(WireText(r.*M))); },
          [](R& r, const jsonio::Value& v) -> base::Status {
            // A value that is not text fails as an ordinary decode error. Only text that Parse
            // does not know gets the tagged error below, and ReadWireRecord tells the two apart by
            // that tag.
            ASSIGN_OR_RETURN(std::string text, DecodeTaskAPIString(v));
            auto parsed = Parse(text);
            // Broken is a pointer to the message pointer, because a string literal cannot itself
            // be a template argument while the address of a namespace-level constant can.
            if (!parsed) return base::Error::Tagged(jsonio::kBrokenRecord, *Broken);
            r.*M = *parsed;
            return base::Ok();
          }};
}

// These small functions exist to be passed as the Write argument of a row, so their parameter
// types follow the member types.
jsonio::Value Text(const std::string& s) { return jsonio::Value::String(s); }
jsonio::Value Int(const std::int64_t& n) { return jsonio::Value::Int(n); }
jsonio::Value Bool(const bool& b) { return jsonio::Value::Bool(b); }
// Absence and zero stay distinct: an empty optional is written as null, a held 0 as the number 0.
jsonio::Value OptionalInt(const std::optional<std::int64_t>& n) { return n ? jsonio::Value::Int(*n) : jsonio::Value(); }

// Vocabulary rows take the addresses of these constants, so they must remain objects with static
// storage rather than become macros or literals.
constexpr const char* kBrokenTask = "invalid Task resource";
constexpr const char* kBrokenOutput = "invalid Task output resource";
constexpr const char* kBrokenComment = "invalid Task comment";

// Refuses missing and extra keys in the author object. An unknown author kind loses its
// broken-record tag inside ReadWireRecord, so the enclosing comment sees a plain failure from its
// author field.
base::Result<CommentAuthorResource> DecodeAuthor(const jsonio::Value& raw) {
  return DecodeWireRecord(raw, CommentAuthorFields());
}

// Keeps the order and any repeats of the answer. One bad mention fails the whole list, and an
// empty array gives an empty vector.
base::Result<std::vector<CommentMentionResource>> DecodeMentions(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(const jsonio::Value::Array* items, DecodeTaskAPIRawArray(raw));
  std::vector<CommentMentionResource> mentions;
  for (const jsonio::Value& item : *items) {
    ASSIGN_OR_RETURN(CommentMentionResource mention, DecodeWireRecord(item, CommentMentionFields()));
    mentions.push_back(mention);
  }
  return mentions;
}

// Starting from an empty array makes a comment without mentions write [] and not null.
jsonio::Value MentionsJSON(const std::vector<CommentMentionResource>& mentions) {
  jsonio::Value array = jsonio::Value::EmptyArray();
  for (const CommentMentionResource& m : mentions) array.Append(ToJSON(m));
  return array;
}

// An inbox row: exactly the 15 task keys and the row's own three.
base::Result<TaskInboxItem> DecodeInboxItem(const jsonio::Value& raw) {
  // The row is flat, with task keys and row keys side by side, so exactness can be tested only
  // against both tables together: 15 + 3 = 18 keys. Building the list from the tables keeps this
  // check in step when a field is added.
  std::vector<std::string_view> keys;
  for (const auto& field : TaskResourceFields()) keys.push_back(field.key);
  for (const auto& field : TaskInboxExtraFields()) keys.push_back(field.key);
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, keys));
  TaskInboxItem item;
  // The task is taken from the object already checked, since the decoder for a standalone task
  // object would have to meet the three row keys as well.
  ASSIGN_OR_RETURN(item.task, DecodeTaskAPIResourceObject(o));
  // Undeclared keys must be ignored here because the 15 task keys are in the same object, and the
  // default of kRefuse would fail every row. Nothing unknown slips through, as the exact-key check
  // above has already run.
  RETURN_IF_ERROR(ReadWireRecord(o.value(), item, TaskInboxExtraFields(), jsonio::UndeclaredKeys::kIgnore));
  return item;
}

// One bad row fails the whole list; rows are not skipped.
base::Result<std::vector<TaskInboxItem>> DecodeInboxItems(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(const jsonio::Value::Array* rows, DecodeTaskAPIRawArray(raw));
  std::vector<TaskInboxItem> items;
  for (const jsonio::Value& row : *rows) {
    ASSIGN_OR_RETURN(TaskInboxItem item, DecodeInboxItem(row));
    items.push_back(std::move(item));
  }
  return items;
}

jsonio::Value InboxItemsJSON(const std::vector<TaskInboxItem>& items) {
  jsonio::Value array = jsonio::Value::EmptyArray();
  for (const TaskInboxItem& item : items) array.Append(ToJSON(item));
  return array;
}

// The writers from here on wrap the overloaded ToJSON under a name with a single signature, which
// a template argument of Wire needs. An absent owner or decision becomes null.
jsonio::Value OwnerJSON(const std::optional<TaskOwnerResource>& owner) { return owner ? ToJSON(*owner) : jsonio::Value(); }
jsonio::Value AuthorJSON(const CommentAuthorResource& author) { return ToJSON(author); }
jsonio::Value DecisionJSON(const std::optional<TaskOutputDecisionResource>& d) {
  return d ? ToJSON(*d) : jsonio::Value();
}

// Present exactly while the owner has previewed, which the field before it tells.
jsonio::RecordField<TaskOutputResource> PreviewedAtField() {
  return {"owner_previewed_at", [](const TaskOutputResource& o) { return OptionalTimeJSON(o.owner_previewed_at); },
          [](TaskOutputResource& o, const jsonio::Value& v) -> base::Status {
            auto at = DecodeTaskAPINullableTime(v);
            // Compares presence with the flag already stored in the record, so this row must come
            // after owner_previewed in the table. Placed earlier it would see the default false
            // and refuse any time. A flag of true with a null time fails, as does false with a
            // time, and a malformed time gives the same message.
            if (!at.ok() || at->has_value() != o.owner_previewed) return base::Error::New("invalid Task output preview");
            o.owner_previewed_at = *at;
            return base::Ok();
          }};
}

}  // namespace

jsonio::Value TextJSON(std::string_view s) { return jsonio::Value::String(std::string(s)); }
// Converts to UTC before formatting, so an instant given as 09:00 at offset +08:00 is written as
// 01:00 UTC. Code that must keep the original offset has to format the time itself, as the task
// create request does.
jsonio::Value TimeJSON(const Time& t) { return TextJSON(t.InUTC().Format()); }
jsonio::Value OptionalTimeJSON(const std::optional<Time>& t) { return t ? TimeJSON(*t) : jsonio::Value(); }
jsonio::Value UUIDJSON(const uuid::UUID& id) { return jsonio::Value::String(id.String()); }
jsonio::Value OptionalUUIDJSON(const std::optional<uuid::UUID>& id) { return id ? UUIDJSON(*id) : jsonio::Value(); }
jsonio::Value OptionalStringJSON(const std::optional<std::string>& s) { return s ? TextJSON(*s) : jsonio::Value(); }
// Writes the vocabulary's wire text, the same form the agent type has in requests and in records.
jsonio::Value OptionalAgentTypeJSON(const std::optional<AgentType>& type) {
  return type ? jsonio::Value::String(std::string(WireText(*type))) : jsonio::Value();
}

// Built on the first call and shared from then on; C++ makes that initialization thread-safe. The
// field count is part of the return type, so an added row does not compile until the size is
// raised here and in the header.
const std::array<jsonio::RecordField<TaskOwnerResource>, 2>& TaskOwnerFields() {
  using R = TaskOwnerResource;
  static const std::array<jsonio::RecordField<R>, 2> fields{
      Wire<&R::user_id, DecodeTaskAPICanonicalUUID, UUIDJSON>("user_id"),
      Wire<&R::display_name, DecodeTaskAPIString, Text>("display_name"),
  };
  return fields;
}

// The row order is the written key order, and callers compare that output byte for byte, so moving
// a row changes results. Each row reads its value alone: the pairings noted on the record, such as
// due_at with due_timezone, are not tested by this table.
const std::array<jsonio::RecordField<TaskResource>, 15>& TaskResourceFields() {
  using R = TaskResource;
  static const std::array<jsonio::RecordField<R>, 15> fields{
      Wire<&R::team_id, DecodeTaskAPICanonicalUUID, UUIDJSON>("team_id"),
      Wire<&R::app_id, DecodeTaskAPINullableUUID, OptionalUUIDJSON>("app_id"),
      Wire<&R::app_version_id, DecodeTaskAPINullableUUID, OptionalUUIDJSON>("app_version_id"),
      Wire<&R::public_id, DecodeTaskAPIString, Text>("public_id"),
      Wire<&R::title, DecodeTaskAPIString, Text>("title"),
      Wire<&R::summary, DecodeTaskAPIString, Text>("summary"),
      Wire<&R::goal, DecodeTaskAPIString, Text>("goal"),
      Wire<&R::due_at, DecodeTaskAPINullableTime, OptionalTimeJSON>("due_at"),
      Wire<&R::due_timezone, DecodeTaskAPINullableString, OptionalStringJSON>("due_timezone"),
      Wire<&R::owner, DecodeTaskAPIOwner, OwnerJSON>("owner"),
      Vocabulary<&R::status, ParseStatus, &kBrokenTask>("status"),
      Wire<&R::completion_ready, DecodeTaskAPIBool, Bool>("completion_ready"),
      Wire<&R::archived_at, DecodeTaskAPINullableTime, OptionalTimeJSON>("archived_at"),
      Wire<&R::created_at, DecodeTaskAPICanonicalTime, TimeJSON>("created_at"),
      Wire<&R::updated_at, DecodeTaskAPICanonicalTime, TimeJSON>("updated_at"),
  };
  return fields;
}

// An unknown decision is reported with the message of the output resource, not one of its own.
const std::array<jsonio::RecordField<TaskOutputDecisionResource>, 5>& TaskOutputDecisionFields() {
  using R = TaskOutputDecisionResource;
  static const std::array<jsonio::RecordField<R>, 5> fields{
      Wire<&R::generation, DecodeTaskAPIInt64, Int>("generation"),
      Wire<&R::revision, DecodeTaskAPIInt64, Int>("revision"),
      Vocabulary<&R::decision, ParseAcceptanceDecision, &kBrokenOutput>("decision"),
      Wire<&R::reason, DecodeTaskAPIString, Text>("reason"),
      Wire<&R::decided_at, DecodeTaskAPICanonicalTime, TimeJSON>("decided_at"),
  };
  return fields;
}

// owner_previewed must stay directly ahead of the row from PreviewedAtField, which checks itself
// against it. The other rows do not look at their neighbours, so the link between phase and
// current_decision is not tested here.
const std::array<jsonio::RecordField<TaskOutputResource>, 11>& TaskOutputFields() {
  using R = TaskOutputResource;
  static const std::array<jsonio::RecordField<R>, 11> fields{
      Wire<&R::artifact_slug, DecodeTaskAPIString, Text>("artifact_slug"),
      Wire<&R::title, DecodeTaskAPIString, Text>("title"),
      Wire<&R::submission_generation, DecodeTaskAPIInt64, Int>("submission_generation"),
      Wire<&R::submitted_revision, DecodeTaskAPINullableInt64, OptionalInt>("submitted_revision"),
      Wire<&R::submitted_at, DecodeTaskAPINullableTime, OptionalTimeJSON>("submitted_at"),
      Wire<&R::submission_stale, DecodeTaskAPIBool, Bool>("submission_stale"),
      Wire<&R::artifact_deleted, DecodeTaskAPIBool, Bool>("artifact_deleted"),
      Wire<&R::owner_previewed, DecodeTaskAPIBool, Bool>("owner_previewed"),
      PreviewedAtField(),
      Vocabulary<&R::phase, ParseOutputPhase, &kBrokenOutput>("phase"),
      Wire<&R::current_decision, DecodeTaskAPIOutputDecision, DecisionJSON>("current_decision"),
  };
  return fields;
}

// Holds only the row's own fields, because item.task is read and written through the task table.
// The count and the flag are read independently of each other.
const std::array<jsonio::RecordField<TaskInboxItem>, 3>& TaskInboxExtraFields() {
  using R = TaskInboxItem;
  static const std::array<jsonio::RecordField<R>, 3> fields{
      Wire<&R::team_name, DecodeTaskAPIString, Text>("team_name"),
      Wire<&R::pending_count, DecodeTaskAPIInt64, Int>("pending_count"),
      Wire<&R::has_pending, DecodeTaskAPIBool, Bool>("has_pending"),
  };
  return fields;
}

// A failure in any inbox row surfaces as a failure of items and so of the page.
const std::array<jsonio::RecordField<TaskInboxListPage>, 4>& TaskInboxPageFields() {
  using R = TaskInboxListPage;
  static const std::array<jsonio::RecordField<R>, 4> fields{
      Wire<&R::items, DecodeInboxItems, InboxItemsJSON>("items"),
      Wire<&R::next_cursor, DecodeTaskAPINullableString, OptionalStringJSON>("next_cursor"),
      Wire<&R::total, DecodeTaskAPIInt64, Int>("total"),
      Wire<&R::truncated, DecodeTaskAPIBool, Bool>("truncated"),
  };
  return fields;
}

// The agent type may be null whatever the kind is; no row compares the two.
const std::array<jsonio::RecordField<CommentAuthorResource>, 4>& CommentAuthorFields() {
  using R = CommentAuthorResource;
  static const std::array<jsonio::RecordField<R>, 4> fields{
      Wire<&R::user_id, DecodeTaskAPICanonicalUUID, UUIDJSON>("user_id"),
      Wire<&R::display_name, DecodeTaskAPIString, Text>("display_name"),
      Vocabulary<&R::kind, ParseCommentAuthorKind, &kBrokenComment>("kind"),
      Wire<&R::agent_type, DecodeTaskAPINullableAgentType, OptionalAgentTypeJSON>("agent_type"),
  };
  return fields;
}

// A null agent_type is a meaningful value here, a mention of the person, yet the key itself must
// be present.
const std::array<jsonio::RecordField<CommentMentionResource>, 2>& CommentMentionFields() {
  using R = CommentMentionResource;
  static const std::array<jsonio::RecordField<R>, 2> fields{
      Wire<&R::user_id, DecodeTaskAPICanonicalUUID, UUIDJSON>("user_id"),
      Wire<&R::agent_type, DecodeTaskAPINullableAgentType, OptionalAgentTypeJSON>("agent_type"),
  };
  return fields;
}

// author and mentions nest other tables through their adapters, so a change to those tables
// changes the JSON of comments too.
const std::array<jsonio::RecordField<CommentResource>, 9>& CommentFields() {
  using R = CommentResource;
  static const std::array<jsonio::RecordField<R>, 9> fields{
      Wire<&R::public_id, DecodeTaskAPIString, Text>("public_id"),
      Wire<&R::created_seq, DecodeTaskAPIInt64, Int>("created_seq"),
      Wire<&R::author, DecodeAuthor, AuthorJSON>("author"),
      Wire<&R::body, DecodeTaskAPIString, Text>("body"),
      Wire<&R::mentions, DecodeMentions, MentionsJSON>("mentions"),
      Wire<&R::hop_count, DecodeTaskAPIInt64, Int>("hop_count"),
      Wire<&R::causation_comment_public_id, DecodeTaskAPINullableString, OptionalStringJSON>(
          "causation_comment_public_id"),
      Wire<&R::created_at, DecodeTaskAPICanonicalTime, TimeJSON>("created_at"),
      Wire<&R::deleted, DecodeTaskAPIBool, Bool>("deleted"),
  };
  return fields;
}

jsonio::Value ToJSON(const TaskOwnerResource& owner) {
  return jsonio::WriteRecord<TaskOwnerResource>(owner, TaskOwnerFields());
}
jsonio::Value ToJSON(const TaskResource& task) { return jsonio::WriteRecord<TaskResource>(task, TaskResourceFields()); }
jsonio::Value ToJSON(const TaskOutputDecisionResource& decision) {
  return jsonio::WriteRecord<TaskOutputDecisionResource>(decision, TaskOutputDecisionFields());
}
jsonio::Value ToJSON(const TaskOutputResource& output) {
  return jsonio::WriteRecord<TaskOutputResource>(output, TaskOutputFields());
}
jsonio::Value ToJSON(const TaskInboxItem& item) {
  // The task's object is extended in place rather than nested under a key, which gives the flat
  // shape DecodeInboxItem expects. Appending after the task keys also fixes the order.
  jsonio::Value v = ToJSON(item.task);
  jsonio::AppendRecord<TaskInboxItem>(v, item, TaskInboxExtraFields());
  return v;
}
jsonio::Value ToJSON(const CommentAuthorResource& author) {
  return jsonio::WriteRecord<CommentAuthorResource>(author, CommentAuthorFields());
}
jsonio::Value ToJSON(const CommentMentionResource& mention) {
  return jsonio::WriteRecord<CommentMentionResource>(mention, CommentMentionFields());
}

}  // namespace task
