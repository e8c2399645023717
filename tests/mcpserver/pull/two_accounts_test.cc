// Two real accounts of this computer in folders both may write: the person (`nobody`), whose tools
// run in a process of that account, and another account made for the test, which pulls as the
// person would, or makes a directory where the person's folder or its control directory's
// completed name would go, at a step of the person's pull where that account could race it. One
// row per fault, each through the operations it reaches (the pull tools, the command line's pull,
// the publish and restore tools, the sync status, the watch): an answer names the other account and
// why, and nothing of that account's wedges, hides or hands over the person's folder. The rows
// act as two accounts only where the tests run as root (through setpriv); elsewhere, Windows
// included, they are skipped and say why.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "jsonio/value.h"
#include "localsync/child_process.h"
#include "localsync/control.h"
#include "localsync/pull_result.h"
#include "localsync/watch_api.h"
#include "localsync/watch_engine.h"
#include "localsync/watch_result.h"
#include "mcp/json.h"
#include "mcpserver/edit/coordinator.h"
#include "mcpserver/publish/sync_status.h"
#include "mcpserver/restore/coordinator.h"
#include "parse_json.h"
#include "platform/folder_access.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "pull_fixture.h"
#include "support/others_access.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace mcpserver::pull {
namespace {

using localsync::testing::AskParent;
using localsync::testing::ChildArgParts;
using localsync::testing::ChildRole;
using localsync::testing::LocalAccount;
using localsync::testing::ServeChild;
using localsync::testing::TwoAccounts;
using testing::HookedRunner;
using testing::PullTest;
using testing::ReadTree;
using testing::Tree;

// The words of an answer the table reads, from its JSON as the host or the terminal gets it.
struct Said {
  std::string status;
  std::string next_action;
  std::string cause;
};

Said SaidBy(const jsonio::Value& json) {
  auto text = [&json](std::string_view key) {
    const std::string* value = mcp::FindString(json, key);
    return value != nullptr ? *value : std::string();
  };
  return {text("status"), text("next_action"), text("cause")};
}

Said SaidBy(const std::string& json) { return SaidBy(mcpserver::testing::ParseJson(json)); }

// The part of a child: its tools in the person's (or the other account's) own process, over a
// service and a sign-in of its own, on the folders the parent made. Skipped unless started so.
class TwoAccountsChild : public PullTest {
 protected:
  void SetUp() override {
    if (!ChildRole()) GTEST_SKIP() << "runs only as a child of the two accounts' table";
    PullTest::SetUp();
  }
  void TearDown() override {
    if (ChildRole()) PullTest::TearDown();
  }

  std::shared_ptr<PullCoordinator> HookedPull(localsync::FaultHook fault) {
    auto runner = std::make_shared<HookedRunner>(NewEngine(std::move(fault)));
    return NewPull([&](PullOptions& options) { options.runner = runner; });
  }
  restore::RestoreCoordinator Restorer(localsync::FaultHook fault = nullptr) {
    restore::RestoreOptions options = publish::testing::RestoreOptionsFor(fake_.origin(), dir_.path(), store_);
    if (fault) options.runner = std::make_shared<HookedRunner>(NewEngine(std::move(fault)));
    return restore::RestoreCoordinator(std::move(options));
  }

  // A watch of `root` until it watches (then stopped), or until it ends by itself.
  localsync::WatchResult Watch(const std::string& root) {
    localsync::WatchEngineOptions options;
    options.server_origin = fake_.origin();
    options.api = localsync::NewClientWatchAPI(
        apiclient::Client::NewAuthenticated(fake_.origin(), publish::testing::LoopbackHTTP(), installation_.credential)
            .value());
    options.credentials = store_;
    options.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
    auto engine = localsync::NewWatchEngine(std::move(options));
    EXPECT_OK(engine);
    base::Context watching = base::Context::Background().WithCancel();
    return (*engine)->Watch(watching, {root}, [&watching](const localsync::WatchResult& event) {
      if (event.status == "watching") watching.Cancel();
    });
  }

