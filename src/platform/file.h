// Open files: an owning handle and the ways the program opens one. Every open refuses to follow
// a symbolic link in the last path element, so a caller that compares the handle's status with
// its earlier no-follow query of the path learns whether the entry was swapped in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace platform {

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// An open file, closed when destroyed (a close failure there is lost; call Close to see it).
// Not synchronised: one owner at a time.
class File {
 public:
  File() = default;
  File(NativeHandle handle, std::string path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  const std::string& path() const { return path_; }
  NativeHandle native_handle() const { return handle_; }

  // Reads up to buffer.size() bytes at the current position; 0 means the end of the file.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Reads from the current position to the end. Reads at most `cap` + 1 bytes and refuses a file
  // longer than `cap` with kTooLarge.
  base::Result<std::string> ReadAll(std::uint64_t cap);
  // Writes every byte or fails.
  base::Status WriteAll(std::string_view data);
  base::Status Seek(std::uint64_t offset);
  base::Status Truncate(std::uint64_t size);
  // Flushes the file's data and metadata to the disk.
  base::Status Sync();
  base::Result<FileInfo> Stat() const;
  // Sets the permission bits exactly, whatever the umask.
  base::Status Chmod(Mode mode);
  // Closes the handle. Later calls succeed and do nothing.
  base::Status Close();

 private:
  NativeHandle handle_ = kInvalid;
  std::string path_;
#if defined(_WIN32)
  static constexpr NativeHandle kInvalid = nullptr;
  // The serial number of the handle's volume once known (a handle's volume never changes): from
  // the directory a file was opened below, or from the first Stat. Asking the system for it is the
  // dear part of a status query.
  mutable std::optional<std::uint32_t> volume_;
  friend class Directory;
#else
  static constexpr NativeHandle kInvalid = -1;
#endif
};

// Opens an existing regular file read-only without following a link. A link gives kIsLink, a
// directory, device or pipe gives kNotRegular (a pipe is never waited on).
base::Result<File> OpenRegularNoFollow(const std::string& path);
// The same, open for reading and writing.
base::Result<File> OpenRegularNoFollowForWrite(const std::string& path);
// Opens a regular file for reading and writing, creating it with `mode` when absent, without
// following a link. Used for lock files and files rewritten in place.
base::Result<File> OpenOrCreateNoFollow(const std::string& path, Mode mode);
// Creates a new file for reading and writing; an existing entry of that name (a link included)
// gives kExist. The permission bits are set to exactly `mode`.
base::Result<File> CreateExclusive(const std::string& path, Mode mode);

struct TempFile {
  File file;
  std::string path;
};
// Creates a new file in `directory` named by `pattern` with its last `*` replaced by a random
// decimal number (appended when the pattern has none), exclusively, with exactly `mode`.
base::Result<TempFile> CreateTemp(const std::string& directory, std::string_view pattern, Mode mode = 0600);

// What `source` holds from its position to its end, of at most `cap` bytes (kTooLarge), in a form
// nothing can change while it is open, open for reading from that position: here a sealed memory
// copy, whatever happens to the file afterwards; on Windows the file itself opened again without
// write or delete sharing (kChanged while anyone holds it for writing), so that its path names
// these very bytes until this is closed. A program started from it (SpawnOptions::program_file)
// runs exactly the bytes a caller read from it; such a program's ExecutablePath is the path it
// was started by.
base::Result<File> SealedCopy(File& source, std::uint64_t cap);

// Reads a whole regular file opened without following links, refusing more than `cap` bytes.
base::Result<std::string> ReadFileNoFollow(const std::string& path, std::uint64_t cap);

// Reads a small file that must not change under the reader: the path, looked at without
// following links, must be a regular file of at most `cap` bytes; it is opened without following
// links and read whole; the open file must still be regular, of the size read, and the same file
// the first look saw. kNotExist, kNotRegular, kTooLarge or kChanged otherwise.
base::Result<std::string> ReadStableFile(const std::string& path, std::uint64_t cap);

}  // namespace platform
