// Strict reading and the consistency rules of a notification delivery page.
#include "apiclient/notification_rules.h"

#include <array>
#include <utility>

#include "apiclient/identifiers.h"
#include "apiclient/wire_table.h"
#include "jsonio/object_reader.h"
#include "jsonio/write.h"
#include "publicslug/publicslug.h"

namespace apiclient {

namespace {

// Turns the JSON of a delivery page into typed records and, as a separate step, judges whether
// those records make sense. ReadNotificationDeliveryPage does the decoding and hands each element
// of "items" to ReadItem, so shape errors end there as a failed result.
// ValidNotificationDeliveryPage then checks the decoded page against the after-sequence and limit
// it was asked for, and passes its items to ValidNotificationDeliveryItem. Reading alone proves
// nothing about sequence order or references, so both steps are needed. Each kind needs a row in
// both tables below: one gives its wire text, the other its references.
constexpr internal::WireTable<NotificationKind, 8> kKindTexts = {{
    {NotificationKind::kDueSoon, "due_soon"},
    {NotificationKind::kTeamInvite, "team_invite"},
    {NotificationKind::kMentionUser, "mention_user"},
    {NotificationKind::kMentionAgent, "mention_agent"},
    {NotificationKind::kTaskAssignment, "task_assignment"},
    {NotificationKind::kOutputSubmitted, "output_submitted"},
    {NotificationKind::kOwnerUnassigned, "owner_unassigned"},
    {NotificationKind::kTaskUpdatePublished, "task_update_published"},
}};

// Which public ids an item of each kind carries: the prefix, or empty for "must be null".
struct KindReferences {
  NotificationKind kind;
  std::string_view task_prefix;
  std::string_view artifact_prefix;
  std::string_view invite_prefix;
};
constexpr std::array<KindReferences, 8> kKindReferences = {{
    {NotificationKind::kTeamInvite, "", "", "i_"},
    {NotificationKind::kOutputSubmitted, "t_", "a_", ""},
    {NotificationKind::kDueSoon, "t_", "", ""},
    {NotificationKind::kMentionUser, "t_", "", ""},
    {NotificationKind::kMentionAgent, "t_", "", ""},
    {NotificationKind::kTaskAssignment, "t_", "", ""},
    {NotificationKind::kOwnerUnassigned, "t_", "", ""},
    {NotificationKind::kTaskUpdatePublished, "t_", "", ""},
}};

// JSON null is refused here as a wrong type, so callers that tolerate null must test for it before
// calling.
base::Status ReadUUID(const jsonio::Value& v, uuid::UUID& out) {
  if (!v.is_string()) return base::Error(jsonio::kWrongType);
  ASSIGN_OR_RETURN(out, uuid::Parse(v.string_value()));
  return base::Ok();
}

base::Status ReadTime(const jsonio::Value& v, timestamp::Timestamp& out) {
  if (!v.is_string()) return base::Error(jsonio::kWrongType);
  ASSIGN_OR_RETURN(out, timestamp::Timestamp::Parse(v.string_value()));
  return base::Ok();
}

// A null "team_id" or "created_at" passes the reading and leaves the member at its initial value;
// the item rules are what refuse a nil team or a zero time.
base::Result<NotificationResource> ReadItem(const jsonio::Value& value, const jsonio::ObjectReader& parent,
                                            const std::string& path) {
  NotificationResource item;
  std::string kind;
  // Set only by the "payload" handler, so that an item without the key can be told from one whose
  // payload was read.
  bool has_payload = false;
  jsonio::ObjectReader r = parent.Nested(value, path);
  r.Int64("user_seq", item.user_seq)
      .Field("team_id", [&](const jsonio::Value& v) { return v.is_null() ? base::Ok() : ReadUUID(v, item.team_id); })
      .String("kind", kind)
      .String("task_public_id", item.task_public_id)
      .String("task_title", item.task_title)
      .String("artifact_slug", item.artifact_slug)
      .String("team_invite_public_id", item.team_invite_public_id)
      .Object("actor", [&](jsonio::ObjectReader& a) {
        NotificationActorResource actor;
        a.String("kind", actor.kind)
            .Field("user_id", [&](const jsonio::Value& v) -> base::Status {
              // A null user leaves the optional unset. Otherwise the id is parsed into a local
              // first, so a failed parse never leaves a half-made id in the actor.
              if (v.is_null()) return base::Ok();
              uuid::UUID id;
              RETURN_IF_ERROR(ReadUUID(v, id));
              actor.user_id = id;
              return base::Ok();
            })
            .String("display_name", actor.display_name);
        item.actor = std::move(actor);
      })
      .Field("payload", [&](const jsonio::Value& payload) -> base::Status {
        // The payload is not interpreted: it is written back to JSON text and kept in that form.
        jsonio::Writer w(jsonio::Escaping::kNoHtml);
        w.Write(payload);
        ASSIGN_OR_RETURN(item.payload, std::move(w).Finish());
        has_payload = true;
        return base::Ok();
      })
      .Field("created_at", [&](const jsonio::Value& v) { return v.is_null() ? base::Ok() : ReadTime(v, item.created_at); })
      .Field("read_at", [&](const jsonio::Value& v) -> base::Status {
        if (v.is_null()) return base::Ok();
        timestamp::Timestamp t;
        RETURN_IF_ERROR(ReadTime(v, t));
        item.read_at = t;
        return base::Ok();
      });
  RETURN_IF_ERROR(r.Finish());
  // The kind is matched only after Finish has reported any reading error. A kind left empty by the
  // answer has no row in the table and fails like an unknown one.
  auto parsed = ParseNotificationKind(kind);
  if (!parsed || !has_payload) return base::Error::New("invalid notification item");
  item.kind = *parsed;
  return item;
}

// Requires a set time written at offset zero. A time at +02:00 has an offset of 120 minutes and is
// refused, even though it names a valid instant.
bool ValidTime(const timestamp::Timestamp& t) { return !t.IsZero() && t.offset_minutes() == 0; }

// A reference that must be null when `prefix` is empty, else a valid public id with it.
bool ValidReference(const std::optional<std::string>& id, std::string_view prefix) {
  // An empty string still counts as a value, so it is refused where null is demanded.
  if (prefix.empty()) return !id.has_value();
  return id.has_value() && publicslug::DecodeWithPrefix(prefix, *id).ok();
}

}  // namespace

std::string_view WireText(NotificationKind kind) { return internal::TextOf(kKindTexts, kind); }

std::optional<NotificationKind> ParseNotificationKind(std::string_view text) {
  return internal::ValueOf(kKindTexts, text);
}

namespace internal {

base::Result<NotificationDeliveryPage> ReadNotificationDeliveryPage(const jsonio::Value& value) {
  NotificationDeliveryPage page;
  // ReadItem derives its readers from this one through Nested, which is how the refusal of
  // undeclared keys reaches the items.
  jsonio::ObjectReader r(value, jsonio::UndeclaredKeys::kRefuse);
  r.Bool("aggregated", page.aggregated)
      .Array(
          "items",
          [&](const jsonio::Value& element, const std::string& path) -> base::Status {
            ASSIGN_OR_RETURN(NotificationResource item, ReadItem(element, r, path));
            page.items.push_back(std::move(item));
            return base::Ok();
          },
          jsonio::kRequired)
      .Object("aggregate", [&](jsonio::ObjectReader& a) {
        NotificationDeliveryAggregate aggregate;
        a.Int64("count", aggregate.count)
            .Int64("from_user_seq", aggregate.from_user_seq)
            .Int64("through_user_seq", aggregate.through_user_seq);
        page.aggregate = aggregate;
      })
      .Int64("delivered_up_to_seq", page.delivered_up_to_seq)
      .Bool("has_more", page.has_more);
  RETURN_IF_ERROR(r.Finish());
  return page;
}

// The references must fit the kind exactly: a due_soon item needs a "t_" task id and null for both
// artifact and invite, while output_submitted needs task and artifact together.
bool ValidNotificationDeliveryItem(const NotificationResource& item) {
  if (item.user_seq <= 0 || item.team_id.IsNil()) return false;
  if (!ValidTime(item.created_at) || (item.read_at && !ValidTime(*item.read_at))) return false;
  for (const auto& refs : kKindReferences) {
    if (refs.kind == item.kind) {
      return ValidReference(item.task_public_id, refs.task_prefix) &&
             ValidReference(item.artifact_slug, refs.artifact_prefix) &&
             ValidReference(item.team_invite_public_id, refs.invite_prefix);
    }
  }
  // Reached when the kind has no row in kKindReferences, so a kind added only to the text table
  // would be read but then refused.
  return false;
}

bool ValidNotificationDeliveryPage(const NotificationDeliveryPage& page, std::int64_t after_seq, int limit) {
  const std::int64_t delivered = page.delivered_up_to_seq;
  // The delivered position may stay at after_seq but never fall behind it.
  if (delivered < after_seq || page.items.size() > static_cast<std::size_t>(limit)) return false;
  if (page.aggregated) {
    if (!page.aggregate || !page.items.empty() || page.has_more) return false;
    const auto& a = *page.aggregate;
    // An aggregate stands in for the items and must end exactly at the delivered position. After
    // 40, a range of 41 through 90 needs delivered_up_to_seq 90.
    return a.count >= kMinNotificationAggregateCount && a.from_user_seq > after_seq &&
           a.through_user_seq >= a.from_user_seq && delivered == a.through_user_seq;
  }
  if (page.aggregate || (page.has_more && page.items.empty())) return false;
  // Starting from after_seq makes one comparison refuse duplicates, wrong order and items already
  // delivered. After 10, items 11 and 14 pass, while 11 and 11 do not.
  std::int64_t previous = after_seq;
  for (const auto& item : page.items) {
    if (!ValidNotificationDeliveryItem(item) || item.user_seq <= previous || item.user_seq > delivered) return false;
    previous = item.user_seq;
  }
  // An empty page may still move the delivered position past after_seq.
  if (page.items.empty()) return true;
  // With more to come, the position must be the last item's. For items 11 and 14, a position of 20
  // is fine on a final page, but with has_more set, asking again after 20 would skip 15 to 20.
  return page.has_more ? delivered == previous : delivered >= previous;
}

}  // namespace internal
}  // namespace apiclient
