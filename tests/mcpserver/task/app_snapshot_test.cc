// Task snapshots on disk: made with exact bytes and owner-only modes, verified again without a
// download, refused after each kind of tampering and accepted again once the exact content is
// back, repaired after a preparation stopped between its two renames (and only then), and left
// clean by a failed download.
#include "mcpserver/task/app_snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <span>

#include "crypto/hash.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace mcpserver {
namespace {

// Serves bundle files from memory, counting what it served; `bodies` may differ from the
// manifest to play a broken download.
class MemoryBundle final : public SnapshotFileSink {
 public:
  base::Status Fetch(const task::AppBundleFile& file,
                     const std::function<base::Status(std::string_view)>& write) override {
    // Counts attempts, so a call that then fails is included.
    ++fetched;
    // The counter is raised before the comparison, so the first call is 1 and a fail_at of 0 never
    // matches. With 3, the third call fails before a byte is written.
    if (++calls == fail_at) return base::Error::New("connection reset");
    const std::string& body = bodies.at(file.path);
    // In two pieces, as a network would hand them over.
    RETURN_IF_ERROR(write(std::string_view(body).substr(0, body.size() / 2)));
    // The second piece takes the odd byte: the 7 bytes of "run();\n" go out as 3 and 4. An empty
    // body is two empty writes.
    return write(std::string_view(body).substr(body.size() / 2));
  }
  std::map<std::string, std::string> bodies;
  // Runs on through the whole test, so an unchanged value shows that nothing was fetched in
  // between.
  int fetched = 0;
  // Kept apart from fetched so that a test can set it back to 0 and aim fail_at afresh.
  int calls = 0;
  int fail_at = 0;
};

// The entry is right for the given body by construction; a test that wants a mismatch changes the
// served body afterwards.
task::AppBundleFile FileOf(const std::string& path, const std::string& body) {
  return {path, static_cast<std::int64_t>(body.size()), crypto::Sha256Hex(body), "text/plain"};
}

// One way to change a made snapshot, and the way back to its exact content.
struct Tampering {
  const char* name;
  std::function<void()> tamper;
  // Must undo the tampering completely, since the next row starts from what it leaves.
  std::function<void()> restore;
};

// Prepares the inputs but makes no snapshot; a test does that by passing Request() to
// MaterializeSnapshot. Control directory and task directory do not exist yet at that point.
class AppSnapshotTest : public support::TempDirTest {
 protected:
  void SetUp() override {
    support::MakeDir(Path("appdir"));
    control_ = Path("appdir/app-tasks");
    // Covers a nested file, a plain one and an empty one. The manifest keeps this order, which
    // decides which file a given fail_at hits.
    for (auto [path, body] : std::initializer_list<std::pair<const char*, const char*>>{
             {"assets/js/app.js", "run();\n"}, {"index.html", "<h1>app</h1>"}, {"z.txt", ""}}) {
      bundle_.bodies[path] = body;
      files_.push_back(FileOf(path, body));
    }
    // The order matters: the record is written to state.json in this sequence, and a test below
    // reaches team_id by its index 1.
    state_.fields = {{"schema_version", "morvane.app-task/v1"}, {"team_id", "t"}, {"entry", "index.html"}};
  }

  // Built from the fixture's present state on each call, so files added later are included, while
  // the sink stays the same and its counters go on.
  MaterializeRequest Request() {
    MaterializeRequest r;
    r.control_root = control_;
    r.components = {"0123456789abcdef", "fedcba9876543210"};
    r.state = state_;
    r.files = files_;
    r.fetch = &bundle_;
    return r;
  }
  // With no argument this is the task directory itself, without a trailing slash. The two names
  // must match the components in Request().
  std::string Task(std::string_view rest = "") const {
    return control_ + "/0123456789abcdef/fedcba9876543210" + (rest.empty() ? "" : "/" + std::string(rest));
  }
  // No sink is passed, so this check cannot download anything to make itself come true.
  bool Valid() const { return ValidSnapshot(control_, Task("root"), state_, files_); }
  // Lstat reports on the entry itself, not on what a link points to.
  static platform::Mode ModeOf(const std::string& path) { return platform::Lstat(path).value().mode; }

