// Recovery's refusals and the repaired corners of the pull: a control directory that never got
// its first journal, a backup found already moved into place, damaged or stale pull secrets, and
// journals or secrets that do not belong to this operation.
#include <optional>

#include <gtest/gtest.h>

#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/metadata_file.h"
#include "platform/fs.h"
#include "pull_harness.h"

namespace localsync {
namespace {

using credentialstore::PullOperationSecret;
using testing::Content;
using testing::PullHarness;
using testing::ReadTree;
using testing::Tree;

base::Status StopAtName(std::string_view name, std::string_view at) {
  return name == at ? base::Status(base::Error::New("stopped by test")) : base::Ok();
}

// The store's secrets, refusing a number of saves.
class TestSecrets final : public credentialstore::OperationSecretStore {
 public:
  explicit TestSecrets(std::shared_ptr<credentialstore::OperationSecretStore> inner) : inner_(std::move(inner)) {}
  int refuse_saves = 0;

  base::Status DeletePullOperation(const base::Context& ctx, std::string_view id) override {
    return inner_->DeletePullOperation(ctx, id);
  }
  base::Result<std::vector<PullOperationSecret>> ListPullOperations(const base::Context& ctx, int limit) override {
    return inner_->ListPullOperations(ctx, limit);
  }
  base::Result<PullOperationSecret> LoadPullOperation(const base::Context& ctx, std::string_view id) override {
    return inner_->LoadPullOperation(ctx, id);
  }
  base::Status SavePullOperation(const base::Context& ctx, const PullOperationSecret& secret) override {
    if (refuse_saves > 0) {
      --refuse_saves;
      return base::Error::New("store refused");
    }
    return inner_->SavePullOperation(ctx, secret);
  }
  base::Status RemoveDamagedPullOperations(const base::Context& ctx) override {
    return inner_->RemoveDamagedPullOperations(ctx);
  }

 private:
  std::shared_ptr<credentialstore::OperationSecretStore> inner_;
};

class PullRecovery : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};
  std::shared_ptr<TestSecrets> secrets_ = std::make_shared<TestSecrets>(
      credentialstore::AsOperationSecretStore(bench_.store));

  Result Pull(bool force = false, std::string slug = "") {
    return bench_.MakeEngine(nullptr, secrets_)->Pull(base::Context::Background(), {bench_.Root(), slug, force, {}});
  }
  Control ControlOf() { return *ResolveControl(bench_.Root()); }
  Journal Pending() { return *LoadJournal(ControlOf()); }
  PullOperationSecret SecretOf(const Journal& j) {
    return *secrets_->LoadPullOperation(base::Context::Background(), j.operation_id);
  }
  void ExpectRecoveryRequired(const Result& r) {
    EXPECT_EQ(r.status, PullStatus::kRecoveryRequired) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kRecoverWorkspace);
  }
};

TEST_F(PullRecovery, SecretThatCannotBeStoredLeavesNoControlDirectoryBehind) {
  bench_.BindAtRevision1();
  secrets_->refuse_saves = 1;
  ExpectRecoveryRequired(Pull());
  bench_.ExpectNoLeftovers();
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
}

TEST_F(PullRecovery, FirstJournalThatCannotBeWrittenLeavesNoControlDirectoryBehind) {
  bench_.BindAtRevision1();
  SetMetadataWriteHookForTest([](std::string_view) { return false; });
  Result r = Pull();
  SetMetadataWriteHookForTest(nullptr);
  ExpectRecoveryRequired(r);
  bench_.ExpectNoLeftovers();
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
}

TEST_F(PullRecovery, JournalWriteStoppedBeforeItsRenameIsFinishedByTheNextCall) {
  bench_.BindAtRevision1();
  int renames = 0;
  // The second journal write (pull_begun) stops with its temporary file written.
  SetMetadataWriteHookForTest([&](std::string_view step) { return step != "rename" || ++renames != 2; });
  Result stopped = Pull();
  SetMetadataWriteHookForTest(nullptr);
  ExpectRecoveryRequired(stopped);
  ASSERT_EQ(testing::List(ControlOf().path).size(), 2u);  // the journal and a temporary file
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  bench_.ExpectNoLeftovers();
}

