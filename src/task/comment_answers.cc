// Answers of comment creation, and the comment record's rule.
#include <algorithm>
#include <set>
#include <utility>

#include "task/answers.h"
#include "task/record_json.h"
#include "task/wire.h"

namespace task {
namespace {

// A mention as compared: the user and the agent type text, empty for the person.
using MentionKey = std::pair<uuid::UUID, std::string_view>;

MentionKey KeyOf(const uuid::UUID& user, const std::optional<AgentType>& type) {
  return {user, type ? WireText(*type) : std::string_view()};
}

template <class Mentions>
std::vector<MentionKey> CanonicalMentionKeys(const Mentions& mentions) {
  // The set sorts the keys and drops repeats, so lists are compared by content: B, A, A gives the
  // same keys as A, B.
  std::set<MentionKey> keys;
  for (const auto& m : mentions) keys.insert(KeyOf(m.user_id, m.agent_type));
  return {keys.begin(), keys.end()};
}

bool ValidCommentAuthor(const CommentResource& c) {
  const CommentAuthorResource& a = c.author;
  // The name's own size is passed where the comment body has 16384, so no fixed length applies to
  // names here.
  if (a.user_id.IsNil() || !ValidTaskAPIText(a.display_name, a.display_name.size(), false)) return false;
  if (a.kind == CommentAuthorKind::kHuman) {
    // A person's comment cannot be part of a reply chain, so it has no cause and no hops. An
    // agent's comment must name its agent type.
    return !a.agent_type && c.hop_count == 0 && !c.causation_comment_public_id;
  }
  return a.agent_type.has_value();
}

bool ValidCommentResponse(const TaskCommentInput& in, int status, const CommentResource& c) {
  if (c.author.kind != CommentAuthorKind::kAgent) return false;
  // An input with a cause must get that same cause back with 1 to 3 hops. Without a cause the
  // answer must be a 201 with no hops, so a 200 gets past this point only for a reply.
  if (!in.causation_comment_public_id.empty()) {
    if (c.hop_count < 1 || c.hop_count > 3 || c.causation_comment_public_id != in.causation_comment_public_id) {
      return false;
    }
  } else if (status != 201 || c.hop_count != 0 || c.causation_comment_public_id) {
    return false;
  }
  // A 200 is the service's answer to a repeated reply; it is not compared further.
  if (status == 200) return true;
  return !c.deleted && c.body == in.body && CanonicalMentionKeys(in.mentions) == CanonicalMentionKeys(c.mentions);
}

}  // namespace

bool ValidTaskCommentResource(const CommentResource& c) {
  if (!ValidTaskAPIPublicID("tc_", c.public_id) || c.created_seq <= 0) return false;
  if (c.mentions.size() > 20 || c.hop_count < 0 || c.hop_count > 3) return false;
  if (c.causation_comment_public_id && !ValidTaskAPIPublicID("tc_", *c.causation_comment_public_id)) return false;
  if (!ValidTaskAPIResponseTime(c.created_at)) return false;
  // A deleted comment must carry exactly the fixed text in place of its body; only a live body is
  // checked as text.
  if (c.deleted ? c.body != kDeletedCommentBody : !ValidTaskAPIText(c.body, 16384, false)) return false;
  if (!ValidCommentAuthor(c)) return false;
  std::set<MentionKey> seen;
  for (const auto& m : c.mentions) {
    // User and agent type together must be unique: one user may appear once as a person and once
    // for each agent type.
    if (m.user_id.IsNil() || !seen.insert(KeyOf(m.user_id, m.agent_type)).second) return false;
  }
  return true;
}

base::Result<CommentResource> DecodeTaskAPIComment(const jsonio::Value& raw) {
  ASSIGN_OR_RETURN(CommentResource c, DecodeWireRecord(raw, CommentFields()));
  if (!ValidTaskCommentResource(c)) return base::Error::New("invalid Task comment");
  return c;
}

base::Result<CommentResource> DecodeCreateTaskCommentResponse(const TaskCommentInput& input, int status,
                                                              std::string_view body) {
  static constexpr std::array<std::string_view, 1> kKeys{"comment"};
  const base::Error invalid = base::Error::New("invalid Task comment response");
  auto value = ReadTaskAPIResponseJSON(body);
  if (!value.ok()) return invalid;
  auto object = DecodeTaskAPIExactObject(*value, kKeys);
  if (!object.ok()) return invalid;
  // The comment has passed the record's own rule by the time it is compared with the input, so
  // ValidCommentResponse checks only what depends on the request and the status.
  auto comment = DecodeTaskAPIComment((*object)["comment"]);
  if (!comment.ok() || !ValidCommentResponse(input, status, *comment)) return invalid;
  return comment;
}

}  // namespace task