  // What each operation the row names answers on `root`: the pull tool, the command line's pull,
  // the publish tool, the restore tool, the sync status, the watch, the edit lease's request.
  std::vector<std::pair<std::string, Said>> Answers(const std::string& root, const std::vector<std::string>& operations) {
    std::vector<std::pair<std::string, Said>> said;
    for (const std::string& operation : operations) {
      if (operation == "pull") {
        said.emplace_back(operation, SaidBy(NewPull()->Prepare(ctx_, {root, slug_}).ToJson()));
      } else if (operation == "command line") {
        said.emplace_back(operation, SaidBy(localsync::EncodeResult(NewEngine()->Pull(ctx_, {root, slug_, false, {}}))));
      } else if (operation == "publish") {
        said.emplace_back(operation, SaidBy(NewCoordinator()->Prepare(ctx_, root, "auto", "").ToJson()));
      } else if (operation == "restore") {
        said.emplace_back(operation, SaidBy(Restorer().Prepare(ctx_, {root, 1}).ToJson()));
      } else if (operation == "sync status") {
        publish::SyncCoordinator sync(fake_.origin(), publish::testing::LoopbackHTTP(), store_);
        said.emplace_back(operation, SaidBy(sync.GetStatus(ctx_, root).ToJson()));
      } else if (operation == "watch") {
        said.emplace_back(operation, SaidBy(localsync::EncodeWatchResult(Watch(root))));
      } else if (operation == "edit") {
        edit::EditOptions options;
        options.server_url = fake_.origin();
        options.http = publish::testing::LoopbackHTTP();
        options.credentials = store_;
        options.locks = localsync::NewLockManager(dir_.path() + "/locks").value();
        edit::EditCoordinator editor(std::move(options));
        edit::RequestEditOutput asked = editor.RequestEdit(ctx_, {root, slug_, "prepare_publish", "ck_two_accounts"});
        said.emplace_back(operation, SaidBy(asked.ToJson()));
      } else {
        ADD_FAILURE() << "no operation " << operation;
      }
    }
    return said;
  }
};

// The other account's pull into the folder, killed (here stopped) while it registers its
// workspace; once the parent has let the person meet what it left, the same account pulls there
// again at the command line: what it left goes, and it is told whose the folder now is.
TEST_F(TwoAccountsChild, StopsWhileRegisteringThenPullsAgain) {
  const std::string root = ChildArgParts().at(0);
  auto pull = HookedPull([](std::string_view step) {
    return step == "workspace_registering" ? base::Status(base::Error::New("stopped")) : base::Ok();
  });
  PreparePullOutput prepared = pull->Prepare(ctx_, {root, slug_});
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  pull->Commit(ctx_, {prepared.confirmation_hash});
  ASSERT_TRUE(support::Exists(localsync::ResolveControl(root)->path));
  ASSERT_EQ(AskParent("person"), "done");
  Said said = SaidBy(localsync::EncodeResult(NewEngine()->Pull(ctx_, {root, slug_, false, {}})));
  EXPECT_EQ(said.status, "workspace_control_unavailable");
  EXPECT_NE(said.cause.find("the folder is owned by user"), std::string::npos) << said.cause;
  EXPECT_FALSE(support::Exists(localsync::ResolveControl(root)->path));
}

// The account pulls the folder, which binds it to its own workspace. Arguments: the folder, then
// the phrases the answer's note must hold (none: it has none).
TEST_F(TwoAccountsChild, Binds) {
  const std::vector<std::string> parts = ChildArgParts();
  const std::string& root = parts.at(0);
  auto pull = NewPull();
  PreparePullOutput prepared = pull->Prepare(ctx_, {root, slug_});
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  const Said pulled = SaidBy(pull->Commit(ctx_, {prepared.confirmation_hash}).ToJson());
  EXPECT_EQ(pulled.status, "pulled");
  std::cout << "pulled: " << pulled.cause << std::endl;
  if (parts.size() == 1) {
    EXPECT_EQ(pulled.cause, "");
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_NE(pulled.cause.find(parts[i]), std::string::npos) << pulled.cause;
  }
}

// Arguments: the folder, the operations (comma-separated), then the phrases the cause must hold.
// Every operation answers that the folder cannot be used, naming the other account and why; the
// folder and what is beside it are left as they are.
TEST_F(TwoAccountsChild, IsRefusedWithTheCause) {
  const std::vector<std::string> parts = ChildArgParts();
  ASSERT_GE(parts.size(), 3u);
  const std::string& root = parts[0];
  std::vector<std::string> operations;
  for (std::size_t at = 0; at <= parts[1].size();) {
    std::size_t comma = parts[1].find(',', at);
    if (comma == std::string::npos) comma = parts[1].size();
    operations.push_back(parts[1].substr(at, comma - at));
    at = comma + 1;
  }
  for (const auto& [operation, said] : Answers(root, operations)) {
    SCOPED_TRACE(operation);
    // The table's record of what each operation now answers.
    std::cout << operation << ": " << said.status << " / " << said.next_action << " / " << said.cause << std::endl;
    EXPECT_EQ(said.status, "workspace_control_unavailable");
    EXPECT_EQ(said.next_action, "choose_safe_workspace");
    for (std::size_t i = 2; i < parts.size(); ++i) EXPECT_NE(said.cause.find(parts[i]), std::string::npos) << said.cause;
    EXPECT_EQ(said.cause.find(platform::NativePolicy().Dir(root)), std::string::npos) << "an absolute path in " << said.cause;
  }
}

// The other account makes the control directory's old completed name while the person's pull
// finishes, and it stays there: the pull, a publish, a restore, the next pull and the watch all
// go on beside it.
TEST_F(TwoAccountsChild, GoesOnBesideACompletedNameTakenFirst) {
  const std::string root = ChildArgParts().at(0);
  const std::string completed = localsync::ResolveControl(root)->path + ".completed";
  auto pull = HookedPull([&completed](std::string_view step) {
    if (step == "backup_installed") {
      EXPECT_EQ(AskParent("mkdir " + completed), "made");
    }
    return base::Ok();
  });
  PreparePullOutput prepared = pull->Prepare(ctx_, {root, slug_});
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
  EXPECT_EQ(pulled.status, "pulled") << SaidBy(pulled.ToJson()).cause;
  ASSERT_TRUE(support::Exists(completed));

  support::WriteFile(root + "/extra.html", "<p>extra</p>");
  auto publisher = NewCoordinator();
  publish::PreparePublishOutput publishing = publisher->Prepare(ctx_, root, "auto", "");
  ASSERT_EQ(publishing.status, "prepared") << SaidBy(publishing.ToJson()).cause;
  EXPECT_EQ(publisher->Commit(ctx_, {publishing.manifest_hash, publishing.target.status, "", ""}).status, "published");

  restore::RestoreCoordinator restorer = Restorer();
  restore::PrepareRestoreOutput restoring = restorer.Prepare(ctx_, {root, 1});
  ASSERT_EQ(restoring.status, "confirmation_required") << SaidBy(restoring.ToJson()).cause;
  EXPECT_EQ(restorer.Commit(ctx_, {restoring.confirmation_hash}).status, "restored");

  PublishElsewhere(slug_);
  auto next = NewPull();
  prepared = next->Prepare(ctx_, {root, ""});
  ASSERT_EQ(prepared.status, "prepared") << SaidBy(prepared.ToJson()).cause;
  EXPECT_EQ(next->Commit(ctx_, {prepared.confirmation_hash}).status, "pulled");

  EXPECT_EQ(SaidBy(localsync::EncodeWatchResult(Watch(root))).status, "stopped");
  EXPECT_EQ(ReadTree(completed), Tree());
}

// The other account tries to make the folder's name at the step where the pull, and then a
// restore, has the person's folder moved away: the name is never free, and the person's folder
// ends up where it was, theirs, with the new revision.
TEST_F(TwoAccountsChild, HoldsTheFoldersNameThroughTheExchange) {
  const std::string root = ChildArgParts().at(0);
  auto first = NewPull();
  PreparePullOutput prepared = first->Prepare(ctx_, {root, slug_});
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  ASSERT_EQ(first->Commit(ctx_, {prepared.confirmation_hash}).status, "pulled");
  auto take_the_name = [&root](std::string_view step) {
    if (step == "after_old_root_move") AskParent("mkdir " + root);
    return base::Ok();
  };

  PublishElsewhere(slug_);
  auto pull = HookedPull(take_the_name);
  prepared = pull->Prepare(ctx_, {root, ""});
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  CommitPullOutput pulled = pull->Commit(ctx_, {prepared.confirmation_hash});
  EXPECT_EQ(pulled.status + " " + pulled.next_action, "pulled done");
  ASSERT_OK_AND_ASSIGN(platform::FileInfo folder, platform::Lstat(root));
  EXPECT_TRUE(platform::OwnedByCurrentUser(folder));
  EXPECT_EQ(ReadTree(root), (Tree{{"index.html", "<p>elsewhere 1</p>"}}));

  restore::RestoreCoordinator restorer = Restorer(take_the_name);
  restore::PrepareRestoreOutput restoring = restorer.Prepare(ctx_, {root, 1});
  ASSERT_EQ(restoring.status, "confirmation_required") << restoring.next_action;
  restore::CommitRestoreOutput restored = restorer.Commit(ctx_, {restoring.confirmation_hash});
  EXPECT_EQ(restored.status + " " + restored.next_action, "restored done");
  ASSERT_OK_AND_ASSIGN(folder, platform::Lstat(root));
  EXPECT_TRUE(platform::OwnedByCurrentUser(folder));
  EXPECT_EQ(ReadTree(root), published_);
}

// The person's pull into a folder of a group's shared folder, where the other account may rename
// what the person makes beside it: a first pull binds it, `mine.txt` is written unsynced, and a
// forced pull of the next revision asks the parent at `stop_at` to rename its control directory
// to a completed name (`stop`: and ends there). Then every operation but the pull names the
// directory (`named`, a phrase of the cause), the next pull answers `pulled` once taken through,
// and the unsynced file is in the folder's backups, nothing left beside the folder.
class PendingPullRenamed : public TwoAccountsChild {
 protected:
  void RenameAndGoOn(std::string_view stop_at, bool stop, const std::string& named, const std::string& pulled) {
    const std::string root = ChildArgParts().at(0);
    const std::string control = localsync::ResolveControl(root)->path;
    const std::string renamed = control + ".completed-zz";
    auto first = NewPull();
    PreparePullOutput prepared = first->Prepare(ctx_, {root, slug_});
    EXPECT_EQ(prepared.status, "prepared") << prepared.next_action;
    EXPECT_EQ(first->Commit(ctx_, {prepared.confirmation_hash}).status, "pulled");
    support::WriteFile(root + "/mine.txt", "unsynced notes");
    PublishElsewhere(slug_);
    bool asked = false;
    auto racing = HookedPull([&](std::string_view step) {
      if (step != stop_at || asked) return base::Ok();
      asked = true;
      EXPECT_EQ(AskParent("rename " + control + "\t" + renamed), "renamed");
      return stop ? base::Status(base::Error::New("stopped")) : base::Ok();
    });
    prepared = racing->Prepare(ctx_, {root, ""});
    EXPECT_EQ(prepared.status, "confirmation_required") << prepared.next_action;
    CommitPullOutput met = racing->Commit(ctx_, {prepared.confirmation_hash});
    std::cout << "the commit the rename met: " << met.status << " / " << met.next_action << std::endl;
    EXPECT_TRUE(asked);

    for (const auto& [operation, said] : Answers(root, {"sync status", "publish", "watch", "edit"})) {
      SCOPED_TRACE(operation);
      std::cout << operation << ": " << said.status << " / " << said.next_action << " / " << said.cause << std::endl;
      EXPECT_EQ(said.status, "recovery_required");
      EXPECT_NE(said.cause.find("../" + platform::NativePolicy().Base(renamed) + " " + named), std::string::npos)
          << said.cause;
    }
    auto next = NewPull();
    prepared = next->Prepare(ctx_, {root, ""});
    std::string answered = prepared.status;
    if (prepared.status == "prepared" || prepared.status == "confirmation_required") {
      answered = next->Commit(ctx_, {prepared.confirmation_hash}).status;
    }
    EXPECT_EQ(answered, pulled);
    std::size_t kept = 0;
    const std::string backups = root + "/.artifact/backup";
    for (const std::string& name : support::Exists(backups) ? support::List(backups) : std::vector<std::string>{}) {
      const std::string mine = backups + "/" + name + "/mine.txt";
      kept += support::Exists(mine) && support::ReadFile(mine) == "unsynced notes" ? 1 : 0;
    }
    EXPECT_EQ(kept, 1u);
    EXPECT_FALSE(support::Exists(renamed));
    EXPECT_FALSE(support::Exists(control));
  }
};

// The other account renames the control directory of the person's forced pull, stopped before it
// asked the service to complete (as when that answer is lost), to a completed name. The pull is
// still the person's pending one: every answer names where it is, and the next pull takes it back
// and finishes it, installing the backup of the unsynced notes.
TEST_F(PendingPullRenamed, IsTakenBackAndFinished) {
  RenameAndGoOn("complete_requested", true, "holds this folder's unfinished pull", "up_to_date");
}

// The other account renames the control directory of the person's pull while its first journal
// is being written, so that the renamed directory holds only that write's temporary file. Every
// answer names it, and the next pull takes it back, clears it and pulls.
TEST_F(PendingPullRenamed, DuringItsFirstJournalWriteIsTakenBackAndCleared) {
  RenameAndGoOn("write pending-operation.json: rename", false, "holds only what an unfinished write", "pulled");
}

// The table: the parent, as root, makes the folders and acts as the other account.
class TwoAccountsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChildRole()) GTEST_SKIP() << "the table runs in the parent only";
    std::string why_not;
    accounts_ = TwoAccounts::Make(why_not);
    if (!accounts_) GTEST_SKIP() << "the two accounts' table is not run: " << why_not;
    // Like /tmp: each account makes its own entries, and nobody may remove another's.
    ASSERT_OK(platform::Chmod(base_.path(), 01777));
    person_tmp_ = MakeAs(person(), "person-tmp", "0700");
    other_tmp_ = MakeAs(other(), "other-tmp", "0700");
  }

  const LocalAccount& person() const { return accounts_->person(); }
  const LocalAccount& other() const { return accounts_->other(); }
  // How a cause names the other account, or the person.
  static std::string Owner(const LocalAccount& account) {
    return "is owned by user " + std::to_string(account.uid) + " (" + account.name + ")";
  }

  // A directory `name` under the scratch directory, made by `account` with `mode`.
  std::string MakeAs(const LocalAccount& account, const std::string& name, const std::string& mode) {
    const std::string path = base_.Join(name);
    EXPECT_TRUE(accounts_->Run(account, {"/bin/mkdir", "-m", mode, path})) << "mkdir " << path;
    return path;
  }
  // A folder of `account`'s both accounts may write, as a shared folder of a group is.
  std::string SharedFolder(const LocalAccount& account, const std::string& name) {
    const std::string path = MakeAs(account, name, "2775");
    EXPECT_TRUE(accounts_->Run(account, {"/bin/chgrp", std::to_string(accounts_->group()), path}));
    EXPECT_TRUE(accounts_->Run(account, {"/bin/chmod", "2775", path}));
    return path;
  }

  // Runs the child test `test` (of TwoAccountsChild, or a suite and test by name) as `account` with
  // the argument parts; the other account does what
  // the child asks for the moment it asks ("mkdir <path>": makes a directory open to everybody;
  // "rename <from>\t<to>": renames an entry of a folder it may write), and `then` answers any
  // other request.
  bool Child(const LocalAccount& account, const std::string& test, const std::vector<std::string>& parts,
             const std::function<std::string(const std::string&)>& then = {}) {
    std::string arg;
    for (const std::string& part : parts) arg += (arg.empty() ? "" : "|") + part;
    const std::string& tmp = account.uid == person().uid ? person_tmp_ : other_tmp_;
    const std::string name = test.find('.') == std::string::npos ? "TwoAccountsChild." + test : test;
    platform::Child child = accounts_->Start(account, name, test, arg, tmp);
    return ServeChild(child, [&](const std::string& request) {
      if (request.starts_with("rename ")) {
        const std::string paths = request.substr(7);
        const std::size_t tab = paths.find('\t');
        const bool renamed =
            accounts_->Run(other(), {"/bin/mv", "-T", paths.substr(0, tab), paths.substr(tab + 1)});
        return std::string(renamed ? "renamed" : "refused");
      }
      if (!request.starts_with("mkdir ")) return then ? then(request) : std::string("unknown");
      const bool made = accounts_->Run(other(), {"/bin/mkdir", "-m", "0777", request.substr(6)});
      return std::string(made ? "made" : "refused");
    });
  }

  std::string ControlOf(const std::string& root) { return localsync::ResolveControl(root)->path; }

  support::TempDir base_;
  std::unique_ptr<TwoAccounts> accounts_;
  std::string person_tmp_;
  std::string other_tmp_;
};

