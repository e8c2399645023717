// Publishing a folder against the fake service: the first publish and the next one, what is sent
// (only the missing blobs, the full manifest, the confirmed deletions), the rules a commit must
// meet to name the prepare a person approved, and how definite and uncertain refusals of the
// change set leave the lease, the journal and the next call.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "fakeservice/faults.h"
#include "localpublish/workspace_identity.h"
#include "localsync/state.h"
#include "platform/fs.h"
#include "publish_fixture.h"
#include "support/held_file.h"

namespace mcpserver::publish {
namespace {

using fakeservice::Fault;
using nlohmann::json;
using testing::PublishTest;

// Keeps the commas of a list inside a call's parentheses; the preprocessor would split a bare
// braced list in EXPECT_EQ into several macro arguments.
std::vector<std::string> Strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// A body that is not JSON throws, which ends the test as a failure.
json Body(const fakeservice::LoggedRequest& r) { return json::parse(r.body); }

TEST_F(PublishTest, FirstPublishOfAFolderMakesRevisionOneAndRecordsIt) {
  Write("index.html", "<h1>hi</h1>");
  Write("css/site.css", "body{}");
  Write(".git/config", "[core]");
  auto coordinator = NewCoordinator();

  // The three files cover both outcomes of the scan: two are offered for publishing, while the one
  // under .git is left out.
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  EXPECT_EQ(prepared.status, "prepared");
  EXPECT_EQ(prepared.next_action, "confirm_publish");
  // The answer is ordered by path, not by writing: index.html was written first and comes second.
  EXPECT_EQ(prepared.paths, Strings({"css/site.css", "index.html"}));
  // An ignored folder is reported once, with a trailing slash, instead of file by file.
  EXPECT_EQ(prepared.ignored, Strings({".git/"}));
  // No value, as opposed to an empty list: a new artifact has no base revision to delete from.
  EXPECT_EQ(prepared.deletions, std::nullopt);
  EXPECT_EQ(prepared.target.status, "new");
  EXPECT_EQ(Steps(), std::vector<std::string>{});  // a new target asks the service nothing

  fake_.ClearRequests();
  // The blanks around the title are there to be trimmed; the create request checked below carries
  // "My site".
  CommitPublishOutput out = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "  My site  ", ""});
  ASSERT_EQ(out.status, "published") << out.next_action;
  EXPECT_EQ(out.next_action, "open_room");
  EXPECT_EQ(out.revision, 1);
  EXPECT_EQ(out.manifest_hash, prepared.manifest_hash);
  EXPECT_EQ(out.file_count, 2);
  // 11 bytes of "<h1>hi</h1>" and 6 of "body{}".
  EXPECT_EQ(out.total_bytes, 17);
  EXPECT_EQ(out.room_url, fake_.origin() + "/artifacts/" + out.artifact_slug);
  // Two different contents make two uploads. Both come before the lease is acquired, so the lease
  // is held for the change set and not for the transfer.
  EXPECT_EQ(Steps(), Strings({"create", "register", "negotiate", "upload", "upload", "acquire", "commit", "release"}));
  EXPECT_EQ(Body(RequestsOf("create")[0]), json({{"title", "My site"}}));

  json commit = Body(RequestsOf("commit")[0]);
  EXPECT_EQ(commit["kind"], "full_manifest");
  EXPECT_EQ(commit["change_summary"], "Published from DudoRazed");
  EXPECT_EQ(commit["confirmed_deletion_hash"], "");
  EXPECT_EQ(commit["base_revision"], 0);
  // Compared as parsed JSON, so the order of the keys in the request does not matter. The first
  // change is the stylesheet because changes follow the order of the paths.
  EXPECT_EQ(commit["changes"][0], json::parse(R"({"path":"css/site.css","op":"upsert","sha256":")" +
                                               crypto::Sha256Hex("body{}") + R"(","size":6,"mime_type":"text/css; charset=utf-8"})"));
  // One key covers the whole attempt: the registration and the change set carry the same one.
  EXPECT_EQ(Body(RequestsOf("register")[0])["idempotency_key"], commit["idempotency_key"]);
  EXPECT_EQ(Body(RequestsOf("register")[0])["device_name"], "Test Desktop");

  // What the next prepare relies on: the folder itself now records its artifact, workspace,
  // device, origin and the revision it matches.
  auto local = localsync::LoadBaseline(Root());
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->state.artifact_slug, out.artifact_slug);
  EXPECT_EQ(local->state.baseline_revision, 1);
  EXPECT_EQ(local->state.manifest_hash, prepared.manifest_hash);
  EXPECT_EQ(local->state.server_origin, fake_.origin());
  EXPECT_EQ(local->state.device_id, store_->DeviceID(ctx_)->String());
  EXPECT_EQ(local->state.workspace_id, commit["workspace_id"]);
  // The control directory lasts as long as an attempt is pending, so its absence means the journal
  // was finished and removed.
  EXPECT_FALSE(HasControl());
  // The lease was given back, and nothing prepared is left to commit.
  EXPECT_EQ(Service().GetLeaseStatus(ctx_, out.artifact_slug, uuid::Parse(commit["workspace_id"].get<std::string>()).value())->state,
            apiclient::LeaseStatusState::kIdle);
  EXPECT_EQ(coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "My site", ""}).status, "confirmation_required");
}

