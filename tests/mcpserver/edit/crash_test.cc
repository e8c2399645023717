// An edit intent stopped at every checkpoint (right after each journal write, and between a
// remote step and its record), in process by the coordinator's test hook and as a child process
// ended at once by the system. The next calls of a fresh coordinator with the same key and handle must
// end the intent as the journal says (acquiring again, asking again, cancelling again,
// releasing again) and leave no lease held on the service.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "edit_fixture.h"
#include "support/temp_dir.h"
#include "localsync/child_process.h"

namespace mcpserver::edit {
namespace {

using localsync::JournalPhase;
using testing::EditTest;
using Hook = std::function<base::Status(std::string_view)>;

enum class Scenario { kDirect, kRegistering, kAsking, kAccepted, kCancelling };
constexpr Scenario kScenarios[] = {Scenario::kDirect, Scenario::kRegistering, Scenario::kAsking, Scenario::kAccepted,
                                   Scenario::kCancelling};
const char* NameOf(Scenario s) {
  switch (s) {
    case Scenario::kDirect: return "direct";
    case Scenario::kRegistering: return "registering";
    case Scenario::kAsking: return "asking";
    case Scenario::kAccepted: return "accepted";
    case Scenario::kCancelling: return "cancelling";
  }
  return "";
}
Scenario ScenarioNamed(const std::string& name) {
  for (Scenario s : kScenarios) {
    if (name == NameOf(s)) return s;
  }
  return Scenario::kDirect;
}

// A hook that stops the call at its `stop`-th checkpoint, after `at_stop`.
Hook StopAt(std::size_t stop, std::function<void()> at_stop = nullptr) {
  auto count = std::make_shared<std::size_t>(0);
  return [=](std::string_view) -> base::Status {
    if ((*count)++ != stop) return base::Ok();
    if (at_stop) at_stop();
    return base::Error::New("stopped by test");
  };
}

// What one scenario works on.
struct Target {
  std::string root;
  std::string slug;
  std::string resume;
  // Every case asks under a key of its own: the service replays a request or a registration
  // made under a key it has seen.
  std::string key;
};

// The calls of a scenario that run under the hook: its request and, once acquired, the release.
// The last handle any call minted is written to `handle_file` (read back by the parent of a
// killed child). Answers the handle.
std::string RunHooked(EditCoordinator& edit, const base::Context& ctx, Scenario s, const Target& t,
                      const std::string& handle_file) {
  RequestEditOutput out = edit.RequestEdit(ctx, {t.root, t.slug, t.resume, t.key, s == Scenario::kCancelling});
  if (out.lease_handle.empty()) return "";
  support::WriteFile(handle_file, out.lease_handle);
  edit.ReleaseEdit(ctx, {t.root, out.lease_handle, "ck_release"});
  return out.lease_handle;
}

class EditCrashTest : public EditTest {
 protected:
  Target Arrange(Scenario s, const std::string& name) {
    switch (s) {
      case Scenario::kDirect: return Target{site_, slug_, "prepare_publish", NextKey()};
      case Scenario::kRegistering: {
        std::string root = dir_.Join(name);
        support::MakeDir(root);
        return Target{root, slug_, "prepare_pull", NextKey()};
      }
      default: break;
    }
    Grant("commenter");
    std::string root = dir_.Join(name);
    support::MakeDir(root);
    Target t{root, theirs_, "prepare_pull", NextKey()};
    if (s != Scenario::kAsking) {
      auto edit = NewEdit();
      EXPECT_EQ(edit->RequestEdit(ctx_, {t.root, t.slug, t.resume, t.key}).status, "pending");
      if (s == Scenario::kAccepted) Decide("accept_lease_request", t.root, t.slug);
    }
    return t;
  }

  // A fresh site for the direct scenario: the previous case left its journal behind.
  void ResetSite() {
    site_ = dir_.Join("site-" + std::to_string(++sites_));
    root_ = site_;
    Write("index.html", "<h1>mine</h1>");
    publish::CommitPublishOutput published = Publish(*NewCoordinator());
    ASSERT_EQ(published.status, "published");
    slug_ = published.artifact_slug;
    workspace_id_ = localsync::LoadBaseline(site_)->state.workspace_id;
  }

  std::vector<std::string> Checkpoints(Scenario s) {
    if (s == Scenario::kDirect) ResetSite();
    Target t = Arrange(s, std::string("count-") + NameOf(s));
    std::vector<std::string> names;
    auto edit = NewEdit([&](EditOptions& o) {
      o.fault = [&](std::string_view name) {
        names.emplace_back(name);
        return base::Ok();
      };
    });
    RunHooked(*edit, ctx_, s, t, dir_.Join(std::string("count-") + NameOf(s) + ".handle"));
    return names;
  }