constexpr const char* kEveryOperation = "pull,command line,publish,restore,sync status,watch,edit";

// Fault 1: the other account's pull stopped while it registered its workspace, beside what is now
// the person's shared folder (today that account's pull into a folder of the person's is refused
// before it starts, fault 6; an earlier version let it start, and such a directory stays until
// that account pulls again). Every operation of the person's names that account and what ends it.
TEST_F(TwoAccountsTable, AnotherAccountsStoppedPullIsNamedToThePerson) {
  const std::string root = SharedFolder(person(), "share") + "/project";
  ASSERT_TRUE(accounts_->Run(other(), {"/bin/mkdir", "-m", "2775", root}));
  bool refused = false;
  // What the answer says ends it does: that account's next pull there, after which the folder is
  // the person's to pull into.
  ASSERT_TRUE(Child(other(), "StopsWhileRegisteringThenPullsAgain", {root}, [&](const std::string&) {
    EXPECT_TRUE(accounts_->Run(other(), {"/bin/rmdir", root}));
    EXPECT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "2775", root}));
    refused = Child(person(), "IsRefusedWithTheCause",
                    {root, kEveryOperation, "../.artifact-txn-", Owner(other()),
                     "another user of this computer has an unfinished operation on this folder"});
    return std::string("done");
  }));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(Child(person(), "Binds", {root}));
}

