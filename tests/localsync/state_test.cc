// The workspace's state and baseline files: exact bytes, strict reading, the rules of the
// directory, and a write stopped at every step.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "localsync/errors.h"
#include "localsync/metadata_file.h"
#include "localsync/state.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/wine.h"

namespace localsync {
namespace {

// Records a failure and returns an empty manifest, because ASSERT cannot be used in a function
// that returns a value.
content::Manifest MakeManifest(std::vector<content::File> files) {
  auto manifest = content::BuildManifest(files);
  EXPECT_TRUE(manifest.ok());
  return manifest.ok() ? *manifest : content::Manifest();
}

// A pair that passes every check as long as the revision is at least 1. The default revision lets
// tests write a second, different state by passing another number.
LocalBaseline Sample(std::int64_t revision = 7) {
  LocalBaseline b;
  // Given with b.txt first, although baseline.json lists a<b>.html first. Neither file exists in
  // the workspace: loading a baseline does not look for the files it names.
  b.manifest = MakeManifest({{"b.txt", testing::Hash('b'), 2, "text/plain; charset=utf-8"},
                             {"a<b>.html", testing::Hash('a'), 1, "text/html; charset=utf-8"}});
  b.state.server_origin = testing::kOrigin;
  b.state.artifact_slug = testing::kSlug;
  b.state.workspace_id = testing::kWorkspace;
  b.state.device_id = testing::kDevice;
  b.state.baseline_revision = revision;
  // The hash ties the state to its baseline, so a test that replaces the manifest must set it
  // again.
  b.state.manifest_hash = b.manifest.hash();
  return b;
}

class StateFiles : public ::testing::Test {
 protected:
  // Makes the workspace but not its .artifact directory, whose absence is a case of its own.
  void SetUp() override { testing::MakeDir(Root()); }
  std::string Root() const { return dir_.Join("ws"); }
  // Without a name this is the .artifact directory itself.
  std::string Meta(std::string_view name = "") const {
    return name.empty() ? Root() + "/.artifact" : Root() + "/.artifact/" + std::string(name);
  }
  // Goes round WriteBaseline and its checks, so a test can store bytes the writer would refuse.
  // The atomic write leaves no temporary file behind that would cause a refusal by itself.
  void Put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(platform::WriteFileAtomic(Meta(), std::string(name), bytes).ok());
  }
  // True for the given error and no other: a load that succeeds, or fails differently, gives
  // false.
  bool LoadFails(const base::Sentinel& err = kErrStateInvalid) {
    auto loaded = LoadBaseline(Root());
    return !loaded.ok() && loaded.error().Is(err);
  }

  testing::TempDir dir_;
};

TEST_F(StateFiles, WritesTheExactBytesAndReadsThemBack) {
  LocalBaseline b = Sample();
  ASSERT_TRUE(WriteBaseline(Root(), b).ok());
  // Compared byte for byte, so the order of the keys, the lack of spaces and the missing final
  // newline are all part of the format.
  EXPECT_EQ(testing::ReadFile(Meta("state.json")),
            R"({"schema_version":"morvane.local-state/v1","server_origin":"https://morvane.example.com",)"
            R"("artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222",)"
            R"("device_id":"11111111-1111-4111-8111-111111111111","baseline_revision":7,"manifest_hash":")" +
                b.manifest.hash() + "\"}");
  EXPECT_EQ(testing::ReadFile(Meta("baseline.json")),
            R"({"schema_version":"morvane.local-baseline/v1","revision":7,"manifest_hash":")" + b.manifest.hash() +
                R"(","files":[{"path":"a\u003cb\u003e.html","sha256":")" + testing::Hash('a') +
                R"(","size":1,"mime_type":"text/html; charset=utf-8"},{"path":"b.txt","sha256":")" +
                testing::Hash('b') + R"(","size":2,"mime_type":"text/plain; charset=utf-8"}]})");
  auto loaded = LoadBaseline(Root());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->state, b.state);
  EXPECT_EQ(loaded->manifest, b.manifest);
  auto mode = platform::Lstat(Meta());
  // Both modes are for the owner alone, for the directory and for the file in it.
  EXPECT_EQ(mode->mode, 0700u);
  EXPECT_EQ(platform::Lstat(Meta("state.json"))->mode, 0600u);

  LocalBaseline empty = Sample(8);
  empty.manifest = content::Manifest();
  // Without this the state would carry the hash of the old manifest and the write would be
  // refused.
  empty.state.manifest_hash = empty.manifest.hash();
  ASSERT_TRUE(WriteBaseline(Root(), empty).ok());
  // A baseline with no files is valid, unlike one whose list of files is null or left out.
  EXPECT_EQ(LoadBaseline(Root())->manifest.file_count(), 0);
}

