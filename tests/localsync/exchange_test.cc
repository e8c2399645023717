// The exchange of a pull, driven through the tree primitives and the journal the way the pull
// engine drives it, stopped at every step (in process by the test hooks, and as a child process
// killed with SIGKILL) and then resumed from the journal: every stop leaves a layout that the
// journal explains, and resuming always ends in the same installed tree.
#include <iostream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "crypto/hash.h"
#include "fixtures.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "localsync/staging_tree.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace localsync {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::WriteFile;
using Checkpoint = std::function<base::Status()>;

bool Present(const std::string& path) { return Exists(path); }

// Continues the exchange from whatever phase `j` records; every step is safe to repeat after a
// stop right before or right after it.
base::Status Drive(const Control& c, Journal j, const Checkpoint& checkpoint) {
  const std::string old_root = ControlEntry(c, kOldRootName);
  const std::string staging = ControlEntry(c, kStagingRootName);
  const int at = *PhaseOrder(JournalKind::kPull, j.phase);
  const int old_root_moved = *PhaseOrder(JournalKind::kPull, JournalPhase::kOldRootMoved);
  const int preserving = *PhaseOrder(JournalKind::kPull, JournalPhase::kPreserving);
  const int root_installed = *PhaseOrder(JournalKind::kPull, JournalPhase::kRootInstalled);
  if (at < old_root_moved) {
    j.phase = JournalPhase::kOldRootMoved;
    RETURN_IF_ERROR(WriteJournal(c, j));
    RETURN_IF_ERROR(checkpoint());
  }
  if (at <= old_root_moved) {
    if (Present(c.root) && !Present(old_root)) RETURN_IF_ERROR(platform::RenameNoReplace(c.root, old_root));
    RETURN_IF_ERROR(checkpoint());
  }
  if (at < root_installed) {
    std::size_t first = at == preserving ? static_cast<std::size_t>(j.preserve_index - 1) : 0;
    for (std::size_t i = first; i < j.preserve_paths.size(); ++i) {
      const std::string& path = j.preserve_paths[i];
      bool resumed = at == preserving && i == first;
      if (!resumed) {
        j.phase = JournalPhase::kPreserving;
        j.preserve_index = static_cast<std::int64_t>(i + 1);
        RETURN_IF_ERROR(WriteJournal(c, j));
        RETURN_IF_ERROR(checkpoint());
      }
      bool already_moved = resumed && !Present(old_root + "/" + path) && Present(staging + "/" + path);
      if (!already_moved) RETURN_IF_ERROR(MovePreservedPath(old_root, staging, path));
      RETURN_IF_ERROR(checkpoint());
    }
    j.phase = JournalPhase::kRootInstalled;
    RETURN_IF_ERROR(WriteJournal(c, j));
    RETURN_IF_ERROR(checkpoint());
  }
  if (Present(staging)) RETURN_IF_ERROR(platform::RenameNoReplace(staging, c.root));
  return checkpoint();
}

// What recovery does under the workspace lock: clear a half-written journal, read it, go on.
base::Status Resume(const Control& c) {
  RETURN_IF_ERROR(RemoveStaleJournalTemporaries(c));
  ASSIGN_OR_RETURN(Journal j, LoadJournal(c));
  return Drive(c, j, [] { return base::Ok(); });
}

class Exchange : public ::testing::Test {
 protected:
  std::string Root() const { return dir_->Join("ws"); }
  // Each stop starts from a fresh workspace.
  void Fresh() {
    dir_.reset();
    dir_.emplace();
    Prepare();
  }

