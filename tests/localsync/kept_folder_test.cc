// The names of folders a pull or restore kept, and what an answer names of them.
#include "localsync/kept_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/state.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace localsync {
namespace {

// The encoded part of a backup name may itself hold a hyphen: the digest of "op-56" encodes as
// "hIU__Du-". The operation's mark is that whole part, so a pull's own backup whose random part
// happens to end the same way is never taken for a folder the operation kept.
TEST(KeptFolder, TheMarkIsTheWholeEncodedPartOfTheName) {
  support::TempDir dir;
  ASSERT_OK_AND_ASSIGN(Control control, ResolveControl(dir.Join("site")));
  Journal journal;
  journal.operation_id = "op-56";
  const std::string kept = KeptFolderName(std::chrono::system_clock::time_point{}, journal);
  EXPECT_EQ(kept, "19700101T000000.000000000Z-hIU__Du-");

  const platform::PathPolicy& policy = platform::NativePolicy();
  const std::string backups = policy.Join({control.root, std::string(kMetadataDirName), std::string(kBackupName)});
  const std::string own = "20260813T100000.000000000Z-hZLqQ8W-";
  support::MakeDir(policy.Join({backups, own}));
  const std::string own_answer = std::string(kMetadataDirName) + "/" + std::string(kBackupName) + "/" + own;
  EXPECT_EQ(KeptAnswer(control, journal, own_answer), own_answer);

  // With a folder the operation kept beside it, the answer names the backups folder.
  support::MakeDir(policy.Join({backups, kept}));
  EXPECT_EQ(KeptAnswer(control, journal, own_answer), std::string(kMetadataDirName) + "/" + std::string(kBackupName));
}

}  // namespace
}  // namespace localsync