// Fault 2: a folder another account bound is that account's, to the person's every operation, and
// the person's bound folder is the person's to the other account's pull; neither is told to repair
// a state that is not theirs.
TEST_F(TwoAccountsTable, AFolderAnotherAccountBoundIsNamedAsTheirs) {
  const std::string theirs = SharedFolder(other(), "theirs");
  ASSERT_TRUE(Child(other(), "Binds", {theirs}));
  EXPECT_TRUE(Child(person(), "IsRefusedWithTheCause",
                    {theirs, kEveryOperation, ".artifact " + Owner(other()),
                     "the folder is bound by another user of this computer"}));
  const std::string mine = SharedFolder(person(), "mine");
  ASSERT_TRUE(Child(person(), "Binds", {mine}));
  EXPECT_TRUE(Child(other(), "IsRefusedWithTheCause",
                    {mine, "pull,command line", ".artifact " + Owner(person()),
                     "the folder is bound by another user of this computer"}));
}

// Fault 3: the person's own control directory holding another account's tree: as `old-root` (with
// a journal that does not read), or below `backup` or `staging-root`. Nothing of it is moved, made
// the folder or removed.
TEST_F(TwoAccountsTable, AnotherAccountsTreeInThePersonsControlDirectoryIsNotUsed) {
  const std::string own = MakeAs(person(), "own", "0700");
  struct Row {
    std::string name;
    std::string tree;  // where in the control directory the other account's tree is put
    std::string operations;
  } rows[] = {{"old-root", "old-root", "pull,command line,publish,sync status"},
              {"backup", "backup/x", "pull,command line,publish,sync status"},
              {"staging-root", "staging-root/sub", "pull,command line,publish,sync status"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = own + "/" + row.name;
    const std::string control = ControlOf(root);
    const std::string journal = control + "/pending-operation.json";
    ASSERT_TRUE(accounts_->Run(person(), {"/bin/sh", "-c",
                                          "mkdir -m 0700 '" + control + "' && printf '{}' > '" + journal +
                                              "' && chmod 0600 '" + journal + "'"}));
    if (row.tree != "old-root") {
      ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "0700", control + "/" + row.name}));
    }
    const std::string planted = MakeAs(other(), "planted-" + row.name, "0777");
    ASSERT_TRUE(accounts_->Run(other(), {"/bin/sh", "-c",
                                         "mkdir -m 0777 '" + planted + "/tree' && echo planted > '" + planted +
                                             "/tree/planted.html' && chmod 0666 '" + planted + "/tree/planted.html'"}));
    // Root puts it there, as a pull of the other account's folder would have moved it.
    ASSERT_OK(platform::RenameNoReplace(planted + "/tree", control + "/" + row.tree));
    EXPECT_TRUE(Child(person(), "IsRefusedWithTheCause",
                      {root, row.operations, "../.artifact-txn-", "/" + row.tree + " " + Owner(other()),
                       "what this folder's pending operation holds is not all yours"}));
    EXPECT_FALSE(support::Exists(root));
    EXPECT_EQ(support::ReadFile(control + "/" + row.tree + "/planted.html"), "planted\n");
  }
}

