// The native-notifier state file: its readers, the store that finds and loads it safely, and
// the runtime classification.
#include <gtest/gtest.h>

#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/runtime_state.h"
#include "nativenotifier/state_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "platform/path_policy.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace nativenotifier {
namespace {

using testing::kDudoRazed;
using testing::kCodex;
// Sixty-four lowercase hex digits, the digest that Accepted records. The classification rows pass
// the same value for an unchanged notifier and a run of b's for a changed one.
const std::string kStateHash(64, 'a');

// Builds a state that the kDudoRazed profile accepts; tests override one argument to get a state
// that is wrong or newer in a single respect. The digest is fixed, so equal arguments give equal
// states.
State Accepted(std::string identity = "Morvane.Desktop.Notifier", std::string release = "1.0.0-a") {
  State state;
  state.platform_identity = std::move(identity);
  state.helper_release = std::move(release);
  state.helper_sha256 = kStateHash;
  return state;
}

TEST(StateFile, OneWrittenFormAndStrictReading) {
  const std::string text = EncodeState(Accepted());
  // The comparison is byte for byte, so member order, spacing and the final newline are all part
  // of the format. Changing the writer in any of these breaks this line.
  EXPECT_EQ(text, R"({"schema":"morvane.native-notifier-state/v1","enabled":true,"platform_identity":"Morvane.Desktop.Notifier","helper_release":"1.0.0-a","helper_sha256":")" +
                      kStateHash + "\",\"ipc_protocol\":1}\n");
  // Drops the final newline, so that the cases below can add their own surrounding text to the
  // bare object.
  const std::string object = text.substr(0, text.size() - 1);
  EXPECT_EQ(DecodeStateUnbound(object).value(), Accepted());
  // Blank space around the object is tolerated, although the writer itself adds only the newline.
  EXPECT_EQ(DecodeStateUnbound(" \t" + object + " \n").value(), Accepted());
  // Replaces the first occurrence in the valid object, so each refused row differs in one place. A
  // text that is not found makes replace throw instead of leaving a valid row.
  auto with = [&object](std::string_view from, std::string_view to) {
    std::string changed = object;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // A file with enabled set to false is refused: being disabled is expressed by having no file, as
  // the classification test shows. A repeated member is refused even when both values agree.
  const std::string refused[] = {
      "\xEF\xBB\xBF" + object,
      with(R"("enabled":true)", R"("enabled":false)"),
      with(R"("ipc_protocol":1)", R"("ipc_protocol":2)"),
      with(R"("Morvane.Desktop.Notifier")", R"("")"),
      with(kStateHash, std::string(64, 'A')),
      with(R"("ipc_protocol":1)", R"("ipc_protocol":1,"x":1)"),
      with(R"("enabled":true)", R"("enabled":true,"enabled":true)"),
      "",
  };
  for (const std::string& bad : refused) EXPECT_TRUE(DecodeStateUnbound(bad).error().Is(kErrInvalidState)) << bad;
  // A DudoRazed profile refuses a Codex-form release; the other profile's identity is refused.
  EXPECT_TRUE(DecodeStateForProfile(EncodeState(Accepted("Morvane.Desktop.Notifier", "codex:1.0.0:" + std::string(40, 'a'))),
                                    kDudoRazed, "windows")
                  .error()
                  .Is(kErrInvalidState));
  // The text decoded without a profile above, so these two refusals come from the binding: first
  // the other profile's identity, then a platform other than "windows".
  EXPECT_TRUE(DecodeStateForProfile(text, kCodex, "windows").error().Is(kErrInvalidState));
  EXPECT_TRUE(DecodeStateForProfile(text, kDudoRazed, "linux").error().Is(kErrInvalidState));
}

TEST(StateFile, Classification) {
  struct Case {
    const char* name;
    std::optional<State> manifest;
    std::string release;
    std::string sha256;
    std::string_view status;
    // Points to the sentinel the report's error must match; null means the report must carry no
    // error. Update required has none, so a status other than enabled does not imply an error.
    const base::Sentinel* error;
  };
  // The release and digest describe the notifier now present; the manifest holds what was
  // recorded. Going from 1.0.0-a to 1.0.1-b asks for an update even though the digest differs,
  // while 1.0.0-b has equal numbers and other text, so it counts as unavailable. The last row has
  // no manifest, yet its unusable release wins over disabled.
  const Case cases[] = {
      {"no file", std::nullopt, "1.0.0-a", kStateHash, kStatusDisabled, nullptr},
      {"same notifier", Accepted(), "1.0.0-a", kStateHash, kStatusEnabled, nullptr},
      {"same release, other digest", Accepted(), "1.0.0-a", std::string(64, 'b'), kStatusPackageUnavailable,
       &kErrPackageUnavailable},
      {"newer patch", Accepted(), "1.0.1-b", std::string(64, 'b'), kStatusUpdateRequired, nullptr},
      {"equal numbers, other text", Accepted(), "1.0.0-b", kStateHash, kStatusPackageUnavailable, &kErrPackageUnavailable},
      {"older release", Accepted(), "0.9.0", kStateHash, kStatusPackageUnavailable, &kErrPackageUnavailable},
      {"other identity", Accepted("Morvane.Codex.Notifier"), "1.0.0-a", kStateHash, kStatusIdentityUnavailable,
       &kErrIdentityUnavailable},
      {"Codex release recorded", Accepted("Morvane.Desktop.Notifier", "codex:1.0.0:" + std::string(40, 'a')), "1.0.0-a",
       kStateHash, kStatusPackageUnavailable, &kErrPackageUnavailable},
      {"present notifier unusable", std::nullopt, "codex:1.0.0:" + std::string(40, 'a'), kStateHash,
       kStatusPackageUnavailable, &kErrPackageUnavailable},
  };
  for (const Case& c : cases) {
    RuntimeReport report = ClassifyRuntimeState(kDudoRazed, "windows", c.release, c.sha256, c.manifest);
    EXPECT_EQ(report.state.status, c.status) << c.name;
    // The report names the profile's own identity even when the manifest records another one; the
    // manifest itself is handed back unchanged.
    EXPECT_EQ(report.state.identity, "Morvane.Desktop.Notifier") << c.name;
    EXPECT_EQ(report.state.manifest, c.manifest) << c.name;
    EXPECT_EQ(report.error.has_value(), c.error != nullptr) << c.name;
    // EXPECT does not stop the test, so a missing error was already reported one line up; checking
    // again here avoids dereferencing an empty optional.
    if (c.error != nullptr && report.error) {
      EXPECT_TRUE(report.error->Is(*c.error)) << c.name;
    }
  }
}

class StoreTest : public support::TempDirTest {
 protected:
  // Gives each test a real state directory without a state file, and a store bound to it. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    app_ = Path("app");
    ASSERT_TRUE(platform::EnsureDirectory(app_ + "/native-notifier", 0700).ok());
    store_ = NewWindowsEnabledStateStoreForProfile(kDudoRazed, app_).value();
  }
  // Writes straight to the store's path, past Write and its checks, so a test can plant content
  // that the store would refuse to write.
  void Put(std::string_view content) { testing::WriteTestFile(store_.path(), content); }

