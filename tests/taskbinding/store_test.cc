// The task binding store on a real scratch app directory: the file it writes, refusals of
// unusable files, invalidated records, concurrent confirmations, root writer locks and context
// files.
#include "taskbinding/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "platform/file_lock.h"
#include "support/status.h"
#include "support/stepping_clock.h"
#include "support/temp_dir.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/special_files.h"
#include "support/wine.h"
#include "taskbinding/errors.h"
#include "taskbinding/roots.h"

namespace taskbinding {
namespace {

// The result is unwrapped without a check, so this is for literals known to parse.
uuid::UUID Id(std::string_view text) { return uuid::Parse(text).value(); }

// Tasks "t_AAAAAAAAAAAAAAA" followed by one letter.
Key KeyFor(char task_letter) {
  // The letter changes the task id alone; keys for two letters share origin, team, user and
  // installation.
  return {"https://morvane.example.com", Id("55555555-5555-4555-8555-555555555555"),
          std::string("t_AAAAAAAAAAAAAAA") + task_letter, Id("44444444-4444-4444-8444-444444444444"),
          Id("66666666-6666-4666-8666-666666666666")};
}

// A path as the store writes it into JSON: the characters of HTML's markup escaped too.
std::string JsonText(const std::string& path) {
  std::string text;
  for (char c : path) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '<': text += "\\u003c"; break;
      case '>': text += "\\u003e"; break;
      case '&': text += "\\u0026"; break;
      default: text += c;
    }
  }
  return text;
}

// The result is compared byte for byte with what the store writes, so the order of the members and
// the absence of spaces matter. invalidated_at is raw JSON: pass null, or a time with its own
// quotes. bound_at is fixed to the time clock_ stands at.
std::string Record(const Key& key, const std::string& root, std::string_view invalidated_at) {
  return "{\"server_origin\":\"" + key.server_origin + "\",\"team_id\":\"" + key.team_id.String() +
         "\",\"task_public_id\":\"" + key.task_public_id + "\",\"user_id\":\"" + key.user_id.String() +
         "\",\"installation_id\":\"" + key.installation_id.String() + "\",\"root\":\"" + JsonText(root) +
         "\",\"bound_at\":\"2026-08-13T10:00:00.12Z\",\"invalidated_at\":" + std::string(invalidated_at) + "}";
}

// Takes zero or more finished records and adds no commas between them. The closing newline belongs
// to the expected file.
std::string StoreDocument(const std::string& records) {
  return "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":[" + records + "]}\n";
}

class StoreTest : public ::testing::Test {
 public:  // the case tables below reach the fixture through plain functions
  void SetUp() override {
    support::MakeDir(Path("work/" + kProject));
    support::MakeDir(Path("work/other"));
    root_ = Path("work/" + kProject);
    // Creating the store leaves app_ absent; tests that need the directory beforehand make it
    // themselves.
    store_ = NewStore(app_, clock_).value();
  }
  std::string Path(std::string_view relative) const { return dir_.Join(relative); }
  std::string AppFile(std::string_view name) const { return dir_.Join("app/" + std::string(name)); }
  // Tests call this while app_ does not exist yet, so it relies on support::WriteFile creating the
  // missing parent directory.
  void WriteBindings(const std::string& text) { support::WriteFile(AppFile("bindings.json"), text); }

  // A name the JSON must escape; Windows allows no angle brackets in names.
  const std::string kProject = platform::NativePolicy().flavor() == platform::PathFlavor::kWindows ? "proj&" : "proj<&>";
  base::Context ctx_ = base::Context::Background();
  // 120 milliseconds past the start give bound_at a fraction, which is expected as ".12" without
  // its trailing zero.
  support::StillClock clock_{support::SteppingClock::kStart + std::chrono::milliseconds(120)};
  // Must stay above app_, whose initializer calls dir_.Join: members are initialized in the order
  // they are declared.
  support::TempDir dir_;
  std::string app_ = dir_.Join("app");
  std::string root_;
  Store store_;
};

TEST(NewStoreTest, NeedsAnAbsoluteCleanDirectory) {
  // In turn: empty, relative, with a parent step, with a trailing slash, with a doubled slash. A
  // directory that needs cleaning is refused, not cleaned, unlike a root given to ConfirmInitial.
  for (std::string_view bad : {"", "app", "/a/../b", "/a/", "/a//b"}) {
    auto store = NewStore(bad);
    ASSERT_FALSE(store.ok()) << bad;
    EXPECT_TRUE(store.error().Is(kErrInvalidArgument)) << bad;
  }
  // A default-constructed store has no directory. Its calls must answer with an error, since the
  // fixture also holds such a store until SetUp assigns a real one.
  Store absent;
  auto ctx = base::Context::Background();
  EXPECT_TRUE(absent.List(ctx).error().Is(kErrInvalidArgument));
  EXPECT_TRUE(absent.Resolve(ctx, KeyFor('A')).error().Is(kErrInvalidArgument));
  EXPECT_TRUE(absent.AcquireRootWriter(ctx, "/").error().Is(kErrInvalidArgument));
}

