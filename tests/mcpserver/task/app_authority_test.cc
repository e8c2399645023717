// The task app publish authority over a real snapshot: who is granted a source-set owner, which
// chosen files may be published from the root, how tampering withdraws both until the exact
// content is back, and that staging takes a file only as the authority saw it.
#include "mcpserver/task/app_authority.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/hash.h"
#include "localpublish/errors.h"
#include "localpublish/managed_source_set.h"
#include "platform/fs.h"
#include "platform/special_files.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace mcpserver {
namespace {

// Builds one small task snapshot in a temporary directory and asks a publish authority what it
// grants over it. SetUp writes the snapshot, takes a number from Withdraw and hands that number to
// Remember, so a test starts with a grant in force. The tests then change the files, the
// installation, the task or the number and ask again, and the answers follow what is on disk at
// that moment. The last test passes the authority's file expectations on to the stager, which must
// refuse a file that changed in between.
constexpr credentialstore::Host kDudoRazed = credentialstore::Host::kDudorazed;
const char kAuthorityUser[] = "11111111-1111-4111-8111-111111111111";
const char kAuthorityInstallation[] = "22222222-2222-4222-8222-222222222222";
// Doubles as the differing user or device id in the binding test, since it is well formed and
// equals neither of the two ids above.
const char kAuthorityTeam[] = "33333333-3333-4333-8333-333333333333";
const char kApp[] = "44444444-4444-4444-8444-444444444444";
const char kVersion[] = "55555555-5555-4555-8555-555555555555";

class Served final : public SnapshotFileSink {
 public:
  base::Status Fetch(const task::AppBundleFile& file,
                     const std::function<base::Status(std::string_view)>& write) override {
    // The status of the write is passed back, so a refused write also fails the fetch. A path
    // missing from the map makes at() throw.
    return write(bodies.at(file.path));
  }
  std::map<std::string, std::string> bodies{{"index.html", "<p>app</p>"}, {"assets/logo.png", "PNG"}};
};

class AppAuthorityTest : public support::TempDirTest {
 protected:
  void SetUp() override {
    support::MakeDir(Path("appdir"));
    control_ = Path("appdir/app-tasks");
    for (const auto& [path, body] : served_.bodies) {
      // Size and digest are computed from the served body, so the manifest and the download agree:
      // "<p>app</p>" is entered with 10 bytes and "PNG" with 3.
      manifest_.files.push_back({path, static_cast<std::int64_t>(body.size()), crypto::Sha256Hex(body), "x/y"});
    }
    state_ = {"https://svc.example", kAuthorityTeam, "t_AAAAAAAAAAAAAAAA", kAuthorityUser, kAuthorityInstallation, kApp, kVersion,
              std::string(64, 'a'), "index.html"};
    MaterializeRequest r;
    r.control_root = control_;
    r.components = {"s", "t"};
    r.state = state_.Record();
    r.files = manifest_.files;
    r.fetch = &served_;
    // The snapshot must be on disk before the grant is of use: Remember does not compare the state
    // with the disk, Binding does.
    ASSERT_EQ(MaterializeSnapshot(r), MaterializeOutcome::kReady);
    root_ = Path("appdir/app-tasks/s/t/root");
    // Withdraw runs first, as an argument, and its number is still the latest when Remember checks
    // it.
    ASSERT_TRUE(authority_.Remember(authority_.Withdraw(), control_, root_, state_, manifest_));
    // device_id keeps its default here; the binding test sets it to show that it plays no part in
    // the match.
    installation_.user_id = uuid::ParseCanonical(kAuthorityUser).value();
    installation_.installation_id = uuid::ParseCanonical(kAuthorityInstallation).value();
  }

  // Asks afresh on each call, so a test can change the disk between two calls and see the answer
  // change.
  bool Granted() { return authority_.Binding(kDudoRazed, installation_).has_value(); }
  // Taken by value so that the paths can be moved out, while the table rows that pass them stay
  // intact.
  bool Authorized(std::vector<std::string> paths) {
    std::vector<publish::PreparePublishFile> files;
    for (std::string& p : paths) files.push_back({std::move(p), ""});
    return authority_.AuthorizeFiles(files).has_value();
  }
  // Joins the text without resolving it, so "../state.json" reaches the authority with its dots
  // still in place.
  std::string Root(std::string_view rest) const { return root_ + "/" + std::string(rest); }