  // Removing first gives a new file. Where a link has taken the path, the link goes and its target
  // is not written through. The path must exist, or the assertion ends this helper.
  static void Rewrite(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(platform::Remove(path).ok());
    support::WriteFile(path, bytes);
  }
  std::string AppJs() const { return Task("root/assets/js/app.js"); }
  std::string State() const { return Task("state.json"); }

  std::string control_;
  MemoryBundle bundle_;
  std::vector<task::AppBundleFile> files_;
  SnapshotState state_;
};

TEST_F(AppSnapshotTest, MakesTheSnapshotOnceWithExactBytesOwnerOnly) {
  ASSERT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kReady);
  EXPECT_EQ(bundle_.fetched, 3);
  // Compared as exact text, so key order, the lack of spaces and the missing final newline are all
  // fixed.
  EXPECT_EQ(support::ReadFile(Task("state.json")),
            R"({"schema_version":"morvane.app-task/v1","team_id":"t","entry":"index.html"})");
  for (const auto& [path, body] : bundle_.bodies) {
    EXPECT_EQ(support::ReadFile(Task("root/" + path)), body) << path;
    EXPECT_EQ(ModeOf(Task("root/" + path)), 0600u) << path;
  }
  for (const char* dir : {"", "root", "root/assets", "root/assets/js"}) EXPECT_EQ(ModeOf(Task(dir)), 0700u) << dir;
  // SetUp made only the parent, so this directory too was created by the preparation.
  EXPECT_EQ(ModeOf(control_), 0700u);
  EXPECT_EQ(ModeOf(Task("state.json")), 0600u);
  // The lock file stays after success, and no temporary name may remain beside it.
  EXPECT_EQ(support::List(Task()), (std::vector<std::string>{".prepare.lock", "root", "state.json"}));

  // Verified again, nothing downloaded; the agent's own files do not matter.
  support::WriteFile(Task("root/out/result.html"), "mine");
  EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kReady);
  EXPECT_EQ(bundle_.fetched, 3);
  // Another expected record (a new manifest, another user) no longer matches.
  MaterializeRequest other = Request();
  // Changes team_id from "t" to "u" in this copy of the record; the fixture's own stays as it was.
  other.state.fields[1].second = "u";
  EXPECT_EQ(MaterializeSnapshot(other), MaterializeOutcome::kChanged);
}

class AppSnapshotTamperingTest : public AppSnapshotTest {
 protected:
  void SetUp() override {
    // Must run first: it fills the paths, files and state that Request() reads.
    AppSnapshotTest::SetUp();
    ASSERT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kReady);
    support::MakeDir(Path("elsewhere"));
    // Keeps the bytes as the preparation wrote them, so the rows can put back exactly that record.
    original_state_ = support::ReadFile(State());
  }

  // Each tampering is refused, and once undone the snapshot is whole again without a download.
  void ExpectRefusedThenAcceptedAgain(std::span<const Tampering> rows) {
    for (const Tampering& row : rows) {
      row.tamper();
      EXPECT_FALSE(Valid()) << row.name;
      // Runs while the damage is still there: the preparation must report it and not repair it by
      // downloading.
      EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kChanged) << row.name;
      row.restore();
      // Checked before the next preparation, so that restoring the content is shown to be enough
      // by itself.
      EXPECT_TRUE(Valid()) << row.name;
      EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kReady) << row.name;
    }
    EXPECT_EQ(bundle_.fetched, 3) << "nothing was downloaded again";
  }

  std::string original_state_;
};