// Fault 4: in a parent open to everybody with the sticky bit, the other account makes the control
// directory's completed name while the person's pull finishes, where it stays: the pull answers
// pulled, and the person's next publish, restore, pull and watch go on.
TEST_F(TwoAccountsTable, ACompletedNameTakenFirstHoldsNothingUp) {
  const std::string sticky = base_.Join("sticky");
  ASSERT_OK(platform::Mkdir(sticky, 01777));
  const std::string root = sticky + "/project";
  ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "0755", root}));
  EXPECT_TRUE(Child(person(), "GoesOnBesideACompletedNameTakenFirst", {root}));
  ASSERT_OK_AND_ASSIGN(platform::FileInfo taken, platform::Lstat(ControlOf(root) + ".completed"));
  EXPECT_EQ(taken.uid, other().uid);
}

// Fault 5: in a parent open to everybody with the sticky bit, the other account tries to make the
// folder's name while a pull, then a restore, has the person's folder moved away.
TEST_F(TwoAccountsTable, TheFoldersNameIsNeverFreeDuringTheExchange) {
  const std::string sticky = base_.Join("sticky");
  ASSERT_OK(platform::Mkdir(sticky, 01777));
  const std::string root = sticky + "/project";
  ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "0755", root}));
  EXPECT_TRUE(Child(person(), "HoldsTheFoldersNameThroughTheExchange", {root}));
  ASSERT_OK_AND_ASSIGN(platform::FileInfo folder, platform::Lstat(root));
  EXPECT_EQ(folder.uid, person().uid);
  EXPECT_EQ(support::List(sticky), std::vector<std::string>{"project"});
}