TEST_F(PublishTest, NextPublishUploadsOnlyWhatChangedAndConfirmsTheDeletion) {
  Write("index.html", "<h1>one</h1>");
  Write("about.html", "about");
  Write("old.txt", "old");
  auto coordinator = NewCoordinator();
  CommitPublishOutput first = Publish(*coordinator);
  ASSERT_EQ(first.status, "published");

  Overwrite("index.html", "<h1>two</h1>");
  Remove("old.txt");
  fake_.ClearRequests();
  // An empty target means the artifact the folder is bound to. The log was cleared just before, so
  // the requests of the prepare are counted together with those of the commit.
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared");
  EXPECT_EQ(prepared.target.status, "bound");
  EXPECT_EQ(prepared.target.base_revision, 1);
  EXPECT_EQ(prepared.target.artifact_slug, first.artifact_slug);
  EXPECT_EQ(prepared.deletions, Strings({"old.txt"}));
  // The hash covers the compact JSON array of the deleted paths, here the text ["old.txt"], so the
  // person's approval is tied to exactly this list.
  EXPECT_EQ(prepared.deletion_hash, crypto::Sha256Hex(R"(["old.txt"])"));
  // The first publish left its state folder in the workspace; it must not be published itself.
  EXPECT_EQ(prepared.ignored, Strings({".artifact/"}));

  CommitPublishOutput second = coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""});
  ASSERT_EQ(second.status, "published") << second.next_action;
  EXPECT_EQ(second.revision, 2);
  // No create or register: the recorded artifact and workspace are looked up instead. There is one
  // upload because about.html kept its bytes and the service already has them.
  EXPECT_EQ(Steps(), Strings({"artifact", "workspace", "artifact", "negotiate", "upload", "acquire", "commit", "release"}));
  // The upload route ends in the 64 hex digits of the content's SHA-256, which shows that the blob
  // sent is the new index.html.
  EXPECT_EQ(RequestsOf("upload")[0].path.substr(RequestsOf("upload")[0].path.size() - 64), crypto::Sha256Hex("<h1>two</h1>"));
  EXPECT_EQ(Body(RequestsOf("commit")[0])["confirmed_deletion_hash"], prepared.deletion_hash);
  EXPECT_EQ(Body(RequestsOf("commit")[0])["base_revision"], 1);
  EXPECT_EQ(localsync::LoadBaseline(Root())->state.baseline_revision, 2);
}

TEST_F(PublishTest, EmptyFolderAndRepeatedContent) {
  auto coordinator = NewCoordinator();
  fake_.ClearRequests();
  // Nothing has been written yet, so this prepares and commits a folder without a single file.
  CommitPublishOutput empty = Publish(*coordinator);
  ASSERT_EQ(empty.status, "published") << empty.next_action;
  // Nothing to offer and nothing to send; the lease is still taken for the empty full manifest.
  EXPECT_EQ(Steps(), Strings({"create", "register", "acquire", "commit", "release"}));
  EXPECT_EQ(Body(RequestsOf("commit")[0])["changes"], json::array());

  // Two paths with one content: the hash is offered once and the bytes are sent once, though the
  // manifest names both files.
  Write("a.txt", "same");
  Write("b.txt", "same");
  fake_.ClearRequests();
  // The publish above bound the folder, so "auto" resolves to that artifact and needs no title.
  ASSERT_EQ(Publish(*coordinator, "auto").status, "published");
  EXPECT_EQ(Body(RequestsOf("negotiate")[0])["hashes"], json::array({crypto::Sha256Hex("same")}));
  EXPECT_EQ(RequestsOf("upload").size(), 1u);
}

TEST_F(PublishTest, PrepareTargetRules) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  // Target and slug must fit together: "existing" needs a slug, "new" and "auto" take none, and
  // the words are case-sensitive. An empty or relative root is refused as a workspace before the
  // target matters, and an unbound folder with no target is asked to choose.
  struct Case {
    std::string root;
    std::string target;
    std::string slug;
    std::string status;
    std::string next_action;
  } cases[] = {
      {Root(), "existing", "", "invalid_target", "choose_new_or_existing"},
      {Root(), "new", "a_AAAAAAAAAAAAAAAA", "invalid_target", "choose_new_or_existing"},
      {Root(), "auto", "a_AAAAAAAAAAAAAAAA", "invalid_target", "choose_new_or_existing"},
      {Root(), "Auto", "", "invalid_target", "choose_new_or_existing"},
      {"", "new", "", "workspace_control_unavailable", "choose_safe_workspace"},
      {"site", "new", "", "workspace_control_unavailable", "choose_safe_workspace"},
      {Root(), "", "", "target_choice_required", "choose_new_or_existing"},
      // The client refuses the slug before sending; that is no answer of the service.
      {Root(), "existing", "a_short", "server_unavailable", "retry_publish"},
      {Root(), "existing", "a_AAAAAAAAAAAAAAAA", "target_unavailable", "choose_new_or_existing"},
  };
  for (const Case& c : cases) {
    // Each case starts from a prepare that succeeded, so that there is something for the failing
    // one to withdraw.
    ASSERT_EQ(coordinator->Prepare(ctx_, Root(), "new", "").status, "prepared");
    PreparePublishOutput out = coordinator->Prepare(ctx_, c.root, c.target, c.slug);
    EXPECT_EQ(out.status + " " + out.next_action, c.status + " " + c.next_action) << c.target << " " << c.slug;
    // A failed prepare withdraws the earlier one.
    EXPECT_EQ(coordinator->Commit(ctx_, {out.manifest_hash, "new", "t", ""}).status, "confirmation_required");
  }
}