TEST_F(StateFiles, MissingOnlyWithoutTheDirectory) {
  // Without .artifact the workspace has no state, which is an answer of its own. An empty
  // .artifact, next, is damage.
  EXPECT_TRUE(LoadFails(kErrStateMissing));
  testing::MakeDir(Meta());
  EXPECT_TRUE(LoadFails());
  // Backups alone, as a given-up operation leaves them in a folder that had no state, are none.
  testing::MakeDir(Meta("backup"));
  EXPECT_TRUE(LoadFails(kErrStateMissing));
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  // A state without its baseline is damage too, not a missing state.
  ASSERT_TRUE(platform::Remove(Meta("baseline.json")).ok());
  EXPECT_TRUE(LoadFails());
  // Missing is said of a workspace that exists. An absent folder and a relative path are both
  // invalid.
  EXPECT_TRUE(LoadBaseline(dir_.Join("absent")).error().Is(kErrStateInvalid));
  EXPECT_TRUE(LoadBaseline("relative/ws").error().Is(kErrStateInvalid));
}

TEST_F(StateFiles, UnexpectedEntriesAreRefusedByLoadAndWrite) {
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  // A foreign file, a name that differs in case, and one shaped like a temporary file but with a
  // letter where the writer's leftovers, such as .state.json.4711.tmp, have a number.
  for (std::string_view stray : {"notes.txt", "State.json", ".state.json.x.tmp"}) {
    // A file system that folds case has no room for both names.
    if (stray == "State.json" && platform::NativePolicy().FoldsCase()) continue;
    testing::WriteFile(Meta(stray), "x");
    EXPECT_TRUE(LoadFails()) << stray;
    std::string before = testing::ReadFile(Meta("state.json"));
    // Revision 9 differs from the stored 7, so a write that went through would show in the bytes
    // compared next.
    EXPECT_TRUE(WriteBaseline(Root(), Sample(9)).error().Is(kErrStateInvalid)) << stray;
    EXPECT_EQ(testing::ReadFile(Meta("state.json")), before);
    // Removed so that the next stray name is tested alone.
    ASSERT_TRUE(platform::Remove(Meta(stray)).ok());
  }
}

TEST_F(StateFiles, LeftoverTemporaryIsRemovedByTheNextWriter) {
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  testing::WriteFile(Meta(".state.json.4711.tmp"), "half");
  testing::WriteFile(Meta(".baseline.json.12.tmp"), "");
  EXPECT_TRUE(LoadFails());  // readers hold no lock and never remove anything
  ASSERT_TRUE(WriteBaseline(Root(), Sample(9)).ok());
  // Both leftovers are gone, the empty one included, and the two real files remain.
  EXPECT_EQ(testing::List(Meta()), (std::vector<std::string>{"baseline.json", "state.json"}));
}