TEST_F(StoreTest, FirstConfirmationCreatesThePrivateFiles) {
  // Reading before anything was confirmed is no failure of the state: the list is empty, the key
  // is not found, and neither call creates the app directory.
  EXPECT_TRUE(store_.List(ctx_).value().empty());
  EXPECT_TRUE(store_.Resolve(ctx_, KeyFor('A')).error().Is(kErrBindingNotFound));
  EXPECT_FALSE(support::Exists(app_));

  // The detour through other/.. and the trailing slash show that the normalized root is what gets
  // returned and written, not the caller's spelling.
  auto binding = store_.ConfirmInitial(ctx_, KeyFor('A'), dir_.path() + "/work/other/../" + kProject + "/");
  ASSERT_OK(binding);
  EXPECT_EQ(binding->root, root_);

  EXPECT_EQ(support::ReadFile(AppFile("bindings.json")), StoreDocument(Record(KeyFor('A'), root_, "null")));
  // The exact listing also proves that no temporary file is left beside the bindings, while the
  // lock file stays after the write.
  EXPECT_EQ(support::List(app_), (std::vector<std::string>{"bindings.json", "bindings.lock"}));
  EXPECT_EQ(platform::Lstat(app_)->mode, 0700u);
  EXPECT_EQ(platform::Lstat(AppFile("bindings.json"))->mode, 0600u);

  auto resolved = store_.Resolve(ctx_, KeyFor('A'));
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->WorkingDirectory().value(), root_);
  EXPECT_TRUE(store_.Resolve(ctx_, KeyFor('B')).error().Is(kErrBindingNotFound));
}

TEST_F(StoreTest, KeysBindOnceAndRootsMayRepeat) {
  ASSERT_TRUE(store_.ConfirmInitial(ctx_, KeyFor('A'), root_).ok());
  // A refused confirmation must leave the file unchanged to the byte, even though it names a
  // different root for the bound key.
  const std::string before = support::ReadFile(AppFile("bindings.json"));
  auto again = store_.ConfirmInitial(ctx_, KeyFor('A'), Path("work/other"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrBindingExists));
  EXPECT_EQ(support::ReadFile(AppFile("bindings.json")), before);

  // Uniqueness is by key, not by root: a second task may use the same directory.
  ASSERT_TRUE(store_.ConfirmInitial(ctx_, KeyFor('B'), root_).ok());
  EXPECT_EQ(store_.List(ctx_).value().size(), 2u);

  Key bad = KeyFor('A');
  bad.server_origin = "http://morvane.example.com";
  EXPECT_TRUE(store_.ConfirmInitial(ctx_, bad, root_).error().Is(kErrInvalidArgument));
  // Key C is still unbound, so the refusal comes from the missing root and not from a duplicate.
  EXPECT_TRUE(store_.ConfirmInitial(ctx_, KeyFor('C'), Path("work/missing")).error().Is(kErrInvalidArgument));
}

TEST_F(StoreTest, InvalidatedRecordsStayAndAreNeverHandedOut) {
  // The record is complete and differs from a usable one in invalidated_at alone, so that field
  // decides the answers below. List still shows the record, and its key stays taken: confirming it
  // again is refused as existing rather than replacing it.
  const std::string text = StoreDocument(Record(KeyFor('A'), root_, "\"2026-08-13T10:00:00.12Z\""));
  WriteBindings(text);
  EXPECT_TRUE(store_.Resolve(ctx_, KeyFor('A')).error().Is(kErrBindingInvalidated));
  auto listed = store_.List(ctx_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].WorkingDirectory().error().Is(kErrBindingInvalidated));
  EXPECT_TRUE(store_.ConfirmInitial(ctx_, KeyFor('A'), root_).error().Is(kErrBindingExists));
  EXPECT_EQ(support::ReadFile(AppFile("bindings.json")), text);
}

