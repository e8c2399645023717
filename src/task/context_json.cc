// The JSON forms of the task context records, keys in wire order.
#include "task/context.h"
#include "task/record_json.h"

namespace task {
namespace {

// The author object is completed first and then moved into the comment. Each key is set whether or
// not its optional field has a value, so the set of keys is the same for a live and a deleted
// comment, or a person and an agent.
jsonio::Value CommentJSON(const TaskContextCommentPayload& c) {
  jsonio::Value author = jsonio::Value::EmptyObject();
  author.Set("user_id", UUIDJSON(c.author.user_id));
  author.Set("kind", TextJSON(WireText(c.author.kind)));
  author.Set("agent_type", OptionalAgentTypeJSON(c.author.agent_type));
  author.Set("installation_id", OptionalUUIDJSON(c.author.installation_id));
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("comment_public_id", TextJSON(c.comment_public_id));
  v.Set("author", std::move(author));
  v.Set("body", OptionalStringJSON(c.body));
  v.Set("untrusted_content_ref", OptionalStringJSON(c.untrusted_content_ref));
  v.Set("hop_count", jsonio::Value::Int(c.hop_count));
  v.Set("causation_comment_public_id", OptionalStringJSON(c.causation_comment_public_id));
  v.Set("created_at", TimeJSON(c.created_at));
  v.Set("deleted", jsonio::Value::Bool(c.deleted));
  return v;
}

jsonio::Value MentionJSON(const TaskContextMentionPayload& m) {
  jsonio::Value target = jsonio::Value::EmptyObject();
  target.Set("user_id", UUIDJSON(m.target.user_id));
  // A target without an agent type still gets the key, through the optional helper.
  target.Set("agent_type", OptionalAgentTypeJSON(m.target.agent_type));
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("comment_public_id", TextJSON(m.comment_public_id));
  v.Set("target", std::move(target));
  v.Set("created_at", TimeJSON(m.created_at));
  return v;
}

jsonio::Value EventJSON(const TaskContextEventPayload& e) {
  jsonio::Value actor = jsonio::Value::EmptyObject();
  actor.Set("kind", TextJSON(WireText(e.actor.kind)));
  actor.Set("user_id", OptionalUUIDJSON(e.actor.user_id));
  actor.Set("installation_id", OptionalUUIDJSON(e.actor.installation_id));
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("event_type", TextJSON(WireText(e.event_type)));
  v.Set("actor", std::move(actor));
  // The data goes out as it stands. Whether it fits the event type is not checked here; that is
  // the job of ValidTaskContextEventData.
  v.Set("data", e.data);
  v.Set("created_at", TimeJSON(e.created_at));
  return v;
}

}  // namespace

base::Result<jsonio::Value> ToJSON(const TaskContextItem& item) {
  // A kind without a wire text is refused before the switch, which has no default case.
  if (item.created_seq <= 0 || WireText(item.kind).empty()) return base::Error::New("invalid Task context item");
  // Each has_value() adds 0 or 1, so this is the number of payloads set. The cases need both of
  // their tests: a comment item that also has an event counts 2 and fails the first, while one
  // that has only a mention counts 1 and fails the second.
  const int payloads = item.comment.has_value() + item.mention.has_value() + item.event.has_value();
  jsonio::Value payload;
  switch (item.kind) {
    case TaskContextItemKind::kComment:
      if (payloads != 1 || !item.comment) return base::Error::New("invalid Task context comment item");
      payload = CommentJSON(*item.comment);
      break;
    case TaskContextItemKind::kMention:
      if (payloads != 1 || !item.mention) return base::Error::New("invalid Task context mention item");
      payload = MentionJSON(*item.mention);
      break;
    case TaskContextItemKind::kTaskEvent:
      if (payloads != 1 || !item.event) return base::Error::New("invalid Task context event item");
      payload = EventJSON(*item.event);
      break;
  }
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("created_seq", jsonio::Value::Int(item.created_seq));
  v.Set("kind", TextJSON(WireText(item.kind)));
  v.Set("payload", std::move(payload));
  return v;
}

jsonio::Value ToJSON(const TaskContextConsumerResource& c) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("delivered_seq", jsonio::Value::Int(c.delivered_seq));
  v.Set("processed_seq", jsonio::Value::Int(c.processed_seq));
  return v;
}

// The agent type and installation are plain fields here, while a feed comment's author has them as
// optional, so an untrusted body is written together with the agent and installation it came from.
jsonio::Value ToJSON(const UntrustedAgentContent& u) {
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("comment_public_id", TextJSON(u.comment_public_id));
  v.Set("author_user_id", UUIDJSON(u.author_user_id));
  v.Set("author_agent_type", TextJSON(WireText(u.author_agent_type)));
  v.Set("author_installation_id", UUIDJSON(u.author_installation_id));
  v.Set("hop_count", jsonio::Value::Int(u.hop_count));
  v.Set("causation_comment_public_id", OptionalStringJSON(u.causation_comment_public_id));
  v.Set("body", TextJSON(u.body));
  return v;
}

base::Result<jsonio::Value> ToJSON(const TaskContextPage& page) {
  jsonio::Value outputs = jsonio::Value::EmptyArray();
  for (const auto& o : page.outputs) outputs.Append(ToJSON(o));
  jsonio::Value untrusted = jsonio::Value::EmptyArray();
  for (const auto& u : page.untrusted_agent_content) untrusted.Append(ToJSON(u));
  jsonio::Value items = jsonio::Value::EmptyArray();
  // Items are the one part of the page whose conversion can fail. The first bad one ends the call
  // with its own error, before the page object is begun, so a page is not written with an item
  // left out. The order of the items is kept as given; TaskContextItemsInOrder is not applied
  // here.
  for (const auto& item : page.items) {
    ASSIGN_OR_RETURN(jsonio::Value v, ToJSON(item));
    items.Append(std::move(v));
  }
  // This is a new value, not the loop's `v`, which ended with each pass. The three arrays were
  // built beforehand and are moved in, so they must not be used after their Set call.
  jsonio::Value v = jsonio::Value::EmptyObject();
  v.Set("task", ToJSON(page.task));
  v.Set("update_origin_public_id", TextJSON(page.update_origin_public_id));
  v.Set("outputs", std::move(outputs));
  v.Set("untrusted_agent_content", std::move(untrusted));
  v.Set("items", std::move(items));
  v.Set("consumer", ToJSON(page.consumer));
  v.Set("next_cursor", OptionalStringJSON(page.next_cursor));
  return v;
}

}  // namespace task
