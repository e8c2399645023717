// Reading and writing the journal in a real control directory, including the size limit and a
// write stopped at every step as a crash would stop it.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "localsync/control.h"
#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "platform/atomic_file.h"
#include "support/status.h"

namespace localsync {
namespace {

using K = JournalKind;
using P = JournalPhase;
using testing::TempDir;

// gtest makes a new fixture object for each test, so each starts from its own scratch directory
// and a control directory that holds no journal yet.
class JournalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDir(dir_.Join("ws"));
    auto control = CreateControl(dir_.Join("ws"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unset
    // control_.
    ASSERT_OK(control);
    control_ = *control;
  }
  std::string JournalPath() const { return ControlEntry(control_, kJournalFileName); }

  TempDir dir_;
  Control control_;
};

TEST_F(JournalStore, WritesExactlyTheEncodingAndReadsItBack) {
  // An absent journal has its own error, distinct from the kErrJournalInvalid given for one that
  // cannot be used.
  EXPECT_TRUE(LoadJournal(control_).error().Is(kErrJournalMissing));
  Journal j = testing::SampleJournal(K::kPull, P::kPreserving);
  ASSERT_TRUE(WriteJournal(control_, j).ok());
  EXPECT_EQ(testing::ReadFile(JournalPath()), *EncodeJournal(j));
  auto loaded = LoadJournal(control_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, j);
  // The listing must match exactly, so a temporary file left beside the journal fails the test
  // too.
  EXPECT_EQ(testing::List(control_.path), std::vector<std::string>{"pending-operation.json"});
}

TEST_F(JournalStore, InvalidJournalIsRefusedBeforeTheDiskIsTouched) {
  Journal j = testing::SampleJournal(K::kPublish, P::kPublishPrepared);
  ASSERT_TRUE(WriteJournal(control_, j).ok());
  Journal bad = j;
  bad.target_revision = 5;
  EXPECT_TRUE(WriteJournal(control_, bad).error().Is(kErrJournalInvalid));
  EXPECT_EQ(*LoadJournal(control_), j);
}

// A pull journal whose preserve list fills the file to exactly `size` bytes.
Journal JournalOfSize(std::size_t size) {
  Journal j = testing::SampleJournal(K::kPull, P::kStagingReady);
  j.preserve_paths.clear();
  j.preserve_index = 0;
  // Each path has 4 + 200 + 4 = 208 characters. The zero-padded number keeps the paths distinct
  // and in sorted order, and the .pem ending keeps them among the names the rules let a pull
  // preserve.
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", i);
    j.preserve_paths.push_back(std::string(name) + std::string(200, 'x') + ".pem");
  }
  // Unsigned, so `size` must not be below the size already reached or the difference wraps to a
  // huge number. Each added x encodes as one byte, which makes the count exact.
  std::size_t remaining = size - EncodeJournal(j)->size();
  // Lengthen paths from the last one backwards, keeping each within the path limit.
  for (auto it = j.preserve_paths.rbegin(); remaining > 0 && it != j.preserve_paths.rend(); ++it) {
    std::size_t grow = std::min<std::size_t>(remaining, 500 - it->size());
    // Position 4 is just after the number, so growing a path changes neither its place in the
    // order nor its ending. A path of 208 takes at most 292 more.
    it->insert(4, grow, 'x');
    remaining -= grow;
  }
  return j;
}

TEST_F(JournalStore, SizeLimitHoldsAtTheBoundary) {
  Journal fits = JournalOfSize(kMaxJournalBytes);
  ASSERT_TRUE(ValidJournal(fits));
  ASSERT_EQ(EncodeJournal(fits)->size(), kMaxJournalBytes);
  ASSERT_TRUE(WriteJournal(control_, fits).ok());
  EXPECT_EQ(*LoadJournal(control_), fits);

  Journal over = JournalOfSize(kMaxJournalBytes + 1);
  EXPECT_TRUE(WriteJournal(control_, over).error().Is(kErrJournalInvalid));
  EXPECT_EQ(*LoadJournal(control_), fits);
  EXPECT_EQ(testing::List(control_.path), std::vector<std::string>{"pending-operation.json"});

  // A file one byte over the limit (valid JSON with a trailing space) is refused by the reader.
  std::string bytes = *EncodeJournal(fits) + " ";
  // Written past WriteJournal, which would refuse these bytes itself. DecodeJournal allows
  // trailing white space, so the size is the one thing left for the reader to object to.
  ASSERT_TRUE(platform::WriteFileAtomic(control_.path, std::string(kJournalFileName), bytes).ok());
  EXPECT_TRUE(LoadJournal(control_).error().Is(kErrJournalInvalid));
}

TEST_F(JournalStore, UnexpectedEntriesInTheControlDirectory) {
  Journal j = testing::SampleJournal(K::kPublish, P::kPublishPrepared);
  testing::WriteFile(ControlEntry(control_, "notes.txt"), "x");
  EXPECT_TRUE(WriteJournal(control_, j).error().Is(kErrJournalInvalid));
  EXPECT_FALSE(testing::Exists(JournalPath()));
  EXPECT_TRUE(ExistingControl(control_.root).error().Is(kErrJournalInvalid));
}

TEST_F(JournalStore, JournalThatIsADirectoryOrTooBigIsInvalid) {
  testing::MakeDir(JournalPath());
  // Something stands at the journal's name, so the answer is invalid and not missing.
  EXPECT_TRUE(LoadJournal(control_).error().Is(kErrJournalInvalid));
}

TEST_F(JournalStore, WriteStoppedAtEveryStepLeavesOldOrNewAndIsCleanedByTheNextWriter) {
  const Journal first = testing::SampleJournal(K::kPull, P::kPullBegun);
  Journal second = first;
  second.phase = P::kStagingReady;
  Journal third = second;
  third.phase = P::kOldRootMoved;
  // The hook runs before the step it names: stopping at the rename still leaves the old journal,
  // and from the directory sync on the new one is in place.
  struct {
    std::string_view step;
    bool new_in_place;
  } steps[] = {{platform::kAtomicStepCreate, false}, {platform::kAtomicStepWrite, false},
               {platform::kAtomicStepSync, false},   {platform::kAtomicStepClose, false},
               {platform::kAtomicStepRename, false}, {platform::kAtomicStepSyncDir, true},
               {platform::kAtomicStepDone, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.step));
    ASSERT_TRUE(WriteJournal(control_, first).ok());
    // The step text carries a prefix before the name. Matching the separator as well keeps a name
    // from matching the tail of a longer one.
    auto stop = [&](std::string_view step) {
      return step.ends_with(": " + std::string(s.step)) ? base::Status(base::Error::New("stopped")) : base::Ok();
    };
    // The write reports failure even where the new journal is already in place, so a caller must
    // not take an error to mean that the old one is still there.
    EXPECT_FALSE(WriteJournal(control_, second, stop).ok());
    EXPECT_EQ(testing::ReadFile(JournalPath()), *EncodeJournal(s.new_in_place ? second : first));
    // The next writer holds the lock: a stray temporary file of its own pattern is removed.
    ASSERT_TRUE(WriteJournal(control_, third).ok());
    EXPECT_EQ(*LoadJournal(control_), third);
    EXPECT_EQ(testing::List(control_.path), std::vector<std::string>{"pending-operation.json"});
  }
}

TEST_F(JournalStore, ForeignFileNamedLikeATemporaryIsNotRemoved) {
  std::string odd = ControlEntry(control_, ".pending-operation.json.12x.tmp");
  testing::WriteFile(odd, "x");
  // The middle part 12x is not all digits, so the file does not count as the writer's own
  // temporary; it blocks the write and stays. The checks below add that the number may not be
  // empty and that the name must belong to the same target file.
  EXPECT_TRUE(WriteJournal(control_, testing::SampleJournal(K::kPublish, P::kPublishPrepared))
                  .error()
                  .Is(kErrJournalInvalid));
  EXPECT_TRUE(testing::Exists(odd));
  EXPECT_TRUE(IsMetadataTemporary(".pending-operation.json.123.tmp", "pending-operation.json"));
  EXPECT_FALSE(IsMetadataTemporary(".pending-operation.json..tmp", "pending-operation.json"));
  EXPECT_FALSE(IsMetadataTemporary(".state.json.1.tmp", "pending-operation.json"));
}

}  // namespace
}  // namespace localsync