TEST_F(PublishTest, ExistingUnboundArtifactOnlyBeforeItsFirstRevision) {
  Write("index.html", "x");
  // Made straight on the service, so the artifact exists but has no revision.
  std::string fresh = Service().CreateArtifact(ctx_, "Empty")->public_slug;
  auto coordinator = NewCoordinator();
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "existing", fresh);
  EXPECT_EQ(prepared.status, "prepared");
  EXPECT_EQ(prepared.target.status, "existing");
  EXPECT_EQ(prepared.target.base_revision, 0);
  // Base revision 0 has no files, so an existing artifact gets no deletion list here, just like a
  // new one.
  EXPECT_EQ(prepared.deletions, std::nullopt);
  ASSERT_EQ(coordinator->Commit(ctx_, {prepared.manifest_hash, "existing", "", ""}).status, "published");

  support::MakeDir(dir_.Join("other"));
  support::WriteFile(dir_.Join("other/index.html"), "y");
  // The same slug again, from a folder not bound to it. The artifact now has revision 1, which
  // this folder has never seen, so publishing over it is refused until it is pulled.
  PreparePublishOutput other = coordinator->Prepare(ctx_, dir_.Join("other"), "existing", fresh);
  EXPECT_EQ(other.status + " " + other.next_action, "pull_required pull_artifact");
}

TEST_F(PublishTest, BoundFolderBehindTheServiceMustPullFirst) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  CommitPublishOutput first = Publish(*coordinator);
  ASSERT_EQ(first.status, "published");
  // Another workspace publishes revision 2.
  support::MakeDir(dir_.Join("elsewhere"));
  support::WriteFile(dir_.Join("elsewhere/index.html"), "z");
  // This folder is unbound and the artifact already has a revision, so naming it as the target is
  // refused. The refusal publishes nothing; the next revision comes from the call below.
  auto other = coordinator->Prepare(ctx_, dir_.Join("elsewhere"), "existing", first.artifact_slug);
  EXPECT_EQ(other.status, "pull_required");

  PublishElsewhere(first.artifact_slug);

  // The folder's baseline is still 1 while the service is at 2. Publishing the full manifest now
  // would silently undo the other workspace's change.
  PreparePublishOutput behind = coordinator->Prepare(ctx_, Root(), "", "");
  EXPECT_EQ(behind.status + " " + behind.next_action, "revision_conflict pull_artifact");
  // A bound folder may still become a new artifact, whatever the bound one holds.
  PreparePublishOutput as_new = coordinator->Prepare(ctx_, Root(), "new", "");
  EXPECT_EQ(as_new.status, "prepared");
  EXPECT_EQ(as_new.target.base_revision, 0);
  EXPECT_EQ(as_new.deletions, std::nullopt);
  // The folder's own binding does not stand in for a slug named explicitly: the named artifact is
  // looked up, and it does not exist.
  EXPECT_EQ(coordinator->Prepare(ctx_, Root(), "existing", "a_AAAAAAAAAAAAAAAA").status, "target_unavailable");
}

TEST_F(PublishTest, LegacyBindingBecomesTheWorkspaceStateOnTheFirstPrepare) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  CommitPublishOutput first = Publish(*coordinator);
  ASSERT_EQ(first.status, "published");
  // Kept from before the state is deleted, to compare with what the prepare rebuilds.
  localsync::LocalBaseline local = localsync::LoadBaseline(Root()).value();
  // The folder as an older release left it: bound only in the per-user bindings file.
  ASSERT_TRUE(platform::RemoveAll(Root() + "/.artifact").ok());
  // The entry is keyed by the identity of the folder's path and holds just the slug, the workspace
  // and the last revision. The rest of the state, such as the manifest hash and the device, is not
  // in it.
  support::WriteFile(dir_.Join("workspace-bindings.json"),
                     R"({"version":1,"bindings":{")" + localpublish::WorkspaceIdentity(Root()) + R"(":{"artifact_slug":")" +
                         first.artifact_slug + R"(","workspace_id":")" + local.state.workspace_id +
                         R"(","last_revision":1}}})");
  // Edited before the prepare, so the baseline it restores cannot simply be taken from the
  // folder's present content.
  Overwrite("index.html", "y");
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "", "");
  ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
  EXPECT_EQ(prepared.target.status, "bound");
  EXPECT_EQ(prepared.target.base_revision, 1);
  EXPECT_EQ(prepared.ignored, Strings({".artifact/"}));
  // The whole state is compared, so the fields the bindings file lacks must also come back as the
  // first publish recorded them.
  EXPECT_EQ(localsync::LoadBaseline(Root())->state, local.state);
  EXPECT_EQ(coordinator->Commit(ctx_, {prepared.manifest_hash, "bound", "", ""}).revision, 2);
}