TEST_F(PullRecovery, NewWorkspaceWhoseSecretCannotBeStoredIsFinishedByTheNextCall) {
  testing::MakeDir(bench_.Root());
  secrets_->refuse_saves = 1;
  ExpectRecoveryRequired(Pull(false, std::string(testing::kSlug)));
  EXPECT_EQ(Pending().phase, JournalPhase::kWorkspaceRegistering);
  EXPECT_EQ(Pull().status, PullStatus::kPulled);
  EXPECT_EQ(bench_.service.workspace_count(), 1u);  // the registration was replayed, not repeated
  bench_.ExpectNoLeftovers();
}

class ForcedStop : public PullRecovery {
 protected:
  void SetUp() override {
    bench_.BindAtRevision1();
    testing::Overwrite(bench_.Root() + "/index.html", "<p>mine</p>");
    dirty_ = Content(bench_.Root());
    std::erase_if(dirty_, [](const auto& e) { return e.first.starts_with(".git/") || e.first.starts_with("node_modules/"); });
    Result stopped = bench_.MakeEngine([](std::string_view n) { return StopAtName(n, "state_written"); }, secrets_)
                         ->Pull(base::Context::Background(), {bench_.Root(), "", true, {}});
    ASSERT_EQ(stopped.status, PullStatus::kServerUnavailable);
    journal_ = Pending();
    destination_ = bench_.Root() + "/" + journal_.backup_destination;
  }
  Tree dirty_;
  Journal journal_;
  std::string destination_;
};

TEST_F(ForcedStop, BackupAlreadyMovedIntoPlaceIsVerifiedAndAdopted) {
  ASSERT_TRUE(platform::MkdirAll(bench_.Root() + "/.artifact/backup", 0700).ok());
  ASSERT_TRUE(platform::RenameNoReplace(ControlEntry(ControlOf(), kBackupName), destination_).ok());
  Result r = Pull(true);
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  EXPECT_EQ(r.backup, journal_.backup_destination);
  EXPECT_EQ(ReadTree(destination_), dirty_);
  bench_.ExpectNoLeftovers();
}

TEST_F(ForcedStop, BackupThatIsNotTheReplacedContentIsRefused) {
  ASSERT_TRUE(platform::MkdirAll(bench_.Root() + "/.artifact/backup", 0700).ok());
  ASSERT_TRUE(platform::RenameNoReplace(ControlEntry(ControlOf(), kBackupName), destination_).ok());
  testing::Overwrite(destination_ + "/index.html", "<p>tampered</p>");
  ExpectRecoveryRequired(Pull(true));
  EXPECT_EQ(testing::ReadFile(destination_ + "/index.html"), "<p>tampered</p>");
}

TEST_F(ForcedStop, ExistingBackupDestinationIsNeverOverwritten) {
  testing::WriteFile(destination_ + "/index.html", "someone else's");
  ExpectRecoveryRequired(Pull(true));
  EXPECT_EQ(testing::ReadFile(destination_ + "/index.html"), "someone else's");
  EXPECT_TRUE(testing::Exists(ControlEntry(ControlOf(), kBackupName)));
}