  // The next calls end the intent; nothing of the lease stays held.
  void ExpectNextCallsFinish(Scenario s, const Target& t, std::string handle) {
    auto edit = NewEdit();
    if (s == Scenario::kCancelling) {
      RequestEditOutput out = edit->RequestEdit(ctx_, {t.root, t.slug, t.resume, t.key, true});
      EXPECT_EQ(out.status + " " + out.next_action, "cancelled request_edit");
      EXPECT_EQ(JournalOf(t.root).phase, JournalPhase::kEditRequestTerminal);
      EXPECT_TRUE(LeaseIdle(t.slug));
      return;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
      RequestEditOutput out = edit->RequestEdit(ctx_, {t.root, t.slug, t.resume, t.key});
      if (out.status == "pending") {
        // Accepted by a person while the agent waits; an earlier acceptance stands.
        fake_.Control("accept_lease_request", {{"slug", t.slug}, {"request_id", out.request_id}});
        continue;
      }
      if (out.status.starts_with("acquired_")) handle = out.lease_handle;
      // After a release was recorded the intent answers "release_pending" or, once released,
      // refuses its own key: the handle already known finishes it.
      EXPECT_TRUE(out.status.starts_with("acquired_") || out.status == "release_pending" ||
                  out.status == "edit_intent_mismatch")
          << out.status;
      break;
    }
    ASSERT_FALSE(handle.empty());
    ReleaseEditOutput released = edit->ReleaseEdit(ctx_, {t.root, handle, "ck_release"});
    EXPECT_EQ(released.status + " " + released.next_action, "released done");
    EXPECT_EQ(JournalOf(t.root).phase, JournalPhase::kEditReleaseTerminal);
    EXPECT_TRUE(LeaseIdle(t.slug));
  }

  std::string NextKey() { return "ck_case" + std::to_string(++cases_); }

  int sites_ = 0;
  int cases_ = 0;
};

TEST_F(EditCrashTest, StoppedInProcessAtEveryCheckpoint) {
  for (Scenario s : kScenarios) {
    std::vector<std::string> names = Checkpoints(s);
    ASSERT_GE(names.size(), 2u) << NameOf(s);
    for (std::size_t stop = 0; stop < names.size(); ++stop) {
      std::string name = std::string(NameOf(s)) + "-" + names[stop] + "-" + std::to_string(stop);
      SCOPED_TRACE(name);
      if (s == Scenario::kDirect) ResetSite();
      Target t = Arrange(s, name);
      const std::string handle_file = dir_.Join(name + ".handle");
      auto edit = NewEdit([&](EditOptions& o) { o.fault = StopAt(stop); });
      RunHooked(*edit, ctx_, s, t, handle_file);
      ExpectNextCallsFinish(s, t, support::Exists(handle_file) ? support::ReadFile(handle_file) : "");
    }
  }
}

// Child side: runs the hooked calls of the scenario the parent arranged and, at the checkpoint
// named by the argument, announces the stop and waits to be killed.
TEST(EditCrashChild, EditUntilKilled) {
  if (localsync::testing::ChildRole() != "edit") GTEST_SKIP() << "runs only as a child process";
  std::istringstream arg(localsync::testing::ChildArg());
  std::string dir, origin, root, slug, resume, key, stop, scenario, handle_file;
  for (std::string* field : {&dir, &origin, &root, &slug, &resume, &key, &stop, &scenario, &handle_file}) {
    std::getline(arg, *field, '|');
  }
  EditOptions options = testing::EditOptionsFor(origin, dir, publish::testing::OpenStore(dir));
  options.fault = StopAt(std::stoul(stop), [] {
    std::cout << "STOPPED" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  });
  EditCoordinator edit(std::move(options));
  RunHooked(edit, base::Context::Background(), ScenarioNamed(scenario), Target{root, slug, resume, key}, handle_file);
  ADD_FAILURE() << "the parent should have killed this process";
}

TEST_F(EditCrashTest, ChildKilledAtEveryCheckpoint) {
  for (Scenario s : kScenarios) {
    std::vector<std::string> names = Checkpoints(s);
    for (std::size_t stop = 0; stop < names.size(); ++stop) {
      std::string name = std::string("killed-") + NameOf(s) + "-" + names[stop] + "-" + std::to_string(stop);
      SCOPED_TRACE(name);
      if (s == Scenario::kDirect) ResetSite();
      Target t = Arrange(s, name);
      const std::string handle_file = dir_.Join(name + ".handle");
      platform::Child child = localsync::testing::StartChild(
          "EditCrashChild.EditUntilKilled", "edit",
          dir_.path() + "|" + fake_.origin() + "|" + t.root + "|" + t.slug + "|" + t.resume + "|" + t.key + "|" +
              std::to_string(stop) + "|" + NameOf(s) + "|" + handle_file);
      ASSERT_TRUE(localsync::testing::WaitForLine(child, "STOPPED"));
      ASSERT_TRUE(child.Kill().ok());
      ASSERT_TRUE(child.Wait().ok());
      ExpectNextCallsFinish(s, t, support::Exists(handle_file) ? support::ReadFile(handle_file) : "");
    }
  }
}

}  // namespace
}  // namespace mcpserver::edit