TEST_F(StoreTest, WorkingDirectoryValidatesTheRootAgain) {
  Binding binding = store_.ConfirmInitial(ctx_, KeyFor('A'), Path("work/other")).value();
  // A copy with the zero time as bound_at is refused while its directory is still there, so the
  // record itself is checked and not just the path.
  Binding unbound = binding;
  unbound.bound_at = timestamp::Timestamp();
  EXPECT_TRUE(unbound.WorkingDirectory().error().Is(kErrStateInvalid));
  // The binding value is unchanged from here on; what changes is the disk. WorkingDirectory has to
  // look at it on each call, or a caller would be handed a directory that is gone or was replaced.
  ASSERT_TRUE(platform::RemoveDir(Path("work/other")).ok());
  EXPECT_FALSE(binding.WorkingDirectory().ok());
  SKIP_UNDER_WINE("make a symbolic link");
  // The link stands at the bound path and leads to a perfectly usable directory, yet it must be
  // refused: otherwise work would move to another place than the one confirmed.
  ASSERT_TRUE(platform::CreateSymlink(root_, Path("work/other")).ok());
  EXPECT_TRUE(binding.WorkingDirectory().error().Is(kErrUnsafePath));
  // Now both the record and the root are bad. The invalid state is the error reported, ahead of
  // the unsafe path.
  unbound = binding;
  unbound.bound_at = timestamp::Timestamp();
  EXPECT_TRUE(unbound.WorkingDirectory().error().Is(kErrStateInvalid));
}

struct UnusableCase {
  std::string_view name;
  // A plain function pointer, so the lambdas in the tables cannot capture and reach the fixture
  // through the parameter.
  void (*make)(StoreTest&);
};

// Every call refuses the app directory each case leaves, and a confirmation writes nothing.
void ExpectInvalidState(StoreTest& t, std::span<const UnusableCase> cases) {
  for (const UnusableCase& c : cases) {
    // Each case builds the app directory from nothing, so no file of the case before can cause the
    // refusal.
    ASSERT_TRUE(platform::RemoveAll(t.app_).ok());
    c.make(t);
    EXPECT_TRUE(t.store_.List(t.ctx_).error().Is(kErrStateInvalid)) << c.name;
    EXPECT_TRUE(t.store_.Resolve(t.ctx_, KeyFor('A')).error().Is(kErrStateInvalid)) << c.name;
    auto confirmed = t.store_.ConfirmInitial(t.ctx_, KeyFor('A'), t.root_);
    ASSERT_FALSE(confirmed.ok()) << c.name;
    // A confirmation may report the bad entry under either error; the two reading calls above have
    // to say kErrStateInvalid.
    EXPECT_TRUE(confirmed.error().Is(kErrStateInvalid) || confirmed.error().Is(kErrUnsafePath))
        << c.name << ": " << confirmed.error().message();
  }
}