// Fault 6: the other account's empty folder, open to everybody, in a parent open to everybody: the
// person's pull does not make it the person's with the other account's permissions; it names whose
// folder it is, and the folder stays as it was.
TEST_F(TwoAccountsTable, AFolderAnotherAccountMadeIsNotPulledInto) {
  const std::string open = base_.Join("open");
  ASSERT_OK(platform::Mkdir(open, 0777));
  const std::string root = open + "/project";
  ASSERT_TRUE(accounts_->Run(other(), {"/bin/mkdir", "-m", "0777", root}));
  EXPECT_TRUE(Child(person(), "IsRefusedWithTheCause",
                    {root, "pull,command line", "the folder " + Owner(other()), "it is another user's folder"}));
  ASSERT_OK_AND_ASSIGN(platform::FileInfo folder, platform::Lstat(root));
  EXPECT_EQ(folder.uid, other().uid);
  EXPECT_EQ(folder.mode & 07777, 0777u);
  EXPECT_TRUE(support::List(root).empty());
  EXPECT_EQ(support::List(open), std::vector<std::string>{"project"});
}

// Fault 7: in a group's shared folder (2775, no sticky bit), the other account renames the control
// directory of the person's pull that had not finished to a completed name: stopped before it asked
// the service to complete, or while it wrote its first journal. Nothing of the person's is removed:
// the sync status names where the pull is, and the next pull takes it back and finishes it, with the
// unsynced notes in the folder's backups.
TEST_F(TwoAccountsTable, APullWhoseControlDirectoryAnotherAccountRenamedIsFinishedNotRemoved) {
  const std::string share = SharedFolder(person(), "share");
  for (const char* test : {"IsTakenBackAndFinished", "DuringItsFirstJournalWriteIsTakenBackAndCleared"}) {
    SCOPED_TRACE(test);
    const std::string root = share + "/" + test;
    ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "2775", root}));
    EXPECT_TRUE(Child(person(), std::string("PendingPullRenamed.") + test, {root}));
  }
}