TEST_F(PublishTest, CoordinatorOfTheServerConfiguration) {
  Config config;
  config.host = credentialstore::Host::kDudorazed;
  // The trailing slash must be accepted: the publish below runs against this URL.
  config.server_url = fake_.origin() + "/";
  config.http_client = testing::LoopbackHTTP();
  config.credential_store = store_;
  config.lock_manager = localsync::NewLockManager(dir_.path() + "/locks").value();
  // A blank name counts as none, and the registration carries the default name checked below.
  config.device_name = "   ";
  EXPECT_EQ(NewPublishCoordinator(Config{}), nullptr);
  // Differs from the working configuration only in its URL scheme, so the null result can have no
  // other cause.
  Config no_server = config;
  no_server.server_url = "ftp://example.com";
  EXPECT_EQ(NewPublishCoordinator(no_server), nullptr);

  auto coordinator = NewPublishCoordinator(config);
  ASSERT_NE(coordinator, nullptr);
  Write("index.html", "x");
  ASSERT_EQ(Publish(*coordinator).status, "published");
  EXPECT_EQ(json::parse(RequestsOf("register")[0].body)["device_name"], "DudoRazed on Windows");
  // No managed publish root: chosen files cannot be staged.
  EXPECT_EQ(coordinator->PrepareFiles(ctx_, {}).status, "managed_source_unavailable");
  // Without the legacy store an unbound folder cannot be looked up.
  auto storeless = NewCoordinator([](PublishOptions& o) { o.bindings = nullptr; });
  // The folder has no state of its own and the target is left empty, so the prepare has to ask the
  // binding store, which this coordinator lacks.
  support::WriteFile(dir_.Join("fresh/index.html"), "x");
  EXPECT_EQ(storeless->Prepare(ctx_, dir_.Join("fresh"), "", "").status, "binding_invalid");
}

TEST_F(PublishTest, CommitMustNameTheApprovedPrepare) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  // Nothing has been prepared at all, so even a well-formed hash names nothing.
  EXPECT_EQ(coordinator->Commit(ctx_, {std::string(64, 'a'), "new", "t", ""}).status, "confirmation_required");
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  const std::string hash = prepared.manifest_hash;
  fake_.ClearRequests();
  // Each input but the last differs from the prepare in one respect: the hash, the target status
  // or the last field, which this prepare did not give. The last input names it correctly and
  // fails only on its blank title.
  struct Case {
    CommitPublishInput input;
    std::string status;
  } cases[] = {
      {{"", "new", "t", ""}, "confirmation_required"},
      {{std::string(64, 'a'), "new", "t", ""}, "confirmation_required"},
      {{hash, "bound", "", ""}, "confirmation_required"},
      {{hash, "new", "t", "pf_AAAAAAAAAAAAAAAAAAAAAAAA"}, "confirmation_required"},
      {{hash, "new", "   ", ""}, "title_required"},
  };
  // The order matters: reaching "title_required" in the last case proves that the refusals before
  // it left the prepare standing.
  for (const Case& c : cases) EXPECT_EQ(coordinator->Commit(ctx_, c.input).status, c.status) << c.input.target;
  // All of these are refused locally, so no artifact is created for a commit that nobody approved.
  EXPECT_EQ(Steps(), std::vector<std::string>{});

  // A title is only for a new artifact; blanks pass for the others.
  std::string slug = Service().CreateArtifact(ctx_, "Empty")->public_slug;
  PreparePublishOutput existing = coordinator->Prepare(ctx_, Root(), "existing", slug);
  // Refused without losing the prepare: the next line commits the same hash.
  EXPECT_EQ(coordinator->Commit(ctx_, {existing.manifest_hash, "existing", "title", ""}).status, "confirmation_required");
  EXPECT_EQ(coordinator->Commit(ctx_, {existing.manifest_hash, "existing", "  ", ""}).status, "published");
}

TEST_F(PublishTest, FilesEditedAfterTheConfirmationAreNotPublished) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  // After the prepare and before the commit: the approved hash no longer describes the folder.
  Overwrite("index.html", "edited");
  fake_.ClearRequests();
  CommitPublishOutput out = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  EXPECT_EQ(out.status + " " + out.next_action, "manifest_changed prepare_publish");
  // The edit is found before the artifact is created and before a journal is written, so nothing
  // is left to recover on either side.
  EXPECT_EQ(Steps(), std::vector<std::string>{});
  EXPECT_FALSE(HasControl());
}

