// The legacy binding file and the migration of a binding into workspace state, on its own and as
// the pull engine does it for a folder without state.
#include <gtest/gtest.h>

#include "localpublish/workspace_identity.h"
#include "localsync/errors.h"
#include "localsync/legacy_bindings.h"
#include "platform/fs.h"
#include "pull_harness.h"
#include "support/status.h"

namespace localsync {
namespace {

using testing::PullHarness;

const std::string kIdentity(64, 'a');
constexpr std::string_view kBoundWorkspace = "22222222-2222-4222-8222-222222222222";

std::string File(std::string_view identity, std::string_view entry) {
  return R"({"version":1,"bindings":{")" + std::string(identity) + R"(":)" + std::string(entry) + "}}";
}
const std::string kEntry = R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222","last_revision":1})";

TEST(LegacyBindings, FileIsReadStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"valid", File(kIdentity, kEntry), true},
      {"upper-case identity key", File(std::string(64, 'A'), kEntry), false},
      {"revision 0", File(kIdentity, R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222","last_revision":0})"), false},
      {"nil workspace", File(kIdentity, R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"00000000-0000-0000-0000-000000000000","last_revision":1})"), false},
      {"bad slug", File(kIdentity, R"({"artifact_slug":"t_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222","last_revision":1})"), false},
      {"second version key", R"({"version":1,"version":1,"bindings":{}})", false},
      {"repeated key inside an entry", File(kIdentity, R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222","last_revision":1})"), false},
      {"undeclared key", R"({"version":1,"bindings":{},"extra":true})", false},
      {"undeclared entry key", File(kIdentity, R"({"artifact_slug":"a_AAAAAAAAAAAAAAAA","workspace_id":"22222222-2222-4222-8222-222222222222","last_revision":1,"x":1})"), false},
      {"version 2", R"({"version":2,"bindings":{}})", false},
      {"null bindings", R"({"version":1,"bindings":null})", false},
      {"trailing data", R"({"version":1,"bindings":{}} {})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeBindings(c.text);
    EXPECT_EQ(decoded.ok(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(decoded.error().Is(kErrBindingInvalid));
    }
  }
}

TEST(LegacyBindings, LookupByIdentity) {
  testing::TempDir dir;
  auto store = NewFileBindingStore(dir.Join("workspace-bindings.json"));
  ASSERT_TRUE(store.ok());
  auto ctx = base::Context::Background();
  EXPECT_TRUE((*store)->Load(ctx, kIdentity).error().Is(kErrBindingMissing));
  EXPECT_TRUE((*store)->Load(ctx, std::string(64, 'A')).error().Is(kErrBindingInvalid));
  testing::WriteFile(dir.Join("workspace-bindings.json"), File(kIdentity, kEntry));
  auto found = (*store)->Load(ctx, kIdentity);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (Binding{"a_AAAAAAAAAAAAAAAA", std::string(kBoundWorkspace), 1}));
  EXPECT_TRUE((*store)->Load(ctx, std::string(64, 'b')).error().Is(kErrBindingMissing));
  EXPECT_FALSE(NewFileBindingStore("relative/path").ok());
}

class Migration : public ::testing::Test {
 public:
  void SetUp() override {
    for (const auto& [path, bytes] : PullHarness::Revision1()) testing::WriteFile(bench_.Root() + "/" + path, bytes);
    // The service knows the bound workspace under the binding's id.
    bench_.service.AddWorkspace(std::string(kBoundWorkspace), std::string(testing::kSlug), 1);
    identity_ = localpublish::WorkspaceIdentity(bench_.Root());
    testing::WriteFile(dir_.Join("workspace-bindings.json"), File(identity_, kEntry));
    store_ = std::shared_ptr<BindingStore>(NewFileBindingStore(dir_.Join("workspace-bindings.json")).value());
    locks_ = *NewLockManager(dir_.Join("locks"));
  }
  base::Result<LocalBaseline> Migrate(FaultHook fault = nullptr) {
    BindingMigrationOptions o{std::string(testing::kOrigin), bench_.Root(), identity_, std::string(testing::kDevice),
                              Binding{std::string(testing::kSlug), std::string(kBoundWorkspace), 1},
                              &bench_.service, &*locks_};
    return MigrateM2Binding(base::Context::Background(), o, fault);
  }
  Result PullWithBindings() {
    return bench_.MakeEngine(nullptr, nullptr, store_)->Pull(base::Context::Background(), {bench_.Root(), "", false, {}});
  }

