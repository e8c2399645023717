// The crash tables' fixture: a publish stopped at a checkpoint (right after a journal write, or
// between the remote commit and its record), for a new artifact and for the next revision of a
// bound folder, and what the next prepare of a fresh coordinator must make of it. When the person
// changed the files in between, it re-prepares them (before the change set was sent) or finishes
// the confirmed files and leaves the change for the prepare after it (from the request on), with
// nothing lost locally.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "localsync/control.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "publish_fixture.h"

namespace mcpserver::publish::crash_testing {


using testing::PublishTest;
using Tree = std::map<std::string, std::string>;

enum class Scenario { kNew, kBound };
inline constexpr Scenario kScenarios[] = {Scenario::kNew, Scenario::kBound};
inline const char* NameOf(Scenario s) { return s == Scenario::kNew ? "new" : "bound"; }

// The checkpoints after which the change set may already have been sent: a changed folder can
// no longer be that publish, which is finished as confirmed.
inline const std::set<std::string> kAfterRequest = {"publish_requested", "change_set_committed", "remote_committed",
                                                    "state_files_written", "state_written"};

using Hook = std::function<base::Status(std::string_view)>;

// A hook that stops the call at its `stop`-th checkpoint, after `at_stop`.
inline Hook StopAt(std::size_t stop, std::function<void()> at_stop = nullptr) {
  auto count = std::make_shared<std::size_t>(0);
  return [=](std::string_view) -> base::Status {
    if ((*count)++ != stop) return base::Ok();
    if (at_stop) at_stop();
    return base::Error::New("stopped by test");
  };
}

inline Tree ReadTree(const std::string& root) {
  Tree tree;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir, const std::string& rel) {
    for (const std::string& name : support::List(dir)) {
      std::string path = dir + "/" + name;
      std::string relative = rel.empty() ? name : rel + "/" + name;
      if (name == ".artifact") continue;  // the bookkeeping, checked on its own
      auto entries = platform::ReadDir(path);
      if (entries.ok()) {
        walk(path, relative);
      } else {
        tree[relative] = support::ReadFile(path);
      }
    }
  };
  walk(root, "");
  return tree;
}

class PublishCrashTest : public PublishTest {
 protected:
  // A folder of its own, and for a bound scenario its first revision and then an edit.
  void Arrange(Scenario s, const std::string& name) {
    root_ = dir_.Join(name);
    Write("index.html", "<p>one</p>");
    Write("old.txt", "old");
    Write(".git/HEAD", "ref");
    if (s == Scenario::kBound) {
      ASSERT_EQ(Publish(*NewCoordinator()).status, "published");
      Overwrite("index.html", "<p>two</p>");
      Remove("old.txt");
      Write("new.txt", "new");
    }
  }
  static std::string TargetOf(Scenario s) { return s == Scenario::kNew ? "new" : "bound"; }
  static std::int64_t Revision(Scenario s) { return s == Scenario::kNew ? 1 : 2; }

  // Prepare and commit with `hook`; the commit's answer.
  CommitPublishOutput Run(Scenario s, Hook hook) {
    auto coordinator = NewCoordinator([&](PublishOptions& o) { o.fault = std::move(hook); });
    PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), s == Scenario::kNew ? "new" : "", "");
    EXPECT_EQ(prepared.status, "prepared");
    return coordinator->Commit(ctx_, {prepared.manifest_hash, TargetOf(s), s == Scenario::kNew ? "Site" : "", ""});
  }

  std::vector<std::string> Checkpoints(Scenario s) {
    Arrange(s, std::string("count-") + NameOf(s));
    std::vector<std::string> names;
    CommitPublishOutput out = Run(s, [&](std::string_view name) {
      names.emplace_back(name);
      return base::Ok();
    });
    EXPECT_EQ(out.status, "published");
    return names;
  }

  // Published exactly up to `revision`, recorded locally, nothing of the operation left behind.
  void ExpectFinished(std::int64_t revision, const Tree& files) {
    auto local = localsync::LoadBaseline(Root());
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->state.baseline_revision, revision);
    EXPECT_EQ(CurrentRevision(local->state.artifact_slug), revision);
    EXPECT_EQ(local->state.manifest_hash, localpublish::Scanner().Scan(Root())->manifest.hash());
    auto lease = Service().GetLeaseStatus(ctx_, local->state.artifact_slug, uuid::Parse(local->state.workspace_id).value());
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(lease->state, apiclient::LeaseStatusState::kIdle);
    EXPECT_FALSE(HasControl());
    EXPECT_EQ(ReadTree(Root()), files);
  }

  // The next prepare of a fresh coordinator, with the folder unchanged or edited.
  void ExpectNextCallFinishes(Scenario s, const std::string& checkpoint, bool edited) {
    auto next = NewCoordinator();
    if (!edited) {
      Tree files = ReadTree(Root());
      PreparePublishOutput out = next->Prepare(ctx_, Root(), "", "");
      EXPECT_EQ(out.status + " " + out.next_action, "publish_recovered open_room");
      EXPECT_EQ(out.target.base_revision, Revision(s));
      ExpectFinished(Revision(s), files);
      return;
    }
    Write("late.txt", "written after the crash");
    Tree files = ReadTree(Root());
    PreparePublishOutput out = next->Prepare(ctx_, Root(), "", "");
    std::int64_t revision = Revision(s);
    if (kAfterRequest.contains(checkpoint)) {
      // The revision holds the confirmed files, whatever the folder holds now; the later file
      // stays in the folder and is offered by the next prepare.
      EXPECT_EQ(out.status + " " + out.next_action, "publish_recovered open_room");
      EXPECT_EQ(out.target.base_revision, revision);
      ASSERT_TRUE(out.paths.has_value());
      EXPECT_EQ(std::count(out.paths->begin(), out.paths->end(), "late.txt"), 0);
      EXPECT_FALSE(HasControl());
      EXPECT_EQ(ReadTree(Root()), files);
      auto published = localsync::LoadBaseline(Root());
      ASSERT_TRUE(published.ok());
      EXPECT_EQ(CurrentRevision(published->state.artifact_slug), revision);
      for (const content::File& file : published->manifest.files()) EXPECT_NE(file.path, "late.txt");
      out = next->Prepare(ctx_, Root(), "", "");
      ++revision;
    }
    ASSERT_EQ(out.status, "prepared") << out.next_action;
    EXPECT_EQ(out.target.status, "bound");
    EXPECT_FALSE(HasControl());
    CommitPublishOutput committed = next->Commit(ctx_, {out.manifest_hash, "bound", "", ""});
    ASSERT_EQ(committed.status, "published") << committed.next_action;
    ExpectFinished(revision, files);
  }
};

}  // namespace mcpserver::publish::crash_testing
