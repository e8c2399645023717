// Decoding the feed items of a task context page and the rules of their payloads.
#include <algorithm>

#include "task/context.h"
#include "task/wire.h"

namespace task {
namespace {

// Maps any failure of `r` to the error `text`.
template <class T>
base::Result<T> Or(base::Result<T> r, const char* text) {
  if (!r.ok()) return base::Error::New(text);
  return r;
}

// A value that is not a string and a string of the wrong form give the same error, chosen by the
// caller to name the field.
base::Result<std::string> PublicID(const jsonio::Value& raw, std::string_view prefix, const char* text) {
  auto id = DecodeTaskAPIString(raw);
  if (!id.ok() || !ValidTaskAPIPublicID(prefix, *id)) return base::Error::New(text);
  return id;
}

base::Result<std::optional<std::string>> NullablePublicID(const jsonio::Value& raw, std::string_view prefix,
                                                          const char* text) {
  // Only JSON null means absent. An empty string goes on to PublicID like any other text and is
  // not turned into null.
  if (raw.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string id, PublicID(raw, prefix, text));
  return std::optional<std::string>(std::move(id));
}

// Accepts 0 to 3 inclusive. Comments and untrusted entries share this range, and UntrustedMatches
// later requires their counts to be equal.
base::Result<std::int64_t> HopCount(const jsonio::Value& raw, const char* text) {
  auto hop = DecodeTaskAPIInt64(raw);
  if (!hop.ok() || *hop < 0 || *hop > 3) return base::Error::New(text);
  return hop;
}

// Reads the four fields first and then checks kind against the ids, because neither id can be
// judged before the kind is known. Each failure gives the same text.
base::Result<TaskContextCommentAuthor> DecodeCommentAuthor(const jsonio::Value& raw) {
  const char* text = "invalid Task context comment author";
  auto o = DecodeTaskAPIExactObject(raw, kContextAuthorKeys);
  if (!o.ok()) return base::Error::New(text);
  TaskContextCommentAuthor a;
  ASSIGN_OR_RETURN(a.user_id, Or(DecodeTaskAPICanonicalUUID((*o)["user_id"]), text));
  ASSIGN_OR_RETURN(std::string kind, Or(DecodeTaskAPIString((*o)["kind"]), text));
  ASSIGN_OR_RETURN(a.agent_type, Or(DecodeTaskAPINullableAgentType((*o)["agent_type"]), text));
  ASSIGN_OR_RETURN(a.installation_id, Or(DecodeTaskAPINullableUUID((*o)["installation_id"]), text));
  auto parsed = ParseCommentAuthorKind(kind);
  // These two flags are not opposites: with an agent type but no installation id both are false,
  // so such an author is refused whatever its kind.
  const bool agent_ids = a.agent_type.has_value() && a.installation_id.has_value();
  const bool no_ids = !a.agent_type && !a.installation_id;
  // An agent needs both ids, and any other kind must have neither. The test of parsed comes first
  // because the rest dereferences it.
  if (!parsed || (*parsed == CommentAuthorKind::kAgent ? !agent_ids : !no_ids)) return base::Error::New(text);
  a.kind = *parsed;
  return a;
}

// Holds the rules that span several fields, so it can run only once the whole payload is decoded.
// The tests go from the author, through the causation chain, to where the text may be.
bool ConsistentComment(const TaskContextCommentPayload& c) {
  if (c.author.user_id.IsNil() || !ValidTaskAPIResponseTime(c.created_at)) return false;
  const bool agent = c.author.kind == CommentAuthorKind::kAgent;
  if (agent) {
    if (!c.author.agent_type || !c.author.installation_id) return false;
    // An agent's comment names its cause exactly when its hop count is at least 1. Hop 0 without a
    // cause and hop 2 with one pass; hop 0 with a cause and hop 2 without one fail.
    if (c.causation_comment_public_id.has_value() != (c.hop_count >= 1)) return false;
  } else if (c.author.agent_type || c.author.installation_id || c.hop_count != 0 || c.causation_comment_public_id) {
    return false;
  }
  // Deletion has to be tested before the two live cases. A deleted agent comment carries the fixed
  // deletion text and no reference, which the last line would refuse; having no reference, it also
  // calls for no untrusted entry.
  if (c.deleted) return c.body == kDeletedCommentBody && !c.untrusted_content_ref;
  // A person's text stays in the comment, under the same text limits that
  // DecodeUntrustedAgentContent applies to an agent's text.
  if (!agent) return c.body && ValidTaskAPIText(*c.body, 16384, false) && !c.untrusted_content_ref;
  // A null reference compares unequal to the id, so this one comparison requires the reference to
  // be present and to point at this very comment.
  return !c.body && c.untrusted_content_ref == c.comment_public_id;
}

// Each field is decoded on its own first, and the first failure returns at once. ConsistentComment
// comes last because it reads nearly all of them together.
base::Result<TaskContextCommentPayload> DecodeCommentPayload(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kContextCommentKeys));
  TaskContextCommentPayload c;
  ASSIGN_OR_RETURN(c.comment_public_id, PublicID(o["comment_public_id"], "tc_", "invalid Task context comment ID"));
  ASSIGN_OR_RETURN(c.author, DecodeCommentAuthor(o["author"]));
  ASSIGN_OR_RETURN(c.body, DecodeTaskAPINullableString(o["body"]));
  // A plain nullable string is enough here: ConsistentComment lets the reference through only as
  // null or as equal to comment_public_id, whose form was checked above.
  ASSIGN_OR_RETURN(c.untrusted_content_ref, DecodeTaskAPINullableString(o["untrusted_content_ref"]));
  ASSIGN_OR_RETURN(c.hop_count, HopCount(o["hop_count"], "invalid Task context comment hop count"));
  ASSIGN_OR_RETURN(c.causation_comment_public_id,
                   NullablePublicID(o["causation_comment_public_id"], "tc_", "invalid Task context comment causation"));
  ASSIGN_OR_RETURN(c.created_at, DecodeTaskAPICanonicalTime(o["created_at"]));
  ASSIGN_OR_RETURN(c.deleted, DecodeTaskAPIBool(o["deleted"]));
  if (!ConsistentComment(c)) return base::Error::New("invalid Task context comment payload");
  return c;
}