// The commit reads and hashes the folder once, under the workspace lock, and uploads from that
// scan; a folder nobody touched since the prepare is not read before.
// Each file is read once under the lock, after the journal: sent as it is read, or, when the
// service has its content, read to be checked. No scan holds the folder.
TEST_F(PublishTest, CommitReadsTheFolderOnceUnderTheWorkspaceLock) {
  Write("index.html", "x");
  Write("about/index.html", "about");
  // The same bytes as index.html, so the service needs the content just once. The file must be
  // read all the same, to check that it still matches the manifest.
  Write("copy.html", "x");
  // Reports each read to the hook and then passes it on to the real scanner. A scan is recorded as
  // "scan" and a reopened file under its path.
  struct CountingScanner final : localpublish::WorkspaceScanner {
    localpublish::Scanner inner;
    std::function<void(std::string_view what)> seen;
    base::Result<localpublish::Snapshot> Scan(std::string_view root) const override {
      if (seen) seen("scan");
      return inner.Scan(root);
    }
    base::Result<localpublish::ScannedFileReader> Reopen(const localpublish::SnapshotFile& file) const override {
      if (seen) seen(file.file.path);
      return inner.Reopen(file);
    }
  };
  auto counting = std::make_shared<CountingScanner>();
  auto coordinator = NewCoordinator([&](PublishOptions& o) { o.scanner = counting; });
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  ASSERT_EQ(prepared.status, "prepared");
  // Guards the set in case files are reopened from more than one thread.
  std::mutex mu;
  // A multiset, so that a second read of the same file shows up as a duplicate.
  std::multiset<std::string> read;
  // Set only after the prepare, whose own scan must not be counted.
  counting->seen = [&](std::string_view what) {
    std::lock_guard lock(mu);
    // The control directory appears with the journal, so a read made too early gets a different
    // entry and fails the comparison.
    read.insert(std::string(what) + (HasControl() ? "" : " without the journal"));
  };
  CommitPublishOutput out = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  ASSERT_EQ(out.status, "published") << out.next_action;
  // Each path once, no "scan" and no early read.
  EXPECT_EQ(read, (std::multiset<std::string>{"about/index.html", "copy.html", "index.html"}));
}

// A file saved again with the same bytes is read to tell it from an edit, and published.
TEST_F(PublishTest, FileSavedAgainUnchangedIsPublished) {
  Write("index.html", "x");
  auto coordinator = NewCoordinator();
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  // Removing the file first gives the path a new file with the old content, so what the scan noted
  // about the file may differ while its hash does not.
  ASSERT_TRUE(platform::Remove(Root() + "/index.html").ok());
  Write("index.html", "x");
  CommitPublishOutput out = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  EXPECT_EQ(out.status, "published") << out.next_action;
}

TEST_F(PublishTest, FileEditedJustBeforeTheCommitReadsItUnderTheLockIsPreparedAgainUnderTheSameKey) {
  Write("index.html", "x");
  // The commit reads the file under the workspace lock, once its journal is written, and finds
  // the edit.
  auto scanner = std::make_shared<localpublish::Scanner>();
  // Runs a hook before each scan and each reopen, which lets the test change the folder at the
  // last moment before it is read.
  struct EditingScanner final : localpublish::WorkspaceScanner {
    std::shared_ptr<localpublish::Scanner> inner;
    std::function<void()> before;
    base::Result<localpublish::Snapshot> Scan(std::string_view root) const override {
      if (before) before();
      return inner->Scan(root);
    }
    base::Result<localpublish::ScannedFileReader> Reopen(const localpublish::SnapshotFile& file) const override {
      if (before) before();
      return inner->Reopen(file);
    }
  };
  auto editing = std::make_shared<EditingScanner>();
  editing->inner = scanner;
  auto coordinator = NewCoordinator([&](PublishOptions& o) { o.scanner = editing; });
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  editing->before = [&] {
    // Waits for the journal: an edit made earlier would be caught by the check before it, and the
    // commit would end without leaving one.
    if (HasControl()) Overwrite("index.html", "edited");
  };
  CommitPublishOutput out = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  EXPECT_EQ(out.status + " " + out.next_action, "manifest_changed prepare_publish");
  localsync::Journal journal = ReadJournal();
  // The journal stays because the attempt had already reached the service, but its phase shows
  // that the change set was not sent.
  EXPECT_EQ(journal.phase, localsync::JournalPhase::kPublishPrepared);
  // Otherwise the hook would go on overwriting the file whenever a journal exists.
  editing->before = nullptr;

  PreparePublishOutput again = coordinator->Prepare(ctx_, Root(), "new", "");
  EXPECT_EQ(again.status, "prepared");
  // "new" was asked for, yet the answer is "bound": the interrupted commit had already made an
  // artifact for this folder, and the prepare continues with it instead of making a second one.
  EXPECT_EQ(again.target.status, "bound");
  EXPECT_FALSE(HasControl());
  fake_.ClearRequests();
  CommitPublishOutput published = coordinator->Commit(ctx_, {again.manifest_hash, "bound", "", ""});
  ASSERT_EQ(published.status, "published") << published.next_action;
  // The prepare removed the journal but carried its key over, so the service sees one attempt and
  // not two.
  EXPECT_EQ(Body(RequestsOf("commit")[0])["idempotency_key"], journal.idempotency_key);
}

