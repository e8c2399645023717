// Reading a task context page and its acknowledgement.
#include "jsonio/read.h"
#include "task/context.h"
#include "task/resource.h"
#include "task/wire.h"

namespace task {
namespace {

// DecodeGetTaskContextResponse gives this one text for any failure, so the more specific texts
// from DecodePage do not reach its caller. The acknowledgement path uses it just for a body that
// cannot be read as JSON.
const char* kContextResponse = "invalid Task context response";

// One JSON value of at most 1 MiB, valid UTF-8, no key repeated at any depth.
base::Result<jsonio::Value> ReadTaskContextJSON(std::string_view body) {
  // The length is tested before the parser runs, so an empty or oversized body costs no parsing. A
  // body of exactly the limit passes.
  if (body.empty() || body.size() > kMaxTaskContextResponseBytes) return base::Error::New(kContextResponse);
  jsonio::ReadOptions options;
  options.max_bytes = kMaxTaskContextResponseBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kRefuse;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  options.trailing_data = jsonio::TrailingData::kRefuse;
  auto value = jsonio::Parse(body, options);
  if (!value.ok()) return base::Error::New(kContextResponse);
  return value;
}

template <class T, class Decode>
base::Status DecodeList(const jsonio::Value& raw, std::vector<T>& out, Decode decode) {
  // Elements are appended in wire order, which the index-based comparisons in ValidPage and
  // UntrustedMatches depend on. The first bad element ends the loop with its own error and leaves
  // the earlier ones in out, so a caller must drop the list on failure, as DecodePage does by
  // returning.
  ASSIGN_OR_RETURN(const jsonio::Value::Array* array, DecodeTaskAPIRawArray(raw));
  for (const auto& element : *array) {
    ASSIGN_OR_RETURN(T value, decode(element));
    out.push_back(std::move(value));
  }
  return base::Ok();
}

base::Result<TaskContextPage> DecodePage(const jsonio::Value& value) {
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(value, kContextPageKeys));
  TaskContextPage page;
  auto origin = DecodeTaskAPIString(o["update_origin_public_id"]);
  if (!origin.ok() || !ValidTaskAPIPublicID("tu_", *origin)) return base::Error::New("invalid Task context update origin");
  page.update_origin_public_id = *origin;
  ASSIGN_OR_RETURN(page.task, DecodeTaskAPIResource(o["task"]));
  const jsonio::Value& outputs = o["outputs"];
  // The count is tested before any element is decoded: 100 outputs pass, 101 fail.
  if (!outputs.is_array() || outputs.array().size() > 100) return base::Error::New("invalid Task context outputs");
  RETURN_IF_ERROR(DecodeList(outputs, page.outputs, DecodeTaskAPIOutput));
  RETURN_IF_ERROR(DecodeList(o["untrusted_agent_content"], page.untrusted_agent_content, DecodeUntrustedAgentContent));
  RETURN_IF_ERROR(DecodeList(o["items"], page.items, DecodeTaskContextItem));
  ASSIGN_OR_RETURN(page.consumer, DecodeTaskContextConsumer(o["consumer"]));
  ASSIGN_OR_RETURN(page.next_cursor, DecodeTaskAPINullableString(o["next_cursor"]));
  return page;
}

// The untrusted entries the page's agent comments call for, in item order, without bodies.
std::vector<UntrustedAgentContent> ExpectedUntrusted(const TaskContextPage& page, bool& ok) {
  std::vector<UntrustedAgentContent> expected;
  for (const auto& item : page.items) {
    // Comments without a reference need no entry. By the rules of ConsistentComment these are
    // people's comments and deleted ones.
    if (!item.comment || !item.comment->untrusted_content_ref) continue;
    const TaskContextCommentPayload& c = *item.comment;
    // Both optionals are dereferenced below, so a missing one has to stop here. The function only
    // ever clears ok, so the caller must set it to true first.
    if (!c.author.agent_type || !c.author.installation_id) {
      ok = false;
      return {};
    }
    // The body is left empty because the comment item does not carry the agent's text and there is
    // nothing to compare it with.
    expected.push_back({c.comment_public_id, c.author.user_id, *c.author.agent_type, *c.author.installation_id,
                        c.hop_count, c.causation_comment_public_id, ""});
  }
  return expected;
}

// Compares the lists position by position. If the items hold a person's comment tc_1 and agent
// comments tc_2 and tc_3, the entries must be exactly tc_2, tc_3; a missing, extra, repeated or
// swapped entry fails.
bool UntrustedMatches(const TaskContextPage& page) {
  bool ok = true;
  std::vector<UntrustedAgentContent> expected = ExpectedUntrusted(page, ok);
  if (!ok || expected.size() != page.untrusted_agent_content.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Works on a copy, so clearing the body for the comparison leaves the page's text in place.
    UntrustedAgentContent got = page.untrusted_agent_content[i];
    got.body.clear();
    if (!(got == expected[i])) return false;
  }
  return true;
}

bool ValidPage(const TaskContextQuery& query, const TaskContextPage& page) {
  const TaskResource& t = page.task;
  // Ties the answer to the question: a well-formed page about another team or task is refused.
  if (!ValidTaskResource(t) || t.team_id != query.team_id || t.public_id != query.task_public_id) return false;
  if (t.archived_at) return false;
  const auto& consumer = page.consumer;
  if (consumer.processed_seq < 0 || consumer.delivered_seq < consumer.processed_seq) return false;
  if (page.next_cursor && !page.next_cursor->starts_with("tctx_")) return false;
  for (const auto& output : page.outputs) {
    if (!ValidTaskOutputResource(output)) return false;
  }
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    // With delivered_seq 7, an item of sequence 7 passes and one of 8 fails. A page without items
    // skips this loop and may have a delivered_seq of 0.
    if (page.items[i].created_seq <= 0 || page.items[i].created_seq > consumer.delivered_seq) return false;
    // Comparing neighbours is enough to order the whole list. The order is strict, so it also
    // refuses a repeated comment or mention.
    if (i > 0 && !TaskContextItemsInOrder(page.items[i - 1], page.items[i])) return false;
  }
  return UntrustedMatches(page);
}

}  // namespace

base::Result<TaskContextPage> DecodeGetTaskContextResponse(const TaskContextQuery& query, std::string_view body) {
  const base::Error invalid = base::Error::New(kContextResponse);
  auto value = ReadTaskContextJSON(body);
  if (!value.ok()) return invalid;
  auto page = DecodePage(*value);
  if (!page.ok() || !ValidPage(query, *page)) return invalid;
  return page;
}

base::Result<TaskContextConsumerResource> DecodeAckTaskContextResponse(const TaskContextAckInput& input,
                                                                       std::string_view body) {
  static constexpr std::array<std::string_view, 1> kKeys{"consumer"};
  ASSIGN_OR_RETURN(jsonio::Value value, ReadTaskContextJSON(body));
  ASSIGN_OR_RETURN(ExactObject o, DecodeTaskAPIExactObject(value, kKeys));
  auto consumer = DecodeTaskContextConsumer(o["consumer"]);
  // The service may be ahead of this acknowledgement but not behind it: after acknowledging up to
  // 5, an answer of 5 or 9 passes and 4 fails.
  if (!consumer.ok() || consumer->processed_seq < input.processed_up_to_seq) {
    return base::Error::New("invalid Task context ack response");
  }
  return consumer;
}

}  // namespace task