base::Result<TaskContextMentionPayload> DecodeMentionPayload(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kContextMentionKeys));
  TaskContextMentionPayload m;
  ASSIGN_OR_RETURN(m.comment_public_id,
                   PublicID(o["comment_public_id"], "tc_", "invalid Task context mention comment ID"));
  // The target is an object of its own with its own key list, so it is opened separately before
  // its fields are read.
  ASSIGN_OR_RETURN(ExactObject target, DecodeTaskAPIExactObject(o["target"], kMentionTargetKeys));
  ASSIGN_OR_RETURN(m.target.user_id, DecodeTaskAPICanonicalUUID(target["user_id"]));
  ASSIGN_OR_RETURN(m.target.agent_type, DecodeTaskAPINullableAgentType(target["agent_type"]));
  ASSIGN_OR_RETURN(m.created_at, DecodeTaskAPICanonicalTime(o["created_at"]));
  return m;
}

// Like DecodeCommentAuthor, decodes the nullable ids first and then tests them against the kind,
// with one text for each failure.
base::Result<TaskContextEventActor> DecodeActor(const jsonio::Value& raw) {
  const char* text = "invalid Task context event actor";
  auto o = DecodeTaskAPIExactObject(raw, kEventActorKeys);
  if (!o.ok()) return base::Error::New(text);
  TaskContextEventActor a;
  ASSIGN_OR_RETURN(std::string kind, Or(DecodeTaskAPIString((*o)["kind"]), text));
  ASSIGN_OR_RETURN(a.user_id, Or(DecodeTaskAPINullableUUID((*o)["user_id"]), text));
  ASSIGN_OR_RETURN(a.installation_id, Or(DecodeTaskAPINullableUUID((*o)["installation_id"]), text));
  auto parsed = ParseWire(kEventActorKindWire, kind);
  if (!parsed) return base::Error::New(text);
  a.kind = *parsed;
  // An agent needs both ids, a human a user id alone, and the system neither. A system actor with
  // a user id is therefore refused, as is a human with an installation id.
  const bool fits = a.kind == EventActorKind::kAgent   ? a.user_id && a.installation_id
                    : a.kind == EventActorKind::kHuman ? a.user_id && !a.installation_id
                                                       : !a.user_id && !a.installation_id;
  if (!fits) return base::Error::New(text);
  return a;
}

base::Result<TaskContextEventPayload> DecodeEventPayload(const jsonio::Value& raw) {
  const char* data_text = "invalid Task context event data";
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kContextEventKeys));
  TaskContextEventPayload e;
  const jsonio::Value& type = o["event_type"];
  // A value that is not a string becomes nullopt, so string_value is read only from strings and
  // both cases end in the error below.
  auto parsed = type.is_string() ? ParseWire(kEventTypeWire, type.string_value()) : std::nullopt;
  // The type must be known before the data can be judged, since it selects the rule. The data is
  // kept only after passing, so later code can rely on the members that its type's rule demands.
  if (!parsed || !ValidTaskContextEventData(*parsed, o["data"])) return base::Error::New(data_text);
  e.event_type = *parsed;
  e.data = o["data"];
  ASSIGN_OR_RETURN(e.actor, DecodeActor(o["actor"]));
  ASSIGN_OR_RETURN(e.created_at, DecodeTaskAPICanonicalTime(o["created_at"]));
  return e;
}

}  // namespace