TEST_F(AppSnapshotTamperingTest, TamperingIsRefusedAndTheExactContentPassesAgain) {
  const std::string file = AppJs();
  const std::string state = State();
  // The flipped byte keeps the length at 7, so only the digest tells. The extra key is put in by
  // cutting the closing brace. Blanks after the record are accepted further down, so the row with
  // 65536 of them is refused for its size. The empty file is restored with WriteFile because
  // Rewrite needs something to remove.
  const Tampering rows[] = {
      {"one flipped byte", [&] { Rewrite(file, "run();\r"); }, [&] { Rewrite(file, "run();\n"); }},
      {"one byte more", [&] { Rewrite(file, "run();\n\n"); }, [&] { Rewrite(file, "run();\n"); }},
      {"a hard link", [&] { ASSERT_TRUE(platform::CreateHardLink(file, Path("elsewhere/second-name")).ok()); },
       [&] { ASSERT_TRUE(platform::Remove(Path("elsewhere/second-name")).ok()); }},
      {"an extra state key",
       [&] { Rewrite(state, original_state_.substr(0, original_state_.size() - 1) + R"(,"extra":"x"})"); },
       [&] { Rewrite(state, original_state_); }},
      {"a second JSON value", [&] { Rewrite(state, original_state_ + "{}"); }, [&] { Rewrite(state, original_state_); }},
      {"a state file too large", [&] { Rewrite(state, original_state_ + std::string(65536, ' ')); },
       [&] { Rewrite(state, original_state_); }},
      {"a missing bundle file", [&] { ASSERT_TRUE(platform::Remove(Task("root/z.txt")).ok()); },
       [&] { support::WriteFile(Task("root/z.txt"), ""); }},
  };
  ExpectRefusedThenAcceptedAgain(rows);
  // Trailing white space after the record is accepted.
  Rewrite(state, original_state_ + " \n");
  EXPECT_TRUE(Valid());
}

TEST_F(AppSnapshotTamperingTest, SymbolicLinksAreRefusedAndTheExactContentPassesAgain) {
  SKIP_UNDER_WINE("make a symbolic link");
  const std::string file = AppJs();
  const std::string state = State();
  // The content stays reachable with the same bytes, so the link itself is the sole difference.
  // There is one parking place, "elsewhere/moved", so a swap must be undone before the next.
  auto swap_dir_for_link = [&](const std::string& dir) {
    ASSERT_TRUE(platform::Rename(dir, Path("elsewhere/moved")).ok());
    ASSERT_TRUE(platform::CreateSymlink(Path("elsewhere/moved"), dir).ok());
  };
  auto unswap_dir = [&](const std::string& dir) {
    // Takes away the link, not the directory behind it, which then moves back under its old name.
    ASSERT_TRUE(platform::Remove(dir).ok());
    ASSERT_TRUE(platform::Rename(Path("elsewhere/moved"), dir).ok());
  };
  // A link at or below the task directory counts as a changed snapshot; one above it, in the last
  // file test, gives kUnavailable instead.
  const Tampering rows[] = {
      {"a symbolic link to the same bytes",
       [&] {
         support::WriteFile(Path("elsewhere/app.js"), "run();\n");
         ASSERT_TRUE(platform::Remove(file).ok());
         ASSERT_TRUE(platform::CreateSymlink(Path("elsewhere/app.js"), file).ok());
       },
       [&] { Rewrite(file, "run();\n"); }},
      {"a symbolic link for a directory inside the root", [&] { swap_dir_for_link(Task("root/assets")); },
       [&] { unswap_dir(Task("root/assets")); }},
      {"a symbolic link for the task directory", [&] { swap_dir_for_link(Task()); }, [&] { unswap_dir(Task()); }},
      {"a symbolic link for the state file",
       [&] {
         support::WriteFile(Path("elsewhere/state.json"), original_state_);
         ASSERT_TRUE(platform::Remove(state).ok());
         ASSERT_TRUE(platform::CreateSymlink(Path("elsewhere/state.json"), state).ok());
       },
       [&] { Rewrite(state, original_state_); }},
  };
  ExpectRefusedThenAcceptedAgain(rows);
}