  std::string control_;
  std::string root_;
  Served served_;
  task::AppBundleManifest manifest_;
  TaskAppState state_;
  TaskAppPublishAuthority authority_;
  credentialstore::Installation installation_;
};

TEST_F(AppAuthorityTest, BindingGoesToTheInstallationThatPreparedItOnDudoRazedOnly) {
  std::optional<localpublish::ManagedSourceSetBinding> granted = authority_.Binding(kDudoRazed, installation_);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->host, "dudorazed");
  // The zero byte keeps record and root apart, so moving a character from one to the other changes
  // the digest. It is built by count because a "\0" literal would append nothing.
  std::string material = state_.Record().Encode() + std::string(1, '\0') + root_;
  EXPECT_EQ(granted->workspace_identity, crypto::Sha256Hex(material));
  EXPECT_FALSE(authority_.Binding(credentialstore::Host::kCodex, installation_).has_value());

  credentialstore::Installation other_device = installation_;
  other_device.device_id = uuid::ParseCanonical(kAuthorityTeam).value();
  EXPECT_TRUE(authority_.Binding(kDudoRazed, other_device).has_value());
  credentialstore::Installation other_user = installation_;
  other_user.user_id = uuid::ParseCanonical(kAuthorityTeam).value();
  EXPECT_FALSE(authority_.Binding(kDudoRazed, other_user).has_value());

  // The same snapshot gives the same id; another state field gives another.
  TaskAppPublishAuthority again;
  // A new authority that never withdrew accepts the number 0.
  ASSERT_TRUE(again.Remember(0, control_, root_, state_, manifest_));
  EXPECT_EQ(again.Binding(kDudoRazed, installation_)->workspace_identity, granted->workspace_identity);
  TaskAppState other = state_;
  other.manifest_hash = std::string(64, 'b');
  // Remember succeeds although the record on disk still holds the old hash; the mismatch shows
  // when the binding is asked for.
  ASSERT_TRUE(again.Remember(0, control_, root_, other, manifest_));
  EXPECT_FALSE(again.Binding(kDudoRazed, installation_).has_value()) << "the state on disk no longer matches";

  task::TaskResource task;
  task.team_id = uuid::ParseCanonical(kAuthorityTeam).value();
  task.public_id = "t_AAAAAAAAAAAAAAAA";
  // Team and public id already match here, so the refusal comes from the app and version still
  // being unset.
  EXPECT_FALSE(authority_.BindingForTask(kDudoRazed, installation_, task).has_value()) << "a task without its app";
  task.app_id = uuid::ParseCanonical(kApp).value();
  task.app_version_id = uuid::ParseCanonical(kVersion).value();
  EXPECT_EQ(authority_.BindingForTask(kDudoRazed, installation_, task)->workspace_identity, granted->workspace_identity);
  // Team, app and version still match; the public id alone is enough to refuse.
  task.public_id = "t_BBBBBBBBBBBBBBBB";
  EXPECT_FALSE(authority_.BindingForTask(kDudoRazed, installation_, task).has_value());

  authority_.Withdraw();
  EXPECT_FALSE(Granted());
}

TEST_F(AppAuthorityTest, OnlyAPreparationUnderTheLatestContextReadGrants) {
  // A preparation copied the context of one read; another read came before it finished.
  const std::uint64_t copied = authority_.Withdraw();
  // This second call makes the number in copied out of date.
  const std::uint64_t latest = authority_.Withdraw();
  EXPECT_FALSE(authority_.Remember(copied, control_, root_, state_, manifest_));
  // The update path obeys the same rule, though it takes the encoded record instead of the state.
  EXPECT_FALSE(authority_.RememberUpdate(copied, control_, root_, state_.Record(), manifest_));
  EXPECT_FALSE(Granted());
  ASSERT_TRUE(authority_.Remember(latest, control_, root_, state_, manifest_));
  ASSERT_TRUE(Granted());
  // A late one, refused, leaves the current grant as it was.
  EXPECT_FALSE(authority_.Remember(copied, control_, Path("appdir/app-tasks/other/root"), state_, manifest_));
  EXPECT_TRUE(Granted());
}

TEST_F(AppAuthorityTest, TamperingWithdrawsEverythingUntilTheExactContentIsBack) {
  support::WriteFile(Root("out/report.md"), "# report");
  ASSERT_TRUE(Granted());
  ASSERT_TRUE(Authorized({Root("out/report.md")}));
  ASSERT_TRUE(platform::Remove(Root("index.html")).ok());
  // One letter changes case and the length stays 10 bytes, so a size check would not notice.
  support::WriteFile(Root("index.html"), "<p>app</P>");
  EXPECT_FALSE(Granted());
  // The report itself was not touched; a changed bundle file takes the agent's files down with it.
  EXPECT_FALSE(Authorized({Root("out/report.md")}));
  ASSERT_TRUE(platform::Remove(Root("index.html")).ok());
  support::WriteFile(Root("index.html"), "<p>app</p>");
  // The file was removed and written anew, so the exact bytes are what counts, with no new call to
  // Remember.
  EXPECT_TRUE(Granted());
  EXPECT_TRUE(Authorized({Root("out/report.md")}));
}