  std::string app_;
  WindowsEnabledStateStore store_;
};

TEST_F(StoreTest, LoadsOnlyASafeFileOfTheProfilesIdentity) {
  EXPECT_EQ(store_.path(), platform::NativePolicy().Join({app_, "native-notifier", "state.json"}));
  // The directory exists but the file does not: absence is an ordinary false, not an error.
  EXPECT_FALSE(store_.Exists().value());
  Put(EncodeState(Accepted()));
  EXPECT_TRUE(store_.Exists().value());
  EXPECT_EQ(store_.Load("Morvane.Desktop.Notifier").value(), Accepted());
  // The file is valid and unchanged since the successful load; only the identity asked for
  // differs.
  EXPECT_TRUE(store_.Load("Morvane.Codex.Notifier").error().Is(kErrInvalidState));

  Put(EncodeState(Accepted("Morvane.Codex.Notifier")));
  EXPECT_TRUE(store_.Load("Morvane.Desktop.Notifier").error().Is(kErrInvalidState));
  // The sizes lie at both ends: nothing at all, and 65537 bytes, one more than 64 KiB.
  for (const std::string& content : {std::string(), std::string(65537, ' ')}) {
    Put(content);
    EXPECT_TRUE(store_.Load("Morvane.Desktop.Notifier").error().Is(kErrInvalidState)) << content.size();
  }
}

TEST_F(StoreTest, RefusesALinkedStateDirectory) {
  SKIP_UNDER_WINE("make a symbolic link");
  Put(EncodeState(Accepted()));
  // The same directory is moved aside and linked back under its old name, so the file's content
  // stays valid and only the link can cause the refusal.
  ASSERT_TRUE(platform::Rename(app_ + "/native-notifier", app_ + "/real").ok());
  ASSERT_TRUE(platform::CreateSymlink(app_ + "/real", app_ + "/native-notifier").ok());
  EXPECT_TRUE(store_.Load("Morvane.Desktop.Notifier").error().Is(kErrInvalidState));
  // This removes the link, not its target, and must come first to free the name for the real
  // directory. The load that follows proves the file was good throughout.
  ASSERT_TRUE(platform::Remove(app_ + "/native-notifier").ok());
  ASSERT_TRUE(platform::Rename(app_ + "/real", app_ + "/native-notifier").ok());
  ASSERT_TRUE(store_.Load("Morvane.Desktop.Notifier").ok());
}