// A file another program holds when the commit reads the folder under the workspace lock: nothing
// was sent under the journal the commit had just written, so it goes with the answer, and the same
// commit goes through once the file is let go. A real program's hold where the system keeps share
// modes; everywhere, the scan's answer for one.
TEST_F(PublishTest, AFileHeldAtTheScanUnderTheLockLeavesNothingPending) {
  struct Case {
    const char* name;
    bool bound;
    bool real_hold;
  } cases[] = {
      {"first publish of a folder", false, false},
      {"next publish of a bound folder", true, false},
      {"a file another program opened without sharing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works in a folder of its own, so a binding left by one case cannot decide the
    // target of the next.
    root_ = dir_.Join(c.name);
    Write("index.html", "one");
    // The file to be held is not the one edited below: a busy file blocks the commit even when its
    // own content has not changed.
    Write("db.bin", "data");
    auto holding = std::make_shared<testing::HoldingScanner>();
    auto coordinator = NewCoordinator([&](PublishOptions& o) { o.scanner = holding; });
    if (c.bound) {
      ASSERT_EQ(Publish(*coordinator).status, "published");
      Overwrite("index.html", "two");
    }
    PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), c.bound ? "" : "new", "");
    ASSERT_EQ(prepared.status, "prepared") << prepared.next_action;
    // Kept in one constant because both commits must be given the very same input.
    const CommitPublishInput input{prepared.manifest_hash, c.bound ? "bound" : "new", c.bound ? "" : "Site", ""};
    fake_.ClearRequests();
    {
      // Closes the file when the block ends, so the hold is over before the second commit.
      std::optional<platform::File> program;
      if (c.real_hold) {
        program = support::HoldWithoutSharing(Root() + "/db.bin");
        // This system keeps no share modes: the scan's answer stands for a hold.
        if (!program) continue;
      } else {
        // Starts with the journal: checks made before it still pass, and the commit meets the held
        // file only under the lock.
        holding->held = [&] { return HasControl(); };
      }
      CommitPublishOutput busy = coordinator->Commit(ctx_, input);
      holding->held = nullptr;
      EXPECT_EQ(busy.status + " " + busy.next_action, "workspace_busy retry_later");
      // A journal left behind would turn the retry into a recovery.
      EXPECT_FALSE(HasControl());
      EXPECT_EQ(RequestsOf("commit").size(), 0u);
    }
    // No new prepare is needed: a busy folder does not withdraw what was approved.
    CommitPublishOutput published = coordinator->Commit(ctx_, input);
    ASSERT_EQ(published.status, "published") << published.next_action;
    EXPECT_EQ(published.revision, c.bound ? 2 : 1);
    // The log spans both tries, so a single create shows that the refused one left no extra
    // artifact on the service.
    EXPECT_EQ(RequestsOf("create").size(), c.bound ? 0u : 1u);
    EXPECT_EQ(RequestsOf("commit").size(), 1u);
    EXPECT_FALSE(HasControl());
  }
}

// Prepares the folder for an artifact made beforehand, so the change set's route is known.
class ChangeSetTest : public PublishTest {
 protected:
  void SetUp() override {
    // Must run first: it starts the fake and opens the store that the coordinator is built on.
    PublishTest::SetUp();
    coordinator_ = NewCoordinator();
    Begin("site");
  }

  // A fresh folder `name` prepared for a fresh artifact.
  void Begin(const std::string& name) {
    root_ = dir_.Join(name);
    Write("index.html", "x");
    slug_ = Service().CreateArtifact(ctx_, "Site")->public_slug;
    prepared_ = coordinator_->Prepare(ctx_, Root(), "existing", slug_);
    ASSERT_EQ(prepared_.status, "prepared");
    // Drops the requests of the set-up, so the tests count those of the commit alone.
    fake_.ClearRequests();
  }

  // Gives the same input each time, so a second call is a retry of the first.
  CommitPublishOutput Commit() { return coordinator_->Commit(ctx_, {prepared_.manifest_hash, "existing", "", ""}); }
  std::string Route() const { return "/api/artifacts/" + slug_ + "/changesets"; }
  // The lease as the workspace of the commit sees it.
  apiclient::LeaseStatusState Lease() const {
    // The workspace id is known only from a request that carried it, so a commit must have reached
    // the negotiation before this is called.
    std::string workspace = Body(RequestsOf("negotiate").back())["workspace_id"];
    return Service().GetLeaseStatus(ctx_, slug_, uuid::Parse(workspace).value())->state;
  }

  std::string slug_;
  std::shared_ptr<PublishCoordinator> coordinator_;
  PreparePublishOutput prepared_;
};

