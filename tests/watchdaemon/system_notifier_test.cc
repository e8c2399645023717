#include "watchdaemon/system_notifier.h"

#include <gtest/gtest.h>

#include "nativenotifier/errors.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

TEST(SystemNotifier, KnownHostReportsTheUnavailablePackage) {
  auto notifier = NewSystemNotifierForHost("codex", "/tmp/app");
  auto ctx = base::Context::Background();
  NativeNotificationStateReport report = notifier->NativeNotificationRuntimeState(ctx);
  EXPECT_EQ(report.state.status, "package_unavailable");
  EXPECT_EQ(report.state.host, "codex");
  EXPECT_EQ(report.state.platform, "windows");
  EXPECT_EQ(report.state.identity, "Morvane.Codex.Notifier");
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->Is(nativenotifier::kErrPackageUnavailable));
  EXPECT_TRUE(notifier->ConfigureNativeNotification(ctx, "enable").error().Is(nativenotifier::kErrPackageUnavailable));
  EXPECT_TRUE(notifier->Show(ctx, Notification{}).error().Is(kErrNotificationUnavailable));
}

TEST(SystemNotifier, UnknownHostIsEmptyAndUnavailable) {
  auto notifier = NewSystemNotifierForHost("claude", "/tmp/app");
  NativeNotificationStateReport report = notifier->NativeNotificationRuntimeState(base::Context::Background());
  EXPECT_TRUE(report.state.host.empty());
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->Is(nativenotifier::kErrUnavailable));
}

}  // namespace
}  // namespace watchdaemon