TEST_F(AppAuthorityTest, ChosenFilesMustBeTheAgentsOwnInsideTheRoot) {
  support::WriteFile(Root("out/report.md"), "# report");
  support::WriteFile(Root("out/linked.md"), "two names");
  ASSERT_TRUE(platform::CreateHardLink(Root("out/linked.md"), Path("elsewhere-name")).ok());
  // Really exists, so its refusal is due to its place and not to a missing file.
  support::WriteFile(Path("outside.md"), "outside");
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    bool authorized;
  } rows[] = {
      {"a new file of the agent", {Root("out/report.md")}, true},
      {"nothing", {}, false},
      {"a relative path", {"out/report.md"}, false},
      {"the root itself", {root_}, false},
      {"a file outside the root", {Path("outside.md")}, false},
      {"a path climbing out", {Root("../state.json")}, false},
      {"a bundle path in another case", {Root("Index.HTML")}, false},
      {"a bundle path spelled with a dot", {Root("assets/./logo.png")}, false},
      {"a file with a second name", {Root("out/linked.md")}, false},
      {"one good and one bad", {Root("out/report.md"), Root("index.html")}, false},
  };
  // A list is accepted or refused as a whole: in the last row index.html, a bundle file, also
  // costs the good report its approval.
  for (const Row& row : rows) EXPECT_EQ(Authorized(row.paths), row.authorized) << row.name;

  // A snapshot without files vouches for no chosen file, though it may be granted.
  ASSERT_TRUE(authority_.Remember(authority_.Withdraw(), control_, root_, state_, task::AppBundleManifest{}));
  EXPECT_FALSE(Authorized({Root("out/report.md")}));
}

TEST_F(AppAuthorityTest, AFileUnderALinkedDirectoryIsNotTheAgentsOwn) {
  SKIP_UNDER_WINE("make a symbolic link");
  support::WriteFile(Root("out/report.md"), "# report");
  support::WriteFile(Path("real/inner.md"), "behind a link");
  // The link sits inside the root and its target outside. By its text the path stays under the
  // root, so the directories on the way must be checked too.
  ASSERT_TRUE(platform::CreateSymlink(Path("real"), Root("via-link")).ok());
  EXPECT_FALSE(Authorized({Root("via-link/inner.md")}));
  EXPECT_TRUE(Authorized({Root("out/report.md")})) << "beside it, the agent's own file still is";
}

TEST_F(AppAuthorityTest, StagingTakesAFileOnlyAsItWasVouchedFor) {
  support::WriteFile(Root("out/report.md"), "# report");
  std::vector<publish::PreparePublishFile> chosen{{Root("out/report.md"), ""}};
  std::optional<std::vector<localpublish::ManagedSourceExpectation>> pinned = authority_.AuthorizeFiles(chosen);
  ASSERT_TRUE(pinned.has_value());
  auto stager = localpublish::NewManagedFileStager(Path("managed")).value();
  localpublish::ManagedSourceSetBinding owner = *authority_.Binding(kDudoRazed, installation_);
  std::vector<localpublish::ManagedFile> files{{Root("out/report.md"), ""}};

  struct Row {
    const char* name;
    std::function<void()> swap;
  } rows[] = {
      {"the same content in another file",
       [&] {
         // Made before the old one goes, so it cannot take over its file number.
         support::WriteFile(Root("out/swapped.md"), "# report");
         // The rename puts a different file under the same name with the same bytes, so comparing
         // content alone would let it through.
         ASSERT_TRUE(platform::Rename(Root("out/swapped.md"), Root("out/report.md")).ok());
       }},
      {"the same file with other content",
       [&] {
         // Writes into the existing file instead of replacing it. Both texts are 8 bytes long, so
         // neither file number nor length gives the change away.
         auto file = platform::OpenRegularNoFollowForWrite(Root("out/report.md")).value();
         ASSERT_TRUE(file.WriteAll("# Report").ok());
       }},
  };
  for (const Row& row : rows) {
    // Pinned anew for each row, because the first swap leaves another file under this name and the
    // old expectation would no longer fit.
    pinned = authority_.AuthorizeFiles(chosen);
    // Staging with these expectations works before the swap, which ties the refusal below to the
    // swap alone.
    ASSERT_OK(stager->StageFiles(files, "", owner, *pinned)) << row.name;
    row.swap();
    base::Result<localpublish::ManagedSourceSet> staged = stager->StageFiles(files, "", owner, *pinned);
    ASSERT_FALSE(staged.ok()) << row.name;
    EXPECT_TRUE(staged.error().Is(localpublish::kErrFileChanged)) << row.name;
  }
}

}  // namespace
}  // namespace mcpserver