TEST_F(AppSnapshotTest, StateWithoutRootIsChangedAndUntouched) {
  support::WriteFile(Task("state.json"), "{}");
  EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kChanged);
  // Not even .prepare.lock appears, so the refusal comes before anything is written.
  EXPECT_EQ(support::List(Task()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(bundle_.fetched, 0);
}

#if defined(MORVANE_TEST_HOOKS)
// Starts from a root already in place and a record still under its temporary name. The helpers
// then show when a later preparation may repair that and when it must leave it alone.
class AppSnapshotStoppedTest : public AppSnapshotTest {
 protected:
  // A preparation stopped between its two renames, with what a person might leave beside it
  // meanwhile: a stale temporary root of ours, and an entry of someone else's that only looks like
  // one.
  void SetUp() override {
    AppSnapshotTest::SetUp();
    MaterializeRequest stopped = Request();
    // Called with the name of the step reached; an error stops the preparation there, and other
    // steps go on.
    stopped.checkpoint = [](std::string_view at) {
      return at == "between_renames" ? base::Status(base::Error::New("stop")) : base::Status(base::Ok());
    };
    ASSERT_EQ(MaterializeSnapshot(stopped), MaterializeOutcome::kUnavailable);
    std::vector<std::string> left = support::List(Task());
    // The lock, the temporary record and the root: the root is renamed first, and state.json does
    // not exist yet.
    ASSERT_EQ(left.size(), 3u);
    // rfind from position 0 is a test for the prefix, as the rest of the name is not fixed.
    EXPECT_EQ(left[1].rfind(".state.tmp-", 0), 0u);
    EXPECT_EQ(left[2], "root");
    support::WriteFile(Task(".root.tmp-42/index.html"), "stale");
    support::MakeDir(Task(".root.tmp-mine"));
  }

  // A root that holds anything but the bundle's own files is someone's work: it stays in place.
  void ExpectKeptInPlace(std::span<const Tampering> rows) {
    // Taken after SetUp added its leftovers, so a refused preparation must not clear away even the
    // stale ones.
    const std::vector<std::string> before = support::List(Task());
    for (const Tampering& row : rows) {
      row.tamper();
      EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kChanged) << row.name;
      EXPECT_EQ(support::List(Task()), before) << row.name;
      row.restore();
    }
    // The 3 are from the stopped preparation; a refusal fetches nothing.
    EXPECT_EQ(bundle_.fetched, 3);
  }

  // Holding only what the stopped preparation wrote, the root is set aside and made again.
  void ExpectRepaired() {
    ASSERT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kReady);
    EXPECT_TRUE(Valid());
    std::vector<std::string> now = support::List(Task());
    // Both temporary leftovers of ours are gone, the entry ending in "mine" stays, and root and
    // state.json follow the three checked below.
    ASSERT_EQ(now.size(), 5u) << ::testing::PrintToString(now);
    EXPECT_EQ(now[0], ".prepare.lock");
    EXPECT_EQ(now[1].rfind(".root.incomplete-", 0), 0u);
    EXPECT_EQ(now[2], ".root.tmp-mine");
    // The old root was moved with its contents, not deleted.
    EXPECT_EQ(support::List(Task(now[1])), (std::vector<std::string>{"assets", "index.html", "z.txt"}));
    // The three files are downloaded again, 3 + 3, not taken from the root set aside.
    EXPECT_EQ(bundle_.fetched, 6);
  }
};

TEST_F(AppSnapshotStoppedTest, StopBetweenTheRenamesIsRepairedOnlyWhileTheRootHoldsNothingButTheBundle) {
  const std::string app_js = AppJs();
  const Tampering rows[] = {
      {"an agent's file", [&] { support::WriteFile(Task("root/out/notes.md"), "keep me"); },
       [&] {
         ASSERT_TRUE(platform::Remove(Task("root/out/notes.md")).ok());
         // The directory has to go as well, because an empty one already counts as someone's work,
         // as the third row shows.
         ASSERT_TRUE(platform::RemoveDir(Task("root/out")).ok());
       }},
      {"an agent's file beside a bundle file", [&] { support::WriteFile(Task("root/assets/notes.md"), "keep me"); },
       [&] { ASSERT_TRUE(platform::Remove(Task("root/assets/notes.md")).ok()); }},
      {"an empty directory", [&] { support::MakeDir(Task("root/out")); },
       [&] { ASSERT_TRUE(platform::RemoveDir(Task("root/out")).ok()); }},
      {"an edited bundle file", [&] { Rewrite(app_js, "run(1);\n"); }, [&] { Rewrite(app_js, "run();\n"); }},
      {"a missing bundle file", [&] { ASSERT_TRUE(platform::Remove(Task("root/z.txt")).ok()); },
       [&] { support::WriteFile(Task("root/z.txt"), ""); }},
      {"a bundle file with a second name", [&] { ASSERT_TRUE(platform::CreateHardLink(app_js, Path("second")).ok()); },
       [&] { ASSERT_TRUE(platform::Remove(Path("second")).ok()); }},
  };
  ExpectKeptInPlace(rows);
  // Comes last, since a finished repair writes state.json and the rows would no longer meet a
  // stopped preparation.
  ExpectRepaired();
}

