// The JSON forms of the task records, both ways, written once: one table of fields per record, in
// wire order, tying each key to how its value is written (absent values as null, UUIDs in
// canonical text, times in RFC 3339 UTC with only as many fractional digits as needed) and how the
// Task API's strict value decoders read it back. Tool results carry the written forms and callers
// compare them byte for byte; write the values with jsonio::Write (or inside a larger record) in
// the escaping the caller's output uses.
#pragma once

#include <array>
#include <string_view>

#include "jsonio/errors.h"
#include "jsonio/record_fields.h"
#include "jsonio/value.h"
#include "task/records.h"
#include "task/wire.h"

namespace task {

const std::array<jsonio::RecordField<TaskOwnerResource>, 2>& TaskOwnerFields();
const std::array<jsonio::RecordField<TaskResource>, 15>& TaskResourceFields();
const std::array<jsonio::RecordField<TaskOutputDecisionResource>, 5>& TaskOutputDecisionFields();
const std::array<jsonio::RecordField<TaskOutputResource>, 11>& TaskOutputFields();
// Follow the 15 task fields in an inbox row.
const std::array<jsonio::RecordField<TaskInboxItem>, 3>& TaskInboxExtraFields();
const std::array<jsonio::RecordField<TaskInboxListPage>, 4>& TaskInboxPageFields();
const std::array<jsonio::RecordField<CommentAuthorResource>, 4>& CommentAuthorFields();
const std::array<jsonio::RecordField<CommentMentionResource>, 2>& CommentMentionFields();
const std::array<jsonio::RecordField<CommentResource>, 9>& CommentFields();

// Reads a Task API object through a record's table, every declared key present (`other` says
// whether keys of an enclosing record may be there too). A value outside a vocabulary fails the
// record once the fields after it have read, and reaches an enclosing record as a plain failure.
template <class R, std::size_t N>
base::Status ReadWireRecord(const jsonio::Value& object, R& record, const std::array<jsonio::RecordField<R>, N>& fields,
                            jsonio::UndeclaredKeys other = jsonio::UndeclaredKeys::kRefuse) {
  base::Status read = jsonio::ReadRecord<R>(object, record, fields, other, jsonio::AbsentKeys::kRefuse);
  if (!read.ok() && read.error().Is(jsonio::kBrokenRecord)) return base::Error::New(read.error().message());
  return read;
}

// An object with exactly the table's keys, read through the table.
template <class R, std::size_t N>
base::Result<R> DecodeWireRecord(const jsonio::Value& raw, const std::array<jsonio::RecordField<R>, N>& fields) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, jsonio::KeysOf(fields)));
  R record;
  RETURN_IF_ERROR(ReadWireRecord(o.value(), record, fields));
  return record;
}

jsonio::Value ToJSON(const TaskOwnerResource& owner);
jsonio::Value ToJSON(const TaskResource& task);
jsonio::Value ToJSON(const TaskOutputDecisionResource& decision);
jsonio::Value ToJSON(const TaskOutputResource& output);
// The 15 task keys followed by team_name, pending_count, has_pending.
jsonio::Value ToJSON(const TaskInboxItem& item);
jsonio::Value ToJSON(const CommentAuthorResource& author);
jsonio::Value ToJSON(const CommentMentionResource& mention);

// Helpers for the JSON forms of other records.
jsonio::Value TextJSON(std::string_view s);
jsonio::Value TimeJSON(const Time& t);
jsonio::Value OptionalTimeJSON(const std::optional<Time>& t);
jsonio::Value UUIDJSON(const uuid::UUID& id);
jsonio::Value OptionalUUIDJSON(const std::optional<uuid::UUID>& id);
jsonio::Value OptionalStringJSON(const std::optional<std::string>& s);
jsonio::Value OptionalAgentTypeJSON(const std::optional<AgentType>& type);

}  // namespace task
