// The service half of publishing a whole manifest: each content is negotiated and sent once, read
// from the first file that has it, a file no longer as the scan found it is never sent whole, and
// a digest the service names that no file has stops it.
#include "localsync/change_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "localpublish/errors.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace localsync {
namespace {

// Everything a body gives, in pieces of at most `piece` bytes, and the error that ended it early.
struct Drained {
  std::string bytes;
  std::optional<base::Error> error;
};

Drained Drain(apiclient::BodySource& body, std::size_t piece = 7) {
  Drained out;
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = body.Read(std::span<char>(buffer.data(), buffer.size()));
    if (!n.ok()) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buffer.data(), *n);
  }
}

class ChangeSetTest : public support::TempDirTest {
 protected:
  // The files written into a fresh folder and scanned there, keeping no bytes.
  localpublish::Snapshot Scanned(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string root = Path("site-" + std::to_string(++folders_));
    support::MakeDir(root);
    for (const auto& [path, bytes] : files) support::WriteFile(root + "/" + path, bytes);
    auto snapshot = localpublish::Scanner().ScanDigests(root);
    EXPECT_TRUE(snapshot.ok());
    return snapshot.ok() ? std::move(snapshot).value() : localpublish::Snapshot{};
  }

  // UploadMissingBlobs of `snapshot`, reading through the real scanner.
  static base::Status Upload(const localpublish::Snapshot& snapshot, const NegotiateBlobsFunc& negotiate,
                             const UploadBlobFunc& upload, UnsentFiles unsent = UnsentFiles::kTrusted) {
    return UploadMissingBlobs(base::Context::Background(), snapshot, localpublish::Scanner(), negotiate, upload, unsent);
  }

  int folders_ = 0;
};

// Writes `bytes` over the start of an existing file, in place, as an editor that rewrites a file
// does.
void WriteInPlace(const std::string& path, std::string_view bytes) {
  ASSERT_OK_AND_ASSIGN(platform::File file, platform::OpenRegularNoFollowForWrite(path));
  ASSERT_OK(file.WriteAll(bytes));
  ASSERT_OK(file.Close());
}

base::Result<std::vector<std::string>> EverythingMissing(const std::vector<std::string>& hashes) { return hashes; }

TEST_F(ChangeSetTest, EachContentIsOfferedOnceAndSentFromItsFile) {
  std::string a(64, 'a'), b(64, 'b');
  std::vector<content::File> files = {{"z", b, 1, "t"}, {"y", a, 1, "t"}, {"x", b, 1, "t"}};
  EXPECT_EQ(UniqueHashes(files), (std::vector<std::string>{a, b}));
  EXPECT_EQ(UniqueHashes({}), std::vector<std::string>{});

  const std::string large(300'000, 'L');
  localpublish::Snapshot snapshot =
      Scanned({{"a.txt", "same"}, {"b.txt", "same"}, {"c.txt", "other"}, {"d.bin", large}});
  std::vector<std::string> offered;
  std::vector<std::string> sent;
  std::mutex sent_mu;
  ASSERT_OK(Upload(
      snapshot,
      [&](const std::vector<std::string>& hashes) -> base::Result<std::vector<std::string>> {
        offered = hashes;
        return hashes;
      },
      [&](const base::Context&, const apiclient::BlobUpload& blob) -> base::Status {
        Drained once = Drain(*blob.content, 4096);
        EXPECT_FALSE(once.error.has_value());
        // A request sent again (a kept connection found closed) gives the same bytes.
        EXPECT_OK(blob.content->Rewind());
        EXPECT_EQ(Drain(*blob.content, 65536).bytes, once.bytes);
        EXPECT_EQ(blob.sha256, crypto::Sha256Hex(once.bytes));
        EXPECT_EQ(static_cast<std::uint64_t>(blob.size), blob.content->size());
        std::lock_guard lock(sent_mu);
        sent.push_back(once.bytes);
        return base::Ok();
      }));
  EXPECT_EQ(offered, UniqueHashes(snapshot.manifest.files()));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{large, "other", "same"}));
}