TEST_F(ChangeSetTest, UncertainFailuresKeepTheAttemptAndResendTheSameRequest) {
  // In each case the client cannot tell that the change set was finally refused, so it must not
  // give up the lease or choose a new key. The second case shows why: the service did apply the
  // revision, and only the answer was lost.
  struct Case {
    const char* name;
    Fault fault;
    std::string answer;
    std::int64_t revisions_after_fault;
  } cases[] = {
      {"503", Fault::Status(503, "unavailable"), "server_unavailable retry_recovery", 0},
      {"applied, answer lost", Fault::Of(Fault::Kind::kApplyThenDrop), "server_unavailable retry_recovery", 1},
      {"429 quota", Fault::Status(429, "quota_exceeded"), "publish_rate_limited retry_publish_after_wait", 0},
      {"503 with a known code", Fault::Status(503, "lease_unavailable"), "lease_unavailable retry_publish_later", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin("case" + std::to_string(n++));
    fake_.InjectFault("POST", Route(), c.fault);
    CommitPublishOutput failed = Commit();
    EXPECT_EQ(failed.status + " " + failed.next_action, c.answer);
    // The phase says that the change set may have been sent, which is what makes the next call
    // resend it instead of starting over.
    EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kPublishRequested);
    EXPECT_EQ(Lease(), apiclient::LeaseStatusState::kHeld);
    // 0 where the fault replaced the work, 1 where the service did it and the connection dropped.
    EXPECT_EQ(CurrentRevision(slug_), c.revisions_after_fault);

    // The same input goes straight to the kept attempt: no rescan, no new lease.
    CommitPublishOutput done = Commit();
    ASSERT_EQ(done.status, "published") << done.next_action;
    EXPECT_EQ(done.revision, 1);
    // Still 1 in the case already applied: the resent request was recognised by its key and made
    // no second revision.
    EXPECT_EQ(CurrentRevision(slug_), 1);
    auto commits = RequestsOf("commit");
    ASSERT_EQ(commits.size(), 2u);
    // Byte for byte the same, including the key, the lease and the base revision.
    EXPECT_EQ(commits[0].body, commits[1].body);
    EXPECT_EQ(RequestsOf("acquire").size(), 1u);
    EXPECT_EQ(RequestsOf("negotiate").size(), 1u);
    EXPECT_FALSE(HasControl());
    EXPECT_EQ(Lease(), apiclient::LeaseStatusState::kIdle);
  }
}

// A published revision's lease goes back even when the first release's outcome is unknown: left
// held, it would refuse this user's publish from any other folder until it lapses.
TEST_F(ChangeSetTest, AReleaseWhoseOutcomeIsUnknownIsSentAgain) {
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"refused for now", Fault::Status(503, "unavailable")},
      {"applied, answer lost", Fault::Of(Fault::Kind::kApplyThenDrop)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin("release" + std::to_string(n++));
    // The fault hits after the change set has been accepted, so the revision is already there.
    fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/release", c.fault);
    CommitPublishOutput out = Commit();
    // A failed release does not change the answer: the publish itself succeeded.
    EXPECT_EQ(out.status, "published") << out.next_action;
    // When the first release was applied and only its answer lost, the second finds the lease
    // already given back, and that must not count as an error.
    EXPECT_EQ(RequestsOf("release").size(), 2u);
    EXPECT_EQ(Lease(), apiclient::LeaseStatusState::kIdle);
  }
}

