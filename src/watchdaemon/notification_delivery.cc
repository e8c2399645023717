/*
 * Turns items of the notification feed into a template name and a web app URL, and passes them to
 * the daemon's notifier. RunNotificationWorker gives the worker a NotificationDisplayer, which
 * asks its NotificationFactory for the notification and then calls Show. Single items pass
 * ValidNotification while they are built; aggregates are built without that check.
 */
#include "watchdaemon/notification_delivery.h"

#include <array>

#include "nativenotifier/content.h"
#include "publicslug/publicslug.h"
#include "url/url.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

using apiclient::NotificationKind;

struct KindRow {
  NotificationKind kind;
  std::string_view template_name;
};

// Both mention kinds share one template. A kind without a row here makes NotificationFor answer
// that the item is unbuildable, so a new kind needs a row before it can be shown.
constexpr std::array<KindRow, 8> kKindTemplates{{
    {NotificationKind::kDueSoon, nativenotifier::kTemplateDueSoon},
    {NotificationKind::kTeamInvite, nativenotifier::kTemplateTeamInvite},
    {NotificationKind::kMentionUser, nativenotifier::kTemplateMention},
    {NotificationKind::kMentionAgent, nativenotifier::kTemplateMention},
    {NotificationKind::kTaskAssignment, nativenotifier::kTemplateTaskAssignment},
    {NotificationKind::kOutputSubmitted, nativenotifier::kTemplateOutputSubmitted},
    {NotificationKind::kOwnerUnassigned, nativenotifier::kTemplateOwnerUnassigned},
    {NotificationKind::kTaskUpdatePublished, nativenotifier::kTemplateTaskUpdatePublished},
}};

base::Error Unbuildable() { return base::Error(notificationworker::kErrUnbuildableNotification); }

}  // namespace

// The origin given to ValidateTarget is rebuilt from the URL's own host, so a pass shows that the
// URL fits its template on that host, not that the host is the app's. The system notifier's Show
// compares with its own origin for that.
bool ValidNotification(const Notification& notification) {
  std::optional<std::int64_t> count;
  if (notification.aggregate_count != 0) count = notification.aggregate_count;
  if (!nativenotifier::LocalContent(notification.template_name, count).ok()) return false;
  if (!notification.url.starts_with("https://")) return false;
  auto parsed = url::Parse(notification.url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->host.empty()) return false;
  return nativenotifier::ValidateTarget("https://" + parsed->host, notification.template_name, notification.url).ok();
}

base::Result<Notification> NotificationFactory::NotificationFor(const apiclient::NotificationResource& item) const {
  const KindRow* row = nullptr;
  for (const KindRow& candidate : kKindTemplates) {
    if (candidate.kind == item.kind) row = &candidate;
  }
  if (row == nullptr) return Unbuildable();
  Notification notification;
  notification.template_name = std::string(row->template_name);
  if (item.task_public_id.has_value()) {
    // The public id is joined into the URL without escaping, so it must first decode as a "t_"
    // slug. A task without a team is refused because the link needs team_id.
    if (item.team_id.IsNil() || !publicslug::DecodeWithPrefix("t_", *item.task_public_id).ok()) return Unbuildable();
    notification.url = app_origin_ + "/tasks/" + *item.task_public_id + "?team_id=" + item.team_id.String();
  } else {
    notification.url = app_origin_ + "/notifications";
  }
  if (!ValidNotification(notification)) return Unbuildable();
  return notification;
}

Notification NotificationFactory::AggregateNotification(std::int64_t count) const {
  return Notification{std::string(nativenotifier::kTemplateAggregate), count, app_origin_ + "/notifications"};
}

base::Status NotificationDisplayer::ShowAggregate(const base::Context& ctx, std::int64_t count) {
  if (notifier_ == nullptr) return base::Error(kErrNotificationUnavailable);
  return notifier_->Show(ctx, factory_.AggregateNotification(count));
}

base::Status NotificationDisplayer::ShowNotification(const base::Context& ctx,
                                                     const apiclient::NotificationResource& item) {
  // The item is built before the notifier is looked at, so an unbuildable item reports that error
  // even when there is no notifier.
  ASSIGN_OR_RETURN(Notification notification, factory_.NotificationFor(item));
  if (notifier_ == nullptr) return base::Error(kErrNotificationUnavailable);
  return notifier_->Show(ctx, notification);
}

void RunNotificationWorker(const base::Context& ctx, notificationworker::API& api, std::shared_ptr<Notifier> notifier,
                           const std::string& app_origin, const base::Clock& clock) {
  std::unique_ptr<NotificationDisplayer> displayer;
  // Without a notifier the displayer stays null and the worker is handed a null pointer. The
  // displayer is declared before the worker, which holds only its raw address, and so outlives it;
  // the call returns once Run does.
  if (notifier != nullptr) displayer = std::make_unique<NotificationDisplayer>(std::move(notifier), NotificationFactory(app_origin));
  auto worker = notificationworker::Worker::NewPrevalidatedAPI(&api, displayer.get());
  worker.Run(ctx, clock, notificationworker::kPollInterval);
}

}  // namespace watchdaemon