// Fault 8: the person's folder in a group's shared folder, owned by that group, with an access list
// that lets the other account (a member of the group, which may write) only read it, and hands a
// list to what is made in it. The person's first pull exchanges the folder for the new tree: the
// tree keeps the folder's group, mode and both lists, and the other account may still not write it.
TEST_F(TwoAccountsTable, APullKeepsTheFoldersGroupAndAccessLists) {
  const std::string root = SharedFolder(person(), "share") + "/listed";
  ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "2775", root}));
  const std::vector<support::AccessEntry> list = {{0x01, 7}, {0x02, 5, other().uid}, {0x04, 7}, {0x10, 7}, {0x20, 5}};
  const std::vector<support::AccessEntry> for_new = {
      {0x01, 7}, {0x02, 5, other().uid}, {0x04, 5}, {0x10, 7}, {0x20, 5}};
  if (!support::SetAccessList(root, list) || !support::SetAccessList(root, for_new, true)) {
    GTEST_SKIP() << "the file system of the scratch directory keeps no access lists";
  }
  auto other_writes = [&] { return accounts_->Run(other(), {"/usr/bin/touch", root + "/by-other"}); };
  ASSERT_FALSE(other_writes());
  ASSERT_OK_AND_ASSIGN(platform::FolderAccess before, platform::ReadFolderAccess(root));
  ASSERT_EQ(before.group, accounts_->group());
  EXPECT_TRUE(Child(person(), "Binds", {root}));
  ASSERT_OK_AND_ASSIGN(platform::FolderAccess after, platform::ReadFolderAccess(root));
  EXPECT_EQ(after.group, before.group);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.access_list, before.access_list);
  EXPECT_EQ(after.default_list, before.default_list);
  EXPECT_FALSE(other_writes());
}