TEST_F(ChangeSetTest, DefiniteRefusalsReleaseTheLeaseAndRemoveTheJournal) {
  // The status decides along with the code: "quota_exceeded" with 413 is final and ends the
  // attempt, whereas the same code with 429 keeps it for a resend, although both give the agent
  // the same answer.
  struct Case {
    Fault fault;
    std::string answer;
  } cases[] = {
      {Fault::Status(409, "revision_conflict"), "revision_conflict choose_new_or_existing"},
      {Fault::Status(409, "blob_missing"), "invalid_workspace prepare_publish"},
      {Fault::Status(413, "quota_exceeded"), "publish_rate_limited retry_publish_after_wait"},
      // A refusal of no known code would be refused again: the agent prepares anew instead of
      // retrying the same commit for ever.
      {Fault::Status(400, "unknown_error"), "publish_rejected prepare_publish"},
      {Fault::Status(403, "forbidden"), "publish_rejected prepare_publish"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Begin("case" + std::to_string(n++));
    fake_.InjectFault("POST", Route(), c.fault);
    CommitPublishOutput out = Commit();
    EXPECT_EQ(out.status + " " + out.next_action, c.answer);
    // The service has said no, so there is nothing to recover; a lease left held would only block
    // other folders.
    EXPECT_FALSE(HasControl());
    EXPECT_EQ(Lease(), apiclient::LeaseStatusState::kIdle);
    // The prepared publish stays: the same commit runs again from the start, same key.
    ASSERT_EQ(Commit().status, "published");
    auto commits = RequestsOf("commit");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(Body(commits[0])["idempotency_key"], Body(commits[1])["idempotency_key"]);
    // The first lease was given back, so the second run has to acquire another.
    EXPECT_NE(Body(commits[0])["lease_id"], Body(commits[1])["lease_id"]);
  }
}

TEST_F(ChangeSetTest, AnAnswerThatIsNotTheRequestedRevisionIsLeftToTheRecovery) {
  // Fits the request in slug, revision number, manifest hash and byte total. Only the file count
  // is wrong: the folder has one file of one byte, and the answer says 7.
  json wrong = {{"artifact_slug", slug_},
                {"revision_id", "5b1f6a52-8d3e-4c1b-9e5f-2a7d4c8b6e10"},
                {"revision_number", 1},
                {"manifest_hash", prepared_.manifest_hash},
                {"event_seq", 1},
                {"file_count", 7},
                {"total_bytes", 1}};
  fake_.InjectFault("POST", Route(), Fault::Raw(201, wrong.dump()));
  CommitPublishOutput out = Commit();
  // A success status is not enough: the answer is checked against the request, and a mismatch is
  // neither reported as published nor treated as a refusal.
  EXPECT_EQ(out.status + " " + out.next_action, "recovery_required recover_workspace");
  // The revision may exist: the lease and the journal wait for the recovery.
  EXPECT_EQ(Lease(), apiclient::LeaseStatusState::kHeld);
  EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kPublishRequested);
  EXPECT_EQ(RequestsOf("release").size(), 0u);

  // With an attempt pending, the prepare settles it first and answers with the outcome instead of
  // preparing a new publish.
  PreparePublishOutput recovered = coordinator_->Prepare(ctx_, Root(), "", "");
  EXPECT_EQ(recovered.status + " " + recovered.next_action, "publish_recovered open_room");
  // The recovered revision is now the folder's base.
  EXPECT_EQ(recovered.target.base_revision, 1);
  EXPECT_EQ(CurrentRevision(slug_), 1);
  EXPECT_FALSE(HasControl());
}

TEST_F(ChangeSetTest, ServiceFailuresBeforeTheChangeSetKeepTheJournalForTheRecovery) {
  // The blobs are negotiated and sent by then, but without a lease no change set can follow.
  fake_.InjectFault("POST", "/api/artifacts/" + slug_ + "/lease/acquire", Fault::Status(503, "unavailable"));
  CommitPublishOutput out = Commit();
  EXPECT_EQ(out.status + " " + out.next_action, "server_unavailable retry_recovery");
  // An earlier phase than after a sent change set: the recovery knows that no revision can exist
  // yet.
  EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kPublishPrepared);
  PreparePublishOutput recovered = coordinator_->Prepare(ctx_, Root(), "", "");
  EXPECT_EQ(recovered.status, "publish_recovered");
  // The recovery carried the attempt through to its revision instead of discarding it.
  EXPECT_EQ(CurrentRevision(slug_), 1);
}

TEST_F(PublishTest, RepeatedCommitAfterAFailedRegistrationCreatesNoSecondArtifact) {
  Write("index.html", "x");
  // Once the new artifact's slug is journaled, its registration route fails once.
  auto coordinator = NewCoordinator([this](PublishOptions& o) {
    // The slug is unknown until the service has made the artifact, so the route to fail can be
    // named only from inside the commit, by reading the journal at this checkpoint.
    o.fault = [this](std::string_view checkpoint) {
      // The log is empty of registrations only on the first pass; without this check the repeated
      // commit would arm the fault again.
      if (checkpoint == "workspace_registering" && RequestsOf("register").empty()) {
        fake_.InjectFault("POST", "/api/artifacts/" + ReadJournal().artifact_slug + "/workspaces",
                          Fault::Status(503, "unavailable"));
      }
      // The hook itself lets the commit go on; the failure comes from the service's answer.
      return base::Ok();
    };
  });
  PreparePublishOutput prepared = coordinator->Prepare(ctx_, Root(), "new", "");
  CommitPublishOutput failed = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  EXPECT_EQ(failed.status + " " + failed.next_action, "server_unavailable retry_recovery");
  EXPECT_EQ(ReadJournal().phase, localsync::JournalPhase::kWorkspaceRegistering);

  // The input still says "new", but the journal already names an artifact, so the commit resumes
  // at the registration instead of creating another.
  CommitPublishOutput done = coordinator->Commit(ctx_, {prepared.manifest_hash, "new", "t", ""});
  ASSERT_EQ(done.status, "published") << done.next_action;
  EXPECT_EQ(done.next_action, "open_room");
  EXPECT_EQ(done.revision, 1);
  EXPECT_EQ(RequestsOf("create").size(), 1u);
  auto registrations = RequestsOf("register");
  ASSERT_EQ(registrations.size(), 2u);
  // The same body, key included, lets the service treat the second request as a repeat of the
  // first.
  EXPECT_EQ(registrations[0].body, registrations[1].body);
  // This mode covers both outcomes of the first try: the workspace is created if it is missing and
  // returned if it was registered after all.
  EXPECT_EQ(Body(registrations[1])["registration_mode"], "create_or_replay");
  EXPECT_FALSE(HasControl());
}

}  // namespace
}  // namespace mcpserver::publish