TEST_F(StateFiles, LinksAreRefused) {
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  // Plain files and folders under backup are allowed at any depth this test uses, so the refusals
  // below come from the links.
  testing::WriteFile(Meta("backup/20260813T100000.000000000Z-abcdefgh/a.txt"), "x");
  EXPECT_TRUE(LoadBaseline(Root()).ok());
  SKIP_UNDER_WINE("make a symbolic link");
  // A link deep in the backups is enough for the loader to refuse the whole directory.
  ASSERT_TRUE(platform::CreateSymlink("/etc/hostname", Meta("backup/link")).ok());
  EXPECT_TRUE(LoadFails());
  // The writer does not walk the backup tree, but its read-back does.
  EXPECT_TRUE(WriteBaseline(Root(), Sample(9)).error().Is(kErrStateInvalid));
  ASSERT_TRUE(platform::RemoveAll(Meta("backup")).ok());
  // Now backup itself is the link, pointing to a real directory.
  ASSERT_TRUE(platform::CreateSymlink(dir_.path(), Meta("backup")).ok());
  EXPECT_TRUE(LoadFails());
  EXPECT_TRUE(WriteBaseline(Root(), Sample(9)).error().Is(kErrStateInvalid));

  testing::MakeDir(dir_.Join("other/.artifact"));
  testing::MakeDir(dir_.Join("ws2"));
  // Following this link would put the state into a directory outside the workspace, so load and
  // write both refuse it.
  ASSERT_TRUE(platform::CreateSymlink(dir_.Join("other/.artifact"), dir_.Join("ws2/.artifact")).ok());
  EXPECT_TRUE(LoadBaseline(dir_.Join("ws2")).error().Is(kErrStateInvalid));
  EXPECT_TRUE(WriteBaseline(dir_.Join("ws2"), Sample()).error().Is(kErrStateInvalid));
}

TEST_F(StateFiles, SizeCapsHoldAtTheBoundary) {
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  const std::string state = testing::ReadFile(Meta("state.json"));
  const std::string baseline = testing::ReadFile(Meta("baseline.json"));
  struct {
    std::string_view name;
    const std::string& bytes;
    std::size_t cap;
  } files[] = {{"state.json", state, kMaxStateBytes}, {"baseline.json", baseline, kMaxBaselineBytes}};
  for (const auto& f : files) {
    // Spaces after the value are legal JSON, so the padding changes the size and nothing else. The
    // file ends up at exactly the cap and must load; one more space must not.
    Put(f.name, f.bytes + std::string(f.cap - f.bytes.size(), ' '));
    EXPECT_OK(LoadBaseline(Root())) << f.name;
    Put(f.name, f.bytes + std::string(f.cap - f.bytes.size() + 1, ' '));
    EXPECT_TRUE(LoadFails()) << f.name;
    // Loading reads both files, so this one has to be sound again before the other is tested.
    Put(f.name, f.bytes);
  }
}