// A pull stopped with its journal at staging_ready, and the next call after one fact changed.
TEST(PullRecoveryRefusal, JournalOrSecretNotOfThisOperationIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(PullHarness&, Journal&, std::optional<PullOperationSecret>&)> change;
  };
  const Case cases[] = {
      {"other device", [](PullHarness&, Journal& j, auto&) { j.device_id = "99999999-9999-4999-8999-999999999999"; }},
      {"other origin", [](PullHarness&, Journal& j, auto&) { j.server_origin = "https://other.example.com"; }},
      {"token not of the hash", [](PullHarness&, Journal&, auto& s) { s->raw_token = std::string(43, 'A'); }},
      {"expiry one nanosecond off", [](PullHarness&, Journal&, auto& s) { s->expires_at += std::chrono::nanoseconds(1); }},
      {"secret missing", [](PullHarness&, Journal&, auto& s) { s.reset(); }},
      {"workspace edited", [](PullHarness& b, Journal&, auto&) { testing::WriteFile(b.Root() + "/late.txt", "typed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PullHarness bench(dir.path());
    auto secrets = credentialstore::AsOperationSecretStore(bench.store);
    auto ctx = base::Context::Background();
    bench.BindAtRevision1();
    auto stop = [](std::string_view n) { return StopAtName(n, "staging_ready"); };
    ASSERT_EQ(bench.Pull(false, "", stop).status, PullStatus::kServerUnavailable);
    Control control = *ResolveControl(bench.Root());
    Journal journal = *LoadJournal(control);
    std::optional<PullOperationSecret> secret = *secrets->LoadPullOperation(ctx, journal.operation_id);
    c.change(bench, journal, secret);
    ASSERT_TRUE(WriteJournal(control, journal).ok());
    if (secret) {
      ASSERT_TRUE(secrets->SavePullOperation(ctx, *secret).ok());
    } else {
      ASSERT_TRUE(secrets->DeletePullOperation(ctx, journal.operation_id).ok());
    }
    Tree before = ReadTree(bench.Root());
    Tree control_before = ReadTree(control.path);
    std::size_t calls = bench.service.calls().size();
    Result r = bench.Pull(false, "");
    EXPECT_EQ(r.status, PullStatus::kRecoveryRequired) << EncodeResult(r);
    EXPECT_EQ(r.next_action, NextAction::kRecoverWorkspace);
    EXPECT_EQ(ReadTree(bench.Root()), before);
    EXPECT_EQ(ReadTree(control.path), control_before);
    for (std::size_t i = calls; i < bench.service.calls().size(); ++i) {
      EXPECT_EQ(bench.service.calls()[i], "GetManifest");  // reads only
    }
  }
}

TEST_F(PullRecovery, LeftOverSecretsAreClearedByRule) {
  testing::MakeDir(bench_.Root());
  const std::string identity = ControlOf().identity;
  const std::string other(64, 'e');
  auto save = [&](std::string id, std::string owner, std::chrono::seconds from_now) {
    PullOperationSecret s{std::move(id), std::string(43, 'T'), std::move(owner),
                          std::chrono::time_point_cast<std::chrono::nanoseconds>(bench_.clock.Now()) + from_now};
    ASSERT_TRUE(secrets_->SavePullOperation(base::Context::Background(), s).ok());
  };
  save("op_AAAAAAAAAAAAAAAAAAAAAA", identity, std::chrono::seconds(-1));    // expired, this workspace
  save("op_BBBBBBBBBBBBBBBBBBBBBB", identity, std::chrono::seconds(600));   // running elsewhere
  save("op_CCCCCCCCCCCCCCCCCCCCCC", other, std::chrono::seconds(-1));       // another workspace
  // A damaged record of the store's own namespace must not block every pull.
  ASSERT_TRUE(bench_.backend->Write("Morvane/pull-operation/op_DDDDDDDDDDDDDDDDDDDDDD", "not json").ok());
  EXPECT_EQ(Pull(false, std::string(testing::kSlug)).status, PullStatus::kPulled);
  std::vector<std::string> left;
  for (const auto& s : bench_.Secrets()) left.push_back(s.operation_id);
  EXPECT_EQ(left, (std::vector<std::string>{"op_BBBBBBBBBBBBBBBBBBBBBB", "op_CCCCCCCCCCCCCCCCCCCCCC"}));
}

}  // namespace
}  // namespace localsync
