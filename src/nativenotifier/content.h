// What a native notification says and where it leads. Both programs build the visible title and
// body from the template alone (no text the service sends ever reaches the screen), and both
// accept a target only in one of the two forms the web app serves:
//   notifications page  <app origin>/notifications
//   task                <app origin>/tasks/<t_ public id>?team_id=<canonical team UUID>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nativenotifier {

// The nine templates.
inline constexpr std::string_view kTemplateMention = "mention";
inline constexpr std::string_view kTemplateDueSoon = "due_soon";
inline constexpr std::string_view kTemplateAggregate = "aggregate";
inline constexpr std::string_view kTemplateTeamInvite = "team_invite";
inline constexpr std::string_view kTemplateTaskAssignment = "task_assignment";
inline constexpr std::string_view kTemplateOutputSubmitted = "output_submitted";
inline constexpr std::string_view kTemplateOwnerUnassigned = "owner_unassigned";
inline constexpr std::string_view kTemplateRootConfirmation = "root_confirmation";
inline constexpr std::string_view kTemplateTaskUpdatePublished = "task_update_published";

bool ValidTemplate(std::string_view template_name);

inline constexpr std::string_view kNotificationTitle = "Morvane";
inline constexpr std::size_t kMaxTargetBytes = 2048;

struct LocalText {
  std::string title;
  std::string body;
};

// The title and body of a template. "aggregate" needs a count of at least 2; every other
// template needs no count at all (a present count, 0 included, is refused). kErrInvalidMessage.
base::Result<LocalText> LocalContent(std::string_view template_name, std::optional<std::int64_t> aggregate_count);

// Whether `target` is the one accepted target form of the template on `app_origin`, which must
// itself be a canonical HTTPS origin. Every failure is the one kErrInvalidTarget.
base::Status ValidateTarget(std::string_view app_origin, std::string_view template_name, std::string_view target);
// Whether `target` is the accepted target of some template on `app_origin`: what a click on a
// notification may open once its template is no longer known. kErrInvalidTarget.
base::Status ValidateAnyTarget(std::string_view app_origin, std::string_view target);

// The click on a notification, as a notification service that lists its actions names it.
inline constexpr std::string_view kOpenActionLabel = "打开";

}  // namespace nativenotifier