// Fault 9: the person's folder owned by a group the person is not in (root's), open to that group:
// its new tree cannot be given that group, so it is given nobody's access but the person's, and
// the answer says what it could not keep.
TEST_F(TwoAccountsTable, AGroupThePersonIsNotInIsNotHandedToAnother) {
  const std::string root = SharedFolder(person(), "share") + "/roots";
  ASSERT_TRUE(accounts_->Run(person(), {"/bin/mkdir", "-m", "0775", root}));
  ASSERT_TRUE(accounts_->Run({"root", 0, 0}, {"/bin/chgrp", "0", root}));
  ASSERT_OK(platform::Chmod(root, 0775));
  EXPECT_TRUE(Child(person(), "Binds", {root, "could not be given its group 0 and mode 0775", "yours alone"}));
  ASSERT_OK_AND_ASSIGN(platform::FolderAccess after, platform::ReadFolderAccess(root));
  EXPECT_EQ(after.mode & 077, 0u);
  EXPECT_FALSE(accounts_->Run(other(), {"/usr/bin/touch", root + "/by-other"}));
}

// Fault 10: the other account's folder, open to everybody, holding that account's page, in a parent
// open to everybody. Publishing it would send what that account may change as the person's
// revision, and a watch of it would publish that account's later edits as the person's: the
// publish, the watch and the edit lease refuse it as the pull and the restore do, with the same
// cause, and nothing is written into it.
TEST_F(TwoAccountsTable, AFolderAnotherAccountOwnsIsNeitherPublishedNorWatched) {
  const std::string open = base_.Join("open");
  ASSERT_OK(platform::Mkdir(open, 0777));
  const std::string root = open + "/theirs";
  ASSERT_TRUE(accounts_->Run(other(), {"/bin/sh", "-c",
                                       "umask 0 && mkdir -m 0777 '" + root + "' && echo '<p>theirs</p>' > '" + root +
                                           "/index.html'"}));
  EXPECT_TRUE(Child(person(), "IsRefusedWithTheCause",
                    {root, kEveryOperation, "the folder " + Owner(other()), "it is another user's folder"}));
  EXPECT_EQ(support::List(root), std::vector<std::string>{"index.html"});
  EXPECT_EQ(support::List(open), std::vector<std::string>{"theirs"});
}

// Fault 11: in a parent open to everybody with the sticky bit, the other account puts a link to a
// folder of its own at the name of the person's folder: every operation names whose the link is,
// the sync status as the prepares do, and nothing is written through it.
TEST_F(TwoAccountsTable, ALinkAnotherAccountPutAtTheFoldersNameIsNamedAsTheirs) {
  const std::string sticky = base_.Join("sticky");
  ASSERT_OK(platform::Mkdir(sticky, 01777));
  const std::string theirs = MakeAs(other(), "their-folder", "0777");
  const std::string root = sticky + "/project";
  ASSERT_TRUE(accounts_->Run(other(), {"/bin/ln", "-s", theirs, root}));
  EXPECT_TRUE(Child(person(), "IsRefusedWithTheCause", {root, kEveryOperation, "the folder " + Owner(other())}));
  EXPECT_TRUE(support::List(theirs).empty());
  EXPECT_EQ(support::List(sticky), std::vector<std::string>{"project"});
}

}  // namespace
}  // namespace mcpserver::pull