TEST_F(AppSnapshotStoppedTest, ALinkInPlaceOfABundleFileKeepsTheRootInPlace) {
  SKIP_UNDER_WINE("make a symbolic link");
  const std::string app_js = AppJs();
  const Tampering rows[] = {
      {"a link in place of a bundle file",
       [&] {
         // The original is moved outside and linked back, so the bytes read through the path are
         // still right.
         ASSERT_TRUE(platform::Rename(app_js, Path("moved.js")).ok());
         ASSERT_TRUE(platform::CreateSymlink(Path("moved.js"), app_js).ok());
       },
       [&] {
         ASSERT_TRUE(platform::Remove(app_js).ok());
         ASSERT_TRUE(platform::Rename(Path("moved.js"), app_js).ok());
       }},
  };
  ExpectKeptInPlace(rows);
  ExpectRepaired();
}
#endif

TEST_F(AppSnapshotTest, FailedDownloadsLeaveNothingBehind) {
  // Appended after the first three, so the third download is z.txt, when two files have already
  // arrived.
  for (auto [path, body] : std::initializer_list<std::pair<const char*, const char*>>{{"b.txt", "bb"}, {"c.txt", "c"}}) {
    bundle_.bodies[path] = body;
    files_.push_back(FileOf(path, body));
  }
  struct Row {
    const char* name;
    int fail_at;
    std::string body_of_index;
  } rows[] = {
      {"the third of five files fails", 3, "<h1>app</h1>"},
      {"a blob one byte longer", 0, "<h1>app</h1>!"},
      {"a blob one byte shorter", 0, "<h1>app</h1"},
      {"a blob with another digest", 0, "<h1>app</h2>"},
  };
  for (const Row& row : rows) {
    // Restarted for each row, or the count would run on from the row before and fail_at would miss
    // its file.
    bundle_.calls = 0;
    bundle_.fail_at = row.fail_at;
    // Changes what is served but not the manifest, which still expects 12 bytes; the rows send 12,
    // 13, 11 and again 12 with another digest.
    bundle_.bodies["index.html"] = row.body_of_index;
    EXPECT_EQ(MaterializeSnapshot(Request()), MaterializeOutcome::kDownloadFailed) << row.name;
    // Neither root nor temporary names remain, so the next row starts clean with just the lock.
    EXPECT_EQ(support::List(Task()), std::vector<std::string>{".prepare.lock"}) << row.name;
  }
}

TEST_F(AppSnapshotTest, LinksAboveTheTaskDirectoryMakeTheChainUnsafe) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::MakeDir(Path("real"));
  ASSERT_TRUE(platform::CreateSymlink(Path("real"), Path("linked")).ok());
  MaterializeRequest r = Request();
  r.control_root = Path("linked/app-tasks");
  EXPECT_EQ(MaterializeSnapshot(r), MaterializeOutcome::kUnavailable);
  // Nothing was created behind the link, so the chain is checked before the first directory is
  // made.
  EXPECT_EQ(support::List(Path("real")), std::vector<std::string>());
  EXPECT_EQ(bundle_.fetched, 0);
}

// Eight bytes give 16 lower-case hexadecimal digits.
TEST(ShortTaskAppHash, IsTheFirstEightBytesOfTheSha256) {
  EXPECT_EQ(ShortTaskAppHash("abc"), "ba7816bf8f01cfea");  // sha256sum of "abc", first 8 bytes
}

}  // namespace
}  // namespace mcpserver