  testing::TempDir dir_;
  PullHarness bench_{dir_.path()};
  std::string identity_;
  std::shared_ptr<BindingStore> store_;
  std::optional<LockManager> locks_;
};

TEST_F(Migration, BoundFolderIsMigratedAndThenPulled) {
  std::size_t workspaces = bench_.service.workspace_count();
  Result r = bench_.MakeEngine(nullptr, nullptr, store_)->Pull(base::Context::Background(), {bench_.Root(), "", false, {}});
  EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
  bench_.ExpectState(2);
  EXPECT_EQ(LoadBaseline(bench_.Root())->state.workspace_id, kBoundWorkspace);
  EXPECT_EQ(bench_.service.workspace_count(), workspaces);
  bench_.ExpectNoLeftovers();
}

TEST_F(Migration, WritesTheStateOnceAndKeepsAnExistingOne) {
  auto migrated = Migrate();
  ASSERT_OK(migrated);
  EXPECT_EQ(migrated->state.baseline_revision, 1);
  EXPECT_EQ(migrated->manifest, bench_.service.ManifestOf(std::string(testing::kSlug), 1));
  std::string state = testing::ReadFile(bench_.Root() + "/.artifact/state.json");
  auto again = Migrate();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/.artifact/state.json"), state);
}

TEST_F(Migration, RefusesWhatTheServiceNoLongerConfirms) {
  struct Case {
    const char* name;
    std::function<void(Migration&)> change;
    const base::Sentinel* expected;
  };
  const Case cases[] = {
      {"commenter", [](Migration& m) { m.bench_.service.SetPermission(std::string(testing::kSlug), Permission::kCommenter); },
       &kErrBindingTargetUnavailable},
      {"synced elsewhere", [](Migration& m) { m.bench_.service.AddWorkspace(std::string(kBoundWorkspace), std::string(testing::kSlug), 2); },
       &kErrBindingTargetUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    auto migrated = Migrate();
    ASSERT_FALSE(migrated.ok());
    EXPECT_TRUE(migrated.error().Is(*c.expected)) << migrated.error().message();
    EXPECT_FALSE(testing::Exists(bench_.Root() + "/.artifact"));
    bench_.service.SetPermission(std::string(testing::kSlug), Permission::kOwner);
    bench_.service.AddWorkspace(std::string(kBoundWorkspace), std::string(testing::kSlug), 1);
  }
  auto held = locks_->Acquire(testing::kOrigin, kBoundWorkspace);
  ASSERT_TRUE(held.ok());
  auto busy = Migrate();
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(kErrWorkspaceBusy));
  Result r = bench_.MakeEngine(nullptr, nullptr, store_)->Pull(base::Context::Background(), {bench_.Root(), "", false, {}});
  EXPECT_EQ(r.status, PullStatus::kWorkspaceBusy);
}

// A migration stopped at any step of writing the state leaves a half-written `.artifact` that
// holds only its own writes; the next pull finishes the migration and pulls. A `.artifact` that
// holds anything else is never taken for one.
TEST_F(Migration, StoppedMigrationIsFinishedByTheNextPull) {
  for (int stop_at = 0;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    // The bound folder as the older program left it, and the service as the binding says.
    ASSERT_TRUE(platform::RemoveAll(bench_.Root()).ok());
    for (const auto& [path, bytes] : PullHarness::Revision1()) testing::WriteFile(bench_.Root() + "/" + path, bytes);
    bench_.service.AddWorkspace(std::string(kBoundWorkspace), std::string(testing::kSlug), 1);
    int steps = 0;
    auto migrated = Migrate([&](std::string_view) {
      return steps++ != stop_at ? base::Ok() : base::Status(base::Error::New("stopped"));
    });
    if (migrated.ok()) break;
    Result r = PullWithBindings();
    EXPECT_EQ(r.status, PullStatus::kPulled) << EncodeResult(r);
    bench_.ExpectState(2);
    EXPECT_EQ(LoadBaseline(bench_.Root())->state.workspace_id, kBoundWorkspace);
  }
  ASSERT_TRUE(platform::RemoveAll(bench_.Root() + "/.artifact").ok());
  testing::WriteFile(bench_.Root() + "/.artifact/baseline.json", "{}");
  EXPECT_EQ(PullWithBindings().status, PullStatus::kLocalStateInvalid);
  EXPECT_EQ(testing::ReadFile(bench_.Root() + "/.artifact/baseline.json"), "{}");
}

}  // namespace
}  // namespace localsync