TEST_F(StoreTest, UnusableFilesAreInvalidState) {
  const UnusableCase cases[] = {
      {"bindings null",
       [](StoreTest& t) { t.WriteBindings("{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":null}"); }},
      {"bindings.json a directory", [](StoreTest& t) { support::MakeDir(t.AppFile("bindings.json")); }},
  };
  ExpectInvalidState(*this, cases);
}

TEST_F(StoreTest, LinkedFilesAreInvalidState) {
  SKIP_UNDER_WINE("make a symbolic link");
  const UnusableCase cases[] = {
      {"bindings.json a link",
       [](StoreTest& t) {
         // The target holds a valid, empty document. Were the link followed, List would succeed,
         // so the refusal can come from the link alone.
         support::WriteFile(t.Path("elsewhere.json"), StoreDocument(""));
         // The removal before each case took the directory away, and the link needs it to exist.
         support::MakeDir(t.app_);
         ASSERT_TRUE(platform::CreateSymlink(t.Path("elsewhere.json"), t.AppFile("bindings.json")).ok());
       }},
      {"app directory a link",
       [](StoreTest& t) { ASSERT_TRUE(platform::CreateSymlink(t.Path("work/other"), t.app_).ok()); }},
  };
  ExpectInvalidState(*this, cases);
}

TEST_F(StoreTest, FileSizeLimit) {
  std::string text = StoreDocument("");
  // JSON allows white space after the document, so padding changes the size and nothing else.
  // Exactly kMaxBindingsFileBytes is accepted; one more space is refused.
  text.resize(kMaxBindingsFileBytes, ' ');
  WriteBindings(text);
  EXPECT_TRUE(store_.List(ctx_).ok());
  ASSERT_TRUE(platform::Remove(AppFile("bindings.json")).ok());
  WriteBindings(text + " ");
  EXPECT_TRUE(store_.List(ctx_).error().Is(kErrStateInvalid));
}

TEST_F(StoreTest, CancelledCallsTouchNothing) {
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(store_.List(cancelled).error().Is(base::kCanceled));
  EXPECT_TRUE(store_.Resolve(cancelled, KeyFor('A')).error().Is(base::kCanceled));
  EXPECT_TRUE(store_.ConfirmInitial(cancelled, KeyFor('A'), root_).error().Is(base::kCanceled));
  EXPECT_TRUE(store_.AcquireRootWriter(cancelled, root_).error().Is(base::kCanceled));
  EXPECT_TRUE(store_.WriteContext(cancelled, KeyFor('A'), "{}").error().Is(base::kCanceled));
  // The absent directory shows that the cancelled context is noticed before any lock file or
  // directory is made.
  EXPECT_FALSE(support::Exists(app_));
}

// bindings.lock serialises writers: no confirmation is lost, and one key is bound exactly once.
TEST_F(StoreTest, ConcurrentConfirmationsGoThroughTheLock) {
  constexpr int kWriters = 8;
  std::atomic<int> bound{0};
  std::atomic<int> exists{0};
  {
    // The block matters: jthread joins in its destructor, so all writers have ended before the
    // counters and the list are read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // i is copied because the loop goes on changing it while the threads run.
      writers.emplace_back([&, i] {
        if (store_.ConfirmInitial(ctx_, KeyFor(static_cast<char>('A' + i)), root_).ok()) ++bound;
        auto same = store_.ConfirmInitial(ctx_, KeyFor('z'), root_);
        if (same.ok()) ++bound;
        if (!same.ok() && same.error().Is(kErrBindingExists)) ++exists;
      });
    }
  }
  // With eight writers, keys A to H give 8 successes and the shared key z gives 1, so 9 are bound
  // and the other 7 tries at z find it taken. The list must hold 9 as well: two writers working
  // from the same old file would drop a record although both reported success.
  EXPECT_EQ(bound.load(), kWriters + 1);
  EXPECT_EQ(exists.load(), kWriters - 1);
  EXPECT_EQ(store_.List(ctx_).value().size(), static_cast<std::size_t>(kWriters + 1));
}

TEST_F(StoreTest, AWriterWaitingForTheBindingsLockStopsWhenCancelled) {
  support::MakeDir(app_);
  // The lock is held until the test ends, so the confirmation can never get it and has to leave
  // its wait through the context.
  auto held = platform::TryLock(AppFile("bindings.lock"));
  ASSERT_TRUE(held.ok());
  base::Context ctx = ctx_.WithCancel();
  // A pause of the wait for bindings.lock ends the caller's context, as a caller giving up would.
  support::SteppingClock clock;
  // The callback holds a copy of ctx, and cancelling the copy must reach the context passed to
  // ConfirmInitial.
  clock.OnWait([ctx](int) { ctx.Cancel(); });
  Store store = NewStore(app_, clock).value();
  auto confirmed = store.ConfirmInitial(ctx, KeyFor('A'), root_);
  ASSERT_FALSE(confirmed.ok());
  EXPECT_TRUE(confirmed.error().Is(base::kCanceled));
  // One wait means that the context is looked at after the pause, without another round of
  // polling.
  EXPECT_EQ(clock.waits(), 1);
  EXPECT_FALSE(support::Exists(AppFile("bindings.json")));
}

TEST(ContextFileName, KeepsTheIdWhereCaseIsKeptAndNamesItsBytesWhereCaseFolds) {
  EXPECT_EQ(contextFileName("t_AAAAAAAAAAAAAAAa", platform::PosixPolicy()).value(), "t_AAAAAAAAAAAAAAAa.json");
  EXPECT_EQ(contextFileName("t_AAAAAAAAAAAAAAAA", platform::PosixPolicy()).value(), "t_AAAAAAAAAAAAAAAA.json");
  // Two ids that differ only in case are two files where the system folds case.
  EXPECT_EQ(contextFileName("t_AAAAAAAAAAAAAAAa", platform::WindowsPolicy()).value(), "00000000000000000000001a.json");
  // The 16 characters after "t_" are base64 text of 12 bytes, written as 24 hex digits. "A" stands
  // for 0, giving all zeros; a final "a" stands for 26, giving 1a at the end. Hex digits of one
  // case cannot collide when case is folded.
  EXPECT_EQ(contextFileName("t_AAAAAAAAAAAAAAAA", platform::WindowsPolicy()).value(), "000000000000000000000000.json");
  EXPECT_TRUE(contextFileName("tu_AAAAAAAAAAAAAAAA").error().Is(kErrInvalidArgument));
}

TEST_F(StoreTest, RootWriterLockHasOneHolderPerRoot) {
  auto first = store_.AcquireRootWriter(ctx_, root_);
  ASSERT_OK(first);
  EXPECT_EQ(first->root(), root_);
  // The lock file is named by a hash of the root's identity, so spellings with one identity meet
  // at one file.
  EXPECT_TRUE(support::Exists(AppFile("root-locks/" + crypto::Sha256Hex(rootIdentity(root_)) + ".lock")));

  // The same root exactly, with a trailing slash, and by way of a parent step: each must find the
  // lock held.
  for (const std::string& spelling : {root_, root_ + "/", dir_.path() + "/work/other/../" + kProject}) {
    auto second = store_.AcquireRootWriter(ctx_, spelling);
    ASSERT_FALSE(second.ok()) << spelling;
    EXPECT_TRUE(second.error().Is(kErrRootBusy)) << spelling;
  }
  EXPECT_TRUE(store_.AcquireRootWriter(ctx_, Path("work/other")).ok());

  ASSERT_TRUE(first->Close().ok());
  // Closing twice, or closing a lock that was never acquired, succeeds; the first Close already
  // frees the root for the next writer.
  EXPECT_TRUE(first->Close().ok());
  EXPECT_TRUE(RootWriterLock().Close().ok());
  EXPECT_TRUE(store_.AcquireRootWriter(ctx_, root_).ok());
}

TEST_F(StoreTest, ARootThroughALinkHasTheTargetsWriterLock) {
  SKIP_UNDER_WINE("make a symbolic link");
  auto first = store_.AcquireRootWriter(ctx_, root_);
  ASSERT_OK(first);
  ASSERT_TRUE(platform::CreateSymlink(root_, Path("link")).ok());
  // ValidateRoot refuses links, but here the link is resolved first. Otherwise two writers could
  // work in one directory under two names.
  EXPECT_TRUE(store_.AcquireRootWriter(ctx_, Path("link")).error().Is(kErrRootBusy));
}

TEST_F(StoreTest, ALinkedRootLockFileIsUnsafe) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::MakeDir(AppFile("root-locks"));
  support::WriteFile(Path("target"), "");
  // The link has to sit at the very path the store will derive for root_, hence the same hash as
  // above. Its target is an ordinary empty file that could be locked if the link were followed.
  ASSERT_TRUE(platform::CreateSymlink(Path("target"), AppFile("root-locks/" + crypto::Sha256Hex(rootIdentity(root_)) + ".lock")).ok());
  EXPECT_TRUE(store_.AcquireRootWriter(ctx_, root_).error().Is(kErrUnsafePath));
}