base::Result<TaskContextConsumerResource> DecodeTaskContextConsumer(const jsonio::Value& raw) {
  const char* text = "invalid Task context consumer";
  auto o = DecodeTaskAPIExactObject(raw, kConsumerKeys);
  if (!o.ok()) return base::Error::New(text);
  auto delivered = DecodeTaskAPIInt64((*o)["delivered_seq"]);
  auto processed = DecodeTaskAPIInt64((*o)["processed_seq"]);
  // Equal positions mean that everything delivered has been processed. Processed 3 with delivered
  // 5 passes, 0 with 0 passes, and 6 with 5 fails.
  if (!delivered.ok() || !processed.ok() || *processed < 0 || *delivered < *processed) return base::Error::New(text);
  return TaskContextConsumerResource{*delivered, *processed};
}

// The kind selects the decoder for the payload, and only the matching optional is filled; the
// other two stay empty. TaskContextItemsInOrder relies on that when it compares two items of one
// kind.
base::Result<TaskContextItem> DecodeTaskContextItem(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kContextItemKeys));
  TaskContextItem item;
  auto seq = DecodeTaskAPIInt64(o["created_seq"]);
  // Sequences start at 1, so a consumer position of 0 lies before every item.
  if (!seq.ok() || *seq <= 0) return base::Error::New("invalid Task context item sequence");
  item.created_seq = *seq;
  const jsonio::Value& kind = o["kind"];
  auto parsed = kind.is_string() ? ParseWire(kTaskContextItemKindWire, kind.string_value()) : std::nullopt;
  if (!parsed) return base::Error::New("invalid Task context item kind");
  item.kind = *parsed;
  switch (item.kind) {
    case TaskContextItemKind::kComment: {
      ASSIGN_OR_RETURN(item.comment, DecodeCommentPayload(o["payload"]));
      break;
    }
    case TaskContextItemKind::kMention: {
      ASSIGN_OR_RETURN(item.mention, DecodeMentionPayload(o["payload"]));
      break;
    }
    case TaskContextItemKind::kTaskEvent: {
      ASSIGN_OR_RETURN(item.event, DecodeEventPayload(o["payload"]));
      break;
    }
  }
  return item;
}

// Repeats the comment's author, hop count and causation beside the text. UntrustedMatches compares
// these with the comment item, so a field added to the record must also be filled in
// ExpectedUntrusted or the comparison will not know its value.
base::Result<UntrustedAgentContent> DecodeUntrustedAgentContent(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(raw, kUntrustedContentKeys));
  UntrustedAgentContent u;
  ASSIGN_OR_RETURN(u.comment_public_id, PublicID(o["comment_public_id"], "tc_", "invalid untrusted Task comment ID"));
  ASSIGN_OR_RETURN(u.author_user_id, DecodeTaskAPICanonicalUUID(o["author_user_id"]));
  const jsonio::Value& type = o["author_agent_type"];
  // Unlike a comment author's agent type, this one may not be null, because an entry exists only
  // for an agent's comment.
  auto agent = type.is_string() ? ParseAgentType(type.string_value()) : std::nullopt;
  if (!agent) return base::Error::New("invalid untrusted Task agent type");
  u.author_agent_type = *agent;
  ASSIGN_OR_RETURN(u.author_installation_id, DecodeTaskAPICanonicalUUID(o["author_installation_id"]));
  ASSIGN_OR_RETURN(u.hop_count, HopCount(o["hop_count"], "invalid untrusted Task hop count"));
  ASSIGN_OR_RETURN(u.causation_comment_public_id,
                   NullablePublicID(o["causation_comment_public_id"], "tc_", "invalid untrusted Task causation"));
  // The same link between hop count and cause that ConsistentComment demands of agent comments,
  // tested here so that an entry is consistent even before it is matched.
  if (u.causation_comment_public_id.has_value() != (u.hop_count >= 1)) {
    return base::Error::New("invalid untrusted Task causation hop");
  }
  auto body = DecodeTaskAPIString(o["body"]);
  if (!body.ok() || !ValidTaskAPIText(*body, 16384, false)) return base::Error::New("invalid untrusted Task body");
  // The text is moved out only after its check, and body is not read again.
  u.body = std::move(*body);
  return u;
}

}  // namespace task
