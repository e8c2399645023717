#include "watchdaemon/root_confirmation.h"

#include <gtest/gtest.h>

#include <vector>

#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

class RecordingNotifier : public Notifier {
 public:
  base::Status Show(const base::Context&, const Notification& n) override {
    shown.push_back(n);
    return base::Error(kErrNotificationUnavailable);  // a failing notifier changes nothing
  }
  std::vector<Notification> shown;
};

constexpr char kAppOrigin[] = "https://app.morvane.test";
constexpr char kBoundTeam[] = "0b7f3c52-6d43-4c1e-9a59-5e2f0d7c8a11";

RootConfirmationRequest ValidRequest() {
  RootConfirmationRequest request;
  request.identity.server_origin = kAppOrigin;
  request.identity.team_id = *uuid::Parse(kBoundTeam);
  request.identity.task_public_id = "t_AAAAAAAAAAAAAAAA";
  request.identity.user_id = *uuid::Parse("5d1c1f7e-2a64-4a7b-8f11-0c3f4a5b6c7d");
  request.identity.installation_id = *uuid::Parse("9e8d7c6b-5a49-4837-a625-140f1e2d3c4b");
  request.normalize_root = [](const std::string& root) -> base::Result<std::string> { return root; };
  return request;
}

TEST(RootConfirmation, InvalidIdentitiesAreRefusedWithoutAsking) {
  struct Case {
    const char* name;
    void (*breach)(RootConfirmationRequest&);
  };
  const Case cases[] = {
      {"trailing slash", [](RootConfirmationRequest& r) { r.identity.server_origin += "/"; }},
      {"upper case", [](RootConfirmationRequest& r) { r.identity.server_origin = "https://App.morvane.test"; }},
      {"port", [](RootConfirmationRequest& r) { r.identity.server_origin += ":443"; }},
      {"nil team", [](RootConfirmationRequest& r) { r.identity.team_id = uuid::UUID(); }},
      {"nil user", [](RootConfirmationRequest& r) { r.identity.user_id = uuid::UUID(); }},
      {"nil installation", [](RootConfirmationRequest& r) { r.identity.installation_id = uuid::UUID(); }},
      {"task update id", [](RootConfirmationRequest& r) { r.identity.task_public_id = "tu_AAAAAAAAAAAAAAAA"; }},
      {"no normaliser", [](RootConfirmationRequest& r) { r.normalize_root = nullptr; }},
  };
  for (const Case& c : cases) {
    auto notifier = std::make_shared<RecordingNotifier>();
    BackgroundRootConfirmer confirmer(notifier, kAppOrigin);
    RootConfirmationRequest request = ValidRequest();
    c.breach(request);
    EXPECT_FALSE(request.Valid()) << c.name;
    auto root = confirmer.ConfirmRoot(base::Context::Background(), request);
    ASSERT_FALSE(root.ok()) << c.name;
    EXPECT_TRUE(root.error().Is(kErrRootConfirmationRequired)) << c.name;
    EXPECT_TRUE(notifier->shown.empty()) << c.name;
  }
}

TEST(RootConfirmation, BackgroundConfirmerPointsAtTheTaskPageAndRefuses) {
  auto notifier = std::make_shared<RecordingNotifier>();
  BackgroundRootConfirmer confirmer(notifier, kAppOrigin);
  auto root = confirmer.ConfirmRoot(base::Context::Background(), ValidRequest());
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(root.error().Is(kErrRootConfirmationRequired));
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].template_name, "root_confirmation");
  EXPECT_EQ(notifier->shown[0].aggregate_count, 0);
  EXPECT_EQ(notifier->shown[0].url, std::string(kAppOrigin) + "/tasks/t_AAAAAAAAAAAAAAAA?team_id=" + kBoundTeam);
}

TEST(RootConfirmation, BackgroundConfirmerShowsNothingForAnotherOrigin) {
  auto notifier = std::make_shared<RecordingNotifier>();
  BackgroundRootConfirmer confirmer(notifier, "https://other.morvane.test");
  EXPECT_FALSE(confirmer.ConfirmRoot(base::Context::Background(), ValidRequest()).ok());
  EXPECT_TRUE(notifier->shown.empty());
}

}  // namespace
}  // namespace watchdaemon