TEST_F(StateFiles, ContentRulesOfBothFiles) {
  ASSERT_TRUE(WriteBaseline(Root(), Sample()).ok());
  const std::string state = testing::ReadFile(Meta("state.json"));
  const std::string baseline = testing::ReadFile(Meta("baseline.json"));
  // Replaces the first occurrence. Text that is not found fails the test, so a change in the
  // format cannot quietly leave a case without its defect.
  auto swap = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Must equal the stored bytes, escapes included, or the replacements below find nothing.
  const std::string a_entry = R"({"path":"a\u003cb\u003e.html","sha256":")" + testing::Hash('a') +
                              R"(","size":1,"mime_type":"text/html; charset=utf-8"})";
  const std::string b_entry = R"({"path":"b.txt","sha256":")" + testing::Hash('b') +
                              R"(","size":2,"mime_type":"text/plain; charset=utf-8"})";
  // Each case takes a valid file and breaks it in one place. The repeated keys repeat the same
  // value, so the refusal is for the repetition and not for a conflict, and revision 6 is refused
  // only because the state says 7.
  struct {
    const char* name;
    std::string_view file;
    std::string bytes;
  } cases[] = {
      {"origin with trailing slash", "state.json", swap(state, "example.com\"", "example.com/\"")},
      {"upper-case hash", "state.json", swap(state, "\"manifest_hash\":\"", "\"manifest_hash\":\"A")},
      {"revision 0", "state.json", swap(state, "\"baseline_revision\":7", "\"baseline_revision\":0")},
      {"nil workspace", "state.json", swap(state, std::string(testing::kWorkspace), std::string(kNilUUID))},
      {"duplicate key", "state.json", swap(state, "\"baseline_revision\":7", "\"baseline_revision\":7,\"baseline_revision\":7")},
      {"undeclared key", "state.json", swap(state, "{", "{\"extra\":1,")},
      {"second value", "state.json", state + "{}"},
      {"files null", "baseline.json", swap(baseline, "\"files\":[" + a_entry + "," + b_entry + "]", "\"files\":null")},
      {"files missing", "baseline.json", swap(baseline, ",\"files\":[" + a_entry + "," + b_entry + "]", "")},
      {"entries out of order", "baseline.json", swap(baseline, a_entry + "," + b_entry, b_entry + "," + a_entry)},
      {"upper-case digest", "baseline.json", swap(baseline, testing::Hash('b'), std::string(64, 'B'))},
      {"revision differs from state", "baseline.json", swap(baseline, "\"revision\":7", "\"revision\":6")},
      {"duplicate nested key", "baseline.json", swap(baseline, "\"size\":1,", "\"size\":1,\"size\":1,")},
      {"undeclared nested key", "baseline.json", swap(baseline, "\"size\":1,", "\"size\":1,\"mode\":1,")},
  };
  for (const auto& c : cases) {
    Put(c.file, c.bytes);
    EXPECT_TRUE(LoadFails()) << c.name;
    // Both files are put back, whichever one the case replaced.
    Put("state.json", state);
    Put("baseline.json", baseline);
  }
  // The restored pair loads, so the refusals above came from the changes.
  EXPECT_TRUE(LoadBaseline(Root()).ok());
}

TEST_F(StateFiles, WriteRefusesBadInputBeforeTouchingTheDisk) {
  // Three bad inputs: a hash that is not the manifest's, revision 0 and a nil workspace.
  LocalBaseline mismatch = Sample();
  mismatch.state.manifest_hash = testing::Hash('c');
  LocalBaseline zero = Sample(0);
  LocalBaseline nil = Sample();
  nil.state.workspace_id = kNilUUID;
  for (const LocalBaseline* b : {&mismatch, &zero, &nil}) {
    EXPECT_TRUE(WriteBaseline(Root(), *b).error().Is(kErrStateInvalid));
  }
  // The input is checked before .artifact is created, so a refused write leaves no empty
  // directory, which would itself be refused by the next load.
  EXPECT_FALSE(testing::Exists(Meta()));
}

TEST_F(StateFiles, WriteStoppedAtEveryStepNeverLoadsAMixedPair) {
  const LocalBaseline before = Sample(7);
  // Both samples have the same manifest and hash, so the revision is what tells them apart: a new
  // baseline beside the old state shows as 8 against 7.
  const LocalBaseline after = Sample(8);
  // Ends when stop_at is past the last step and the write completes.
  for (int stop_at = 0;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    ASSERT_TRUE(WriteBaseline(Root(), before).ok());
    int calls = 0;
    // Lets every step pass except the one numbered stop_at.
    auto stop = [&](std::string_view) {
      return calls++ != stop_at ? base::Ok() : base::Status(base::Error::New("stopped"));
    };
    bool finished = WriteBaseline(Root(), after, stop).ok();
    // Loaded before anything is repaired, as a reader would find the directory after the
    // interruption.
    auto loaded = LoadBaseline(Root());
    // Either state is whole, or the directory is refused (a stray temporary file, or a new
    // baseline beside the old state), never a state that disagrees with its baseline.
    if (loaded.ok()) {
      EXPECT_TRUE(loaded->state == before.state || loaded->state == after.state);
      EXPECT_EQ(loaded->manifest.hash(), loaded->state.manifest_hash);
    }
    ASSERT_TRUE(WriteBaseline(Root(), before).ok());  // the next writer under the lock recovers
    EXPECT_EQ(LoadBaseline(Root())->state, before.state);
    // Left only here, so the completed write goes through the same checks as the stopped ones.
    if (finished) break;
  }
}

}  // namespace
}  // namespace localsync