  // A workspace with old content and protected entries, and a control directory whose staged
  // tree holds the new content, journaled in staging_ready.
  void Prepare() {
    WriteFile(Root() + "/index.html", "old");
    WriteFile(Root() + "/old.txt", "gone soon");
    WriteFile(Root() + "/.env", "secret");
    WriteFile(Root() + "/node_modules/m.js", "m");
    WriteFile(Root() + "/.artifact/backup/20260813T100000.000000000Z-abcdefgh/x", "b");
    auto snapshot = localpublish::Scanner().Scan(Root());
    ASSERT_TRUE(snapshot.ok());
    auto plan = PreservePlan(Root(), snapshot->ignored);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(*plan, (std::vector<std::string>{".artifact/backup", ".env", "node_modules"}));
    auto control = CreateControl(Root());
    ASSERT_TRUE(control.ok());
    control_ = *control;
    std::map<std::string, std::string> content{{"index.html", "new"}, {"new.txt", "n"}};
    std::vector<content::File> files;
    for (const auto& [path, bytes] : content) {
      files.push_back({path, crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), "text/plain"});
    }
    auto manifest = content::BuildManifest(files);
    ASSERT_TRUE(manifest.ok());
    ASSERT_TRUE(WriteDownloadedTree(ControlEntry(control_, kStagingRootName), *manifest,
                                    [&](const content::File& f, platform::File& out) {
                                      return out.WriteAll(content.at(f.path));
                                    })
                    .ok());
    Journal j = testing::SampleJournal(JournalKind::kPull, JournalPhase::kStagingReady);
    j.preserve_paths = *plan;
    j.preserve_index = 0;
    ASSERT_TRUE(WriteJournal(control_, j).ok());
  }

  void ExpectInstalled() {
    EXPECT_EQ(ReadFile(Root() + "/index.html"), "new");
    EXPECT_EQ(ReadFile(Root() + "/new.txt"), "n");
    EXPECT_EQ(ReadFile(Root() + "/.env"), "secret");
    EXPECT_EQ(ReadFile(Root() + "/node_modules/m.js"), "m");
    EXPECT_EQ(ReadFile(Root() + "/.artifact/backup/20260813T100000.000000000Z-abcdefgh/x"), "b");
    EXPECT_FALSE(Exists(Root() + "/old.txt"));
    std::string old_root = ControlEntry(control_, kOldRootName);
    EXPECT_EQ(testing::List(old_root), (std::vector<std::string>{".artifact", "index.html", "old.txt"}));
    EXPECT_EQ(testing::List(old_root + "/.artifact"), std::vector<std::string>{});
    EXPECT_EQ(testing::List(control_.path), (std::vector<std::string>{"old-root", "pending-operation.json"}));
    auto j = LoadJournal(control_);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->phase, JournalPhase::kRootInstalled);
  }

  std::optional<testing::TempDir> dir_;
  Control control_;
};

TEST_F(Exchange, StoppedAtEveryStepInProcessAndResumed) {
  for (int stop_at = 0;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    Fresh();
    int steps = 0;
    auto go_on = [&](std::string_view) { return steps++ != stop_at; };
    SetMetadataWriteHookForTest(go_on);
    SetTreeStepHookForTest(go_on);
    Journal j = *LoadJournal(control_);
    base::Status run = Drive(control_, j, [&] {
      return go_on("checkpoint") ? base::Ok() : base::Status(platform::kStoppedForTest);
    });
    SetMetadataWriteHookForTest(nullptr);
    SetTreeStepHookForTest(nullptr);
    if (run.ok()) {
      ExpectInstalled();
      break;
    }
    ASSERT_TRUE(run.error().Is(platform::kStoppedForTest)) << run.error().message();
    ASSERT_TRUE(Resume(control_).ok());
    ExpectInstalled();
  }
}

// Child side: drives the exchange prepared by the parent, announcing each step and waiting for a
// line on standard input before going on, so the parent can kill it at any step.
TEST(ExchangeChild, Drive) {
  if (testing::ChildRole() != "exchange") GTEST_SKIP() << "runs only as a child process";
  auto control = ResolveControl(testing::ChildArg());
  ASSERT_TRUE(control.ok());
  auto j = LoadJournal(*control);
  ASSERT_TRUE(j.ok());
  int step = 0;
  base::Status run = Drive(*control, *j, [&] {
    std::cout << "STEP " << step++ << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return base::Ok();
  });
  ASSERT_TRUE(run.ok());
}

TEST_F(Exchange, ChildKilledAtEveryStepAndResumed) {
  constexpr int kSteps = 10;  // journal, move root, three times (journal, move), journal, install
  for (int kill_at = 0; kill_at <= kSteps; ++kill_at) {
    SCOPED_TRACE(kill_at);
    Fresh();
    platform::Child child = testing::StartChild("ExchangeChild.Drive", "exchange", Root());
    for (int step = 0; step < kill_at; ++step) {
      ASSERT_TRUE(testing::WaitForLine(child, "STEP " + std::to_string(step)));
      ASSERT_TRUE(child.stdin_pipe().WriteAll("\n").ok());
    }
    if (kill_at < kSteps) {
      ASSERT_TRUE(testing::WaitForLine(child, "STEP " + std::to_string(kill_at)));
      ASSERT_TRUE(child.Kill().ok());
    }
    auto status = child.Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->success(), kill_at == kSteps);
    ASSERT_TRUE(Resume(control_).ok());
    ExpectInstalled();
  }
}

}  // namespace
}  // namespace localsync
