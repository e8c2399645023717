/*
 * Turns a template name into fixed notification text and decides whether a link has the form
 * allowed for that template. One constant table drives both, so text and link checks agree on
 * which names exist. A link is checked against the origin, then as raw text, then as a parsed URL,
 * and last by the path and query its kind requires. No state is kept between calls, so they may
 * come in any order.
 */
#include "nativenotifier/content.h"

#include <algorithm>
#include <array>

#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"
#include "publicslug/publicslug.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"
#include "url/url.h"

namespace nativenotifier {
namespace {

enum class TargetKind { kNotificationsPage, kTask };

struct TemplateRow {
  std::string_view name;
  std::string_view body;  // empty for "aggregate", whose body holds the count
  TargetKind target;
};

// The size is written out: a tenth row does not compile until it is raised, and removing a row
// without lowering it leaves a blank row that FindTemplate would match for an empty name.
constexpr std::array<TemplateRow, 9> kTemplates{{
    {kTemplateMention, "你在任务中被提及", TargetKind::kTask},
    {kTemplateDueSoon, "任务即将到期", TargetKind::kTask},
    {kTemplateAggregate, "", TargetKind::kNotificationsPage},
    {kTemplateTeamInvite, "你有新的团队邀请", TargetKind::kNotificationsPage},
    {kTemplateTaskAssignment, "你有新的任务指派", TargetKind::kTask},
    {kTemplateOutputSubmitted, "任务有新的提交等待处理", TargetKind::kTask},
    {kTemplateOwnerUnassigned, "任务需要新的负责人", TargetKind::kTask},
    {kTemplateRootConfirmation, "任务需要本机目录确认", TargetKind::kTask},
    {kTemplateTaskUpdatePublished, "任务有新的成果更新", TargetKind::kTask},
}};

const TemplateRow* FindTemplate(std::string_view name) {
  auto row = std::find_if(kTemplates.begin(), kTemplates.end(), [name](const TemplateRow& r) { return r.name == name; });
  return row == kTemplates.end() ? nullptr : &*row;
}

constexpr std::string_view kNotificationsPath = "/notifications";
constexpr std::string_view kTasksPath = "/tasks/";
constexpr std::string_view kTeamQuery = "team_id=";

// The parsed origin must equal the input, so one that the parser would rewrite is refused instead
// of being normalised.
bool CanonicalOrigin(std::string_view origin) {
  auto parsed = serverurl::ParseHTTPSOrigin(origin);
  return parsed.ok() && *parsed == origin;
}

// Steps 2 to 5: the target is a plain https URL on the origin, written in its standard form,
// with a path free of empty and dot segments.
std::optional<url::URL> ParseTarget(std::string_view app_origin, std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetBytes || target.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Escapes may use either case, so the search runs on a lowered copy; %2F and %2f are both
  // refused before parsing.
  std::string lower = unicode::ToLowerASCII(target);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return std::nullopt;
  if (!target.starts_with("https://") || target.find('#') != std::string_view::npos) return std::nullopt;
  auto parsed = url::Parse(target);
  if (!parsed.ok()) return std::nullopt;
  const url::URL& u = *parsed;
  if (u.scheme != "https" || u.user.has_value() || !u.opaque.empty() || !u.fragment.empty() || u.force_fragment ||
      u.host.empty() || u.host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  // A host with a colon was refused above, so an origin that carries a port matches no target.
  // Comparing String() with the input refuses any spelling the parser would change.
  if ("https://" + u.host != app_origin || u.String() != target) return std::nullopt;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (u.path.find(bad) != std::string::npos) return std::nullopt;
  }
  return parsed.value();
}

// The path is judged as written, so an escaped character never passes for itself.
bool ValidTaskTarget(const url::URL& u) {
  const std::string path = u.EscapedPath();
  if (!path.starts_with(kTasksPath)) return false;
  std::string_view task = std::string_view(path).substr(kTasksPath.size());
  // The id must be the whole rest of the path: /tasks/t_x/edit leaves "t_x/edit" and fails on the
  // slash.
  if (task.find('/') != std::string_view::npos || !publicslug::DecodeWithPrefix("t_", task).ok()) return false;
  std::string_view query = u.raw_query;
  // All text after the key is taken as the UUID, so an added "&x=1" becomes part of the value and
  // fails.
  return query.starts_with(kTeamQuery) && CanonicalUUID(query.substr(kTeamQuery.size()));
}

}  // namespace

bool ValidTemplate(std::string_view template_name) { return FindTemplate(template_name) != nullptr; }

base::Result<LocalText> LocalContent(std::string_view template_name, std::optional<std::int64_t> aggregate_count) {
  const TemplateRow* row = FindTemplate(template_name);
  if (row == nullptr) return base::Error(kErrInvalidMessage);
  if (template_name == kTemplateAggregate) {
    if (!aggregate_count.has_value() || *aggregate_count < 2) return base::Error(kErrInvalidMessage);
    return LocalText{std::string(kNotificationTitle),
                     "你有 " + std::to_string(*aggregate_count) + " 条新的 Morvane 通知"};
  }
  if (aggregate_count.has_value()) return base::Error(kErrInvalidMessage);
  return LocalText{std::string(kNotificationTitle), std::string(row->body)};
}

base::Status ValidateTarget(std::string_view app_origin, std::string_view template_name, std::string_view target) {
  const TemplateRow* row = FindTemplate(template_name);
  if (row == nullptr || !CanonicalOrigin(app_origin)) return base::Error(kErrInvalidTarget);
  auto parsed = ParseTarget(app_origin, target);
  if (!parsed) return base::Error(kErrInvalidTarget);
  // The path is compared whole, so /notifications/ is refused. force_query is tested as well
  // because a bare trailing "?" leaves raw_query empty.
  bool valid = row->target == TargetKind::kNotificationsPage
                   ? parsed->EscapedPath() == kNotificationsPath && parsed->raw_query.empty() && !parsed->force_query
                   : ValidTaskTarget(*parsed);
  return valid ? base::Ok() : base::Error(kErrInvalidTarget);
}

base::Status ValidateAnyTarget(std::string_view app_origin, std::string_view target) {
  // Rows are tried in table order: a task link passes at the first row, a notifications page link
  // at the third, "aggregate".
  for (const TemplateRow& row : kTemplates) {
    if (ValidateTarget(app_origin, row.name, target).ok()) return base::Ok();
  }
  return base::Error(kErrInvalidTarget);
}

}  // namespace nativenotifier
