// The service half of publishing a whole manifest: each content is negotiated and sent once,
// from the first file that has it, and a digest the service names that no file has stops it.
#include "localsync/change_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "crypto/hash.h"
#include "support/status.h"
#include "support/wait.h"

namespace localsync {
namespace {

localpublish::Snapshot SnapshotOf(std::vector<std::pair<std::string, std::string>> files) {
  localpublish::Snapshot snapshot;
  std::vector<content::File> entries;
  for (auto& [path, bytes] : files) {
    content::File file{path, crypto::Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), "text/plain"};
    entries.push_back(file);
    snapshot.files.push_back({file, bytes});
  }
  snapshot.manifest = content::BuildManifest(entries).value();
  return snapshot;
}

// The upload of a snapshot the test does not look at afterwards.
base::Status UploadFrom(localpublish::Snapshot snapshot, const NegotiateBlobsFunc& negotiate,
                        const UploadBlobFunc& upload) {
  return UploadMissingBlobs(base::Context::Background(), snapshot, negotiate, upload);
}

TEST(ChangeSet, EachContentIsOfferedAndSentOnce) {
  std::string a(64, 'a'), b(64, 'b');
  std::vector<content::File> files = {{"z", b, 1, "t"}, {"y", a, 1, "t"}, {"x", b, 1, "t"}};
  EXPECT_EQ(UniqueHashes(files), (std::vector<std::string>{a, b}));
  EXPECT_EQ(UniqueHashes({}), std::vector<std::string>{});

  localpublish::Snapshot snapshot = SnapshotOf({{"a.txt", "same"}, {"b.txt", "same"}, {"c.txt", "other"}});
  std::vector<std::string> offered;
  std::vector<std::string> sent;
  std::mutex sent_mu;
  ASSERT_OK(UploadMissingBlobs(
      base::Context::Background(), snapshot,
      [&](const std::vector<std::string>& hashes) -> base::Result<std::vector<std::string>> {
        offered = hashes;
        return hashes;  // the service lacks everything
      },
      [&](const base::Context&, const apiclient::BlobUpload& blob) {
        std::lock_guard lock(sent_mu);
        sent.emplace_back(blob.content);
        EXPECT_EQ(blob.sha256, crypto::Sha256Hex(blob.content));
        EXPECT_EQ(blob.size, static_cast<std::int64_t>(blob.content.size()));
        return base::Ok();
      }));
  EXPECT_EQ(offered, UniqueHashes(snapshot.manifest.files()));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"other", "same"}));
  // Nothing is left to send from any file: none keeps its bytes.
  for (const localpublish::SnapshotFile& file : snapshot.files) EXPECT_EQ(file.content, "") << file.file.path;
}

TEST(ChangeSet, NothingToOfferAndNothingToSendAndAContentNoFileHas) {
  int negotiations = 0;
  auto none = [&](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    ++negotiations;
    return std::vector<std::string>{};
  };
  auto never = [](const base::Context&, const apiclient::BlobUpload&) -> base::Status {
    ADD_FAILURE() << "nothing is missing";
    return base::Ok();
  };
  ASSERT_OK(UploadFrom(SnapshotOf({}), none, never));
  EXPECT_EQ(negotiations, 0);
  ASSERT_OK(UploadFrom(SnapshotOf({{"a.txt", "a"}}), none, never));
  EXPECT_EQ(negotiations, 1);

  auto unknown = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{std::string(64, 'f')};
  };
  base::Status missing = UploadFrom(SnapshotOf({{"a.txt", "a"}}), unknown, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrBlobContentMissing));

  auto refused = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return base::Error::New("refused");
  };
  EXPECT_EQ(UploadFrom(SnapshotOf({{"a.txt", "a"}}), refused, never).error().message(), "refused");
}

TEST(ChangeSet, UploadsRunSeveralAtOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 10; ++i) files.emplace_back("f" + std::to_string(i), std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  ASSERT_OK(UploadFrom(
      SnapshotOf(files),
      [](const std::vector<std::string>& hashes) -> base::Result<std::vector<std::string>> { return hashes; },
      [&](const base::Context&, const apiclient::BlobUpload&) {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // The first two hold until both have started.
        if (started <= 2) support::WaitUntil(lock, cv, [&] { return started >= 2; }, "two uploads at once");
        return base::Ok();
      }));
  EXPECT_EQ(started, 10);
}

TEST(ChangeSet, TheFullManifestIsOneUpsertPerFileInManifestOrder) {
  localpublish::Snapshot snapshot = SnapshotOf({{"b.txt", "b"}, {"a.txt", "a"}});
  std::vector<apiclient::Change> changes = FullManifestChanges(snapshot.manifest);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "a.txt");
  EXPECT_EQ(changes[1].path, "b.txt");
  EXPECT_EQ(changes[0].op, apiclient::ChangeOp::kUpsert);
  EXPECT_EQ(changes[0].sha256, crypto::Sha256Hex("a"));
  EXPECT_EQ(changes[0].size, 1);
  EXPECT_EQ(changes[0].mime_type, "text/plain");
}

}  // namespace
}  // namespace localsync
