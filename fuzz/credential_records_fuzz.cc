// The credential store's readers: the blobs of an installation and of a pull-operation secret,
// and a record file of the file backend as the backend reads and lists it. Damage is refused
// with the store's invalid-record error and never fails a listing.
#include <cstdint>
#include <memory>
#include <string>

#include "credentialstore/errors.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/records.h"
#include "fuzz_check.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/special_files.h"

namespace {

constexpr char kTarget[] = "Morvane/hosts/codex/pull-operation/op_AAAAAAAAAAAAAAAAAAAAAA";

// One private directory for the whole run, holding the one record file each input becomes, and
// removed when the run ends.
struct Scratch {
  Scratch() {
    auto made = platform::MakeTempDirectory("credential-fuzz-");
    FUZZ_CHECK(made.ok());
    root = *made;
    directory = root + "/credentials";
    auto opened = credentialstore::FileBackend::Open(directory);
    FUZZ_CHECK(opened.ok());
    backend = std::move(*opened);
  }
  ~Scratch() { FUZZ_CHECK(platform::RemoveAll(root).ok()); }

  std::string root;
  std::string directory;
  std::unique_ptr<credentialstore::FileBackend> backend;
};

void Blobs(std::string_view text) {
  auto installation = credentialstore::DecodeInstallation(text);
  FUZZ_CHECK(installation.ok() || installation.error().Is(credentialstore::kErrInvalid));
  if (installation.ok() && credentialstore::ValidInstallation(*installation)) {
    auto again = credentialstore::DecodeInstallation(credentialstore::EncodeInstallation(*installation).value());
    FUZZ_CHECK(again.ok() && *again == *installation);
  }
  auto secret = credentialstore::DecodePullOperation(text);
  FUZZ_CHECK(secret.ok() || secret.error().Is(credentialstore::kErrInvalid));
  if (secret.ok() && credentialstore::ValidPullOperation(*secret)) {
    auto again = credentialstore::DecodePullOperation(credentialstore::EncodePullOperation(*secret).value());
    FUZZ_CHECK(again.ok() && *again == *secret);
  }
}

void RecordFile(std::string_view text) {
  static Scratch scratch;
  credentialstore::FileBackend& backend = *scratch.backend;
  auto file = platform::OpenOrCreateNoFollow(scratch.directory + "/" + credentialstore::FileBackend::FileName(kTarget), 0600);
  FUZZ_CHECK(file.ok());
  FUZZ_CHECK(file->Truncate(0).ok() && file->WriteAll(text).ok() && file->Close().ok());
  auto record = backend.Read(kTarget);
  FUZZ_CHECK(record.ok() || record.error().Is(credentialstore::kErrInvalid));
  auto listed = backend.Enumerate("Morvane/");
  FUZZ_CHECK(listed.ok() && listed->size() <= 1);
  if (record.ok()) FUZZ_CHECK(listed->size() == 1 && !(*listed)[0].damaged && (*listed)[0].blob == record->blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  Blobs(text);
  RecordFile(text);
  return 0;
}
