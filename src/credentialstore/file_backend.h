// The backend used when no Secret Service answers: one owner-only file per record in a private
// directory. The directory is 0700 and belongs to the current user; each record is a 0600 file
// named by the hex SHA-256 of its folded target, replaced atomically, so a reader sees the old
// or the new record and never a half-written one. Writers in every process take one lock file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "credentialstore/backend.h"

namespace credentialstore {

struct FileBackendOptions {
#if defined(MORVANE_TEST_HOOKS)
  // Handed to each atomic record write: answering false for a step stops the write there as a
  // crash would. Tests only.
  std::function<bool(std::string_view step)> continue_before;
#endif
};

class FileBackend final : public Backend {
 public:
  // Creates `directory` (and its parents) when missing, sets it to 0700 and refuses one that is
  // a link or open to anyone but the current user. A directory found open to changes by anybody
  // but the user (or the system) is refused as it is, naming it and why. A record file that is not
  // the user's own, or that others may change, is no record: Read answers kErrInvalid naming it
  // and why, and Enumerate leaves it out.
  static base::Result<std::unique_ptr<FileBackend>> Open(const std::string& directory,
                                                         FileBackendOptions options = {});

  base::Result<Credential> Read(std::string_view target) override;
  base::Status Write(std::string_view target, std::string_view blob) override;
  base::Status Delete(std::string_view target) override;
  base::Result<std::vector<Credential>> Enumerate(std::string_view prefix) override;
  base::Result<Credential> CreateIfAbsent(std::string_view target, std::string_view blob) override;

  // The name of the file that holds `target`'s record.
  static std::string FileName(std::string_view target);

 private:
  FileBackend(std::string directory, FileBackendOptions options)
      : directory_(std::move(directory)), options_(std::move(options)) {}
  std::string PathOf(std::string_view target) const;
  std::string LockPath() const;
  base::Result<Credential> ReadFile(const std::string& path) const;
  base::Status WriteLocked(std::string_view target, std::string_view blob);

  std::string directory_;
  FileBackendOptions options_;
};

// The directory name FileBackend uses under the app-state directory.
inline constexpr std::string_view kCredentialDirectoryName = "credentials";

}  // namespace credentialstore