TEST_F(StoreTest, WritesInOneStepAndRemovesWhatAnInterruptedWriteLeft) {
  // Takes away the directory that SetUp made, so the first write has to create it. It is still
  // empty, which RemoveDir needs.
  ASSERT_TRUE(platform::RemoveDir(app_ + "/native-notifier").ok());
  ASSERT_TRUE(store_.Write(Accepted()).ok());
  EXPECT_EQ(platform::ReadFileNoFollow(store_.path(), 4096).value(), EncodeState(Accepted()));
  ASSERT_TRUE(store_.Write(Accepted("Morvane.Desktop.Notifier", "1.0.1-a")).ok());
  EXPECT_EQ(store_.Load("Morvane.Desktop.Notifier")->helper_release, "1.0.1-a");
  EXPECT_TRUE(store_.Write(Accepted("Morvane.Codex.Notifier")).error().Is(kErrInvalidState));

  // A write cut off after its temporary file was made: the disable still completes.
  testing::WriteTestFile(app_ + "/native-notifier/.state.json.123.tmp", "partial");
  ASSERT_TRUE(store_.Remove().ok());
  // Disabling clears the state file, the leftover temporary file and then the directory itself. A
  // second Remove finds nothing to do and still succeeds, so it can be repeated.
  EXPECT_TRUE(platform::Lstat(app_ + "/native-notifier").error().Is(platform::kNotExist));
  EXPECT_TRUE(store_.Remove().ok());

  // Another file in the directory is not the store's to delete.
  ASSERT_TRUE(store_.Write(Accepted()).ok());
  testing::WriteTestFile(app_ + "/native-notifier/notes.txt", "mine");
  // An unknown file turns the removal into an error, unlike the leftover temporary file above,
  // whose name the store recognizes as its own.
  EXPECT_TRUE(store_.Remove().error().Is(kErrInvalidState));
  EXPECT_TRUE(platform::Lstat(app_ + "/native-notifier/notes.txt").ok());
}

TEST_F(StoreTest, NeitherWritesNorRemovesThroughALink) {
  SKIP_UNDER_WINE("make a symbolic link");
  testing::WriteTestFile(Path("elsewhere"), "keep");
  ASSERT_TRUE(platform::CreateSymlink(Path("elsewhere"), store_.path()).ok());
  EXPECT_TRUE(store_.Write(Accepted()).error().Is(kErrInvalidState));
  EXPECT_TRUE(store_.Remove().error().Is(kErrInvalidState));
  // Reading the target back shows that neither call followed the link: the write would have
  // replaced "keep", and the removal would have deleted the file.
  EXPECT_EQ(platform::ReadFileNoFollow(Path("elsewhere"), 64).value(), "keep");
}

TEST_F(StoreTest, NeitherWritesNorRemovesWithoutTheAppDirectory) {
  // Making the store succeeds because the path is well formed; the missing directory only matters
  // once a write or removal is tried.
  auto missing = NewWindowsEnabledStateStoreForProfile(kDudoRazed, Path("none")).value();
  EXPECT_TRUE(missing.Write(Accepted()).error().Is(kErrInvalidState));
  // An absent state directory counts as already removed, but an absent app directory is an error.
  // The next line checks that neither call created it.
  EXPECT_TRUE(missing.Remove().error().Is(kErrInvalidState));
  EXPECT_TRUE(platform::Lstat(Path("none")).error().Is(platform::kNotExist));
}

TEST(Store, NeedsAnAbsoluteCleanAppDirectory) {
  // One fault per row: a relative path, a final slash, a doubled slash, and dot-dot and dot
  // segments. They are refused when the store is made, not normalized.
  for (const char* dir : {"app", "/app/", "/app//x", "/app/../x", "/app/./x"}) {
    EXPECT_TRUE(NewWindowsEnabledStateStoreForProfile(kDudoRazed, dir).error().Is(kErrInvalidState)) << dir;
  }
  // As with releases and pipe names, a profile changed in a single field is refused before any
  // file is touched.
  Profile altered = kDudoRazed;
  altered.windows_toast_group = "x";
  EXPECT_TRUE(NewWindowsEnabledStateStoreForProfile(altered, "/app").error().Is(kErrInvalidState));
}

}  // namespace
}  // namespace nativenotifier