// What the person did to a scanned file before its upload read it, and what the upload answers;
// in every case the body ends before its last byte, so the service cannot take it.
TEST_F(ChangeSetTest, AFileNoLongerAsScannedIsNeverSentWhole) {
  struct Case {
    const char* name;
    std::function<void(localpublish::Snapshot&)> change;
    const base::Sentinel& error;
  } cases[] = {
      {"the same size and status, other bytes",
       [](localpublish::Snapshot& s) {
         // The scan hashed other bytes than the file holds: only the digest tells.
         std::vector<content::File> entries = s.manifest.files();
         entries[0].sha256 = crypto::Sha256Hex("Page");
         s.files[0].file.sha256 = entries[0].sha256;
         s.manifest = content::BuildManifest(entries).value();
       },
       localpublish::kErrFileChanged},
      {"the same size written over", [](localpublish::Snapshot& s) { WriteInPlace(s.files[0].path, "PAGE"); },
       localpublish::kErrFileChanged},
      {"grown", [](localpublish::Snapshot& s) { WriteInPlace(s.files[0].path, "page and more"); },
       localpublish::kErrFileChanged},
      {"replaced",
       [](localpublish::Snapshot& s) {
         support::WriteFile(s.files[0].path + ".new", "page");
         ASSERT_OK(platform::Rename(s.files[0].path + ".new", s.files[0].path));
       },
       localpublish::kErrFileChanged},
      {"removed", [](localpublish::Snapshot& s) { ASSERT_OK(platform::Remove(s.files[0].path)); },
       localpublish::kErrUnsafeFile},
  };
  auto nothing_missing = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    localpublish::Snapshot snapshot = Scanned({{"index.html", "page"}});
    c.change(snapshot);
    std::string received;
    base::Status sent = Upload(snapshot, EverythingMissing,
                               [&](const base::Context&, const apiclient::BlobUpload& blob) -> base::Status {
                                 Drained drained = Drain(*blob.content, 1);
                                 received = drained.bytes;
                                 if (drained.error) return *drained.error;
                                 return base::Ok();
                               });
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().Is(c.error)) << sent.error().message();
    EXPECT_LT(received.size(), 4u);

    // Content the service has is not sent; checked, it is refused all the same.
    auto never = [](const base::Context&, const apiclient::BlobUpload&) -> base::Status {
      ADD_FAILURE() << "nothing is missing";
      return base::Ok();
    };
    base::Status checked = Upload(snapshot, nothing_missing, never, UnsentFiles::kVerified);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().Is(c.error)) << checked.error().message();
    EXPECT_OK(Upload(snapshot, nothing_missing, never, UnsentFiles::kTrusted));
  }
}

TEST_F(ChangeSetTest, NothingToOfferAndNothingToSendAndAContentNoFileHas) {
  int negotiations = 0;
  auto none = [&](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    ++negotiations;
    return std::vector<std::string>{};
  };
  auto never = [](const base::Context&, const apiclient::BlobUpload&) -> base::Status {
    ADD_FAILURE() << "nothing is missing";
    return base::Ok();
  };
  ASSERT_OK(Upload(Scanned({}), none, never));
  EXPECT_EQ(negotiations, 0);
  ASSERT_OK(Upload(Scanned({{"a.txt", "a"}}), none, never));
  EXPECT_EQ(negotiations, 1);

  auto unknown = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{std::string(64, 'f')};
  };
  base::Status missing = Upload(Scanned({{"a.txt", "a"}}), unknown, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrBlobContentMissing));

  auto refused = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return base::Error::New("refused");
  };
  EXPECT_EQ(Upload(Scanned({{"a.txt", "a"}}), refused, never).error().message(), "refused");
}

TEST_F(ChangeSetTest, UploadsRunSeveralAtOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 10; ++i) files.emplace_back("f" + std::to_string(i), std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  ASSERT_OK(Upload(Scanned(files), EverythingMissing, [&](const base::Context&, const apiclient::BlobUpload&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // The first two hold until both have started.
    if (started <= 2) support::WaitUntil(lock, cv, [&] { return started >= 2; }, "two uploads at once");
    return base::Ok();
  }));
  EXPECT_EQ(started, 10);
}

TEST_F(ChangeSetTest, TheFullManifestIsOneUpsertPerFileInManifestOrder) {
  localpublish::Snapshot snapshot = Scanned({{"b.txt", "b"}, {"a.txt", "a"}});
  std::vector<apiclient::Change> changes = FullManifestChanges(snapshot.manifest);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "a.txt");
  EXPECT_EQ(changes[1].path, "b.txt");
  EXPECT_EQ(changes[0].op, apiclient::ChangeOp::kUpsert);
  EXPECT_EQ(changes[0].sha256, crypto::Sha256Hex("a"));
  EXPECT_EQ(changes[0].size, 1);
  EXPECT_EQ(changes[0].mime_type, snapshot.manifest.files()[0].mime_type);
}

}  // namespace
}  // namespace localsync