TEST_F(StoreTest, WriteContext) {
  const Key key = KeyFor('A');
  const std::string want_path = AppFile("context/" + key.team_id.String() + "/" + contextFileName(key.task_public_id).value());
  // The leading space and the closing newline must survive: the text is checked as JSON but stored
  // as given.
  auto path = store_.WriteContext(ctx_, key, " {\"task\":{}}\n");
  ASSERT_OK(path);
  EXPECT_EQ(*path, want_path);
  EXPECT_EQ(support::ReadFile(want_path), " {\"task\":{}}\n");
  EXPECT_EQ(platform::Lstat(want_path)->mode, 0600u);
  EXPECT_EQ(platform::Lstat(AppFile("context/" + key.team_id.String()))->mode, 0700u);

  // Two braces and kMaxContextBytes - 2 spaces make an object of exactly the limit, which is still
  // accepted.
  std::string largest = "{" + std::string(kMaxContextBytes - 2, ' ') + "}";
  ASSERT_TRUE(store_.WriteContext(ctx_, key, largest).ok());
  EXPECT_EQ(support::ReadFile(want_path), largest);
  EXPECT_TRUE(store_.WriteContext(ctx_, key, largest + " ").error().Is(kErrContextTooLarge));
  // The text must be one JSON object: not an array, a string, something cut short, nothing at all,
  // or two objects in a row.
  for (std::string_view bad : {"[]", "\"x\"", "{", "", "  ", "{} {}"}) {
    EXPECT_TRUE(store_.WriteContext(ctx_, key, bad).error().Is(kErrInvalidArgument)) << bad;
  }
  // None of the refused writes may have touched the earlier file.
  EXPECT_EQ(support::ReadFile(want_path), largest);

  const Key other = KeyFor('B');
  const std::string taken = AppFile("context/" + other.team_id.String() + "/" + contextFileName(other.task_public_id).value());
  // A directory occupies the path of the context file. It must be refused and left in place, not
  // replaced.
  support::MakeDir(taken);
  EXPECT_TRUE(store_.WriteContext(ctx_, other, "{}").error().Is(kErrUnsafePath));
  EXPECT_TRUE(platform::Lstat(taken)->type == platform::FileType::kDirectory);
}

}  // namespace
}  // namespace taskbinding
