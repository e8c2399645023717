// A directory held open, and the entries beneath it reached one name at a time. Every step opens
// the next name relative to the directory already held and never follows a link, so a path checked
// once cannot be redirected by a link swapped into any of its components afterwards: a link met
// where a directory or file is expected gives kIsLink (or kNotDirectory / kNotRegular).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file.h"
#include "platform/file_info.h"
#include "platform/fs.h"

namespace platform {

class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // Opens an absolute path from its volume root down, one component at a time, each a real
  // directory reached without following a link. "." and ".." components are refused
  // (kInvalidArgument): the caller cleans the path first.
  static base::Result<Directory> OpenNoFollow(const std::string& path);
  // Opens the directory at an absolute path itself: the elements before the last are resolved as
  // for any path, the last is never followed (a link there: kIsLink; anything but a directory:
  // kNotDirectory). For a directory whose status is judged before what it holds is trusted.
  static base::Result<Directory> OpenLastNoFollow(const std::string& path);

  bool is_open() const;
  // The path this handle was opened by (for messages and for callers that hand out paths).
  const std::string& path() const { return path_; }

  // The child directory `name` (one component), not a link.
  base::Result<Directory> OpenChild(std::string_view name) const;
  // The child regular file `name`, read-only, not a link, never blocking on a pipe.
  base::Result<File> OpenRegularChild(std::string_view name) const;
  // Creates the child file `name` exclusively (kExist when anything is there) with exactly `mode`.
  base::Result<File> CreateChildExclusive(std::string_view name, Mode mode) const;
  // Creates the child directory `name` with exactly `mode`; kExist when anything is there.
  base::Status MakeChild(std::string_view name, Mode mode) const;
  // Status of the child entry itself; a link is reported as a link.
  base::Result<FileInfo> StatChild(std::string_view name) const;
  // The child names (without "." and ".."), sorted in ascending byte order.
  base::Result<std::vector<DirEntry>> Entries() const;
  // Renames the child `from` to `to` within this directory only when nothing exists at `to`:
  // kExist otherwise. Never replaces.
  base::Status RenameChildNoReplace(std::string_view from, std::string_view to) const;
  // Renames the child file `from` to `to` within this directory in one step, replacing the file
  // at `to` when there is one: a reader finds either the old file or the new one.
  base::Status RenameChildReplacing(std::string_view from, std::string_view to) const;
  // Removes the child file or link `name`.
  base::Status RemoveChild(std::string_view name) const;
  // Removes the child `name` and, when it is a real directory, everything below it, never
  // following a link; an absent child is success.
  base::Status RemoveChildTree(std::string_view name) const;

  base::Result<FileInfo> Stat() const;
  base::Status Chmod(Mode mode) const;
  // Flushes the directory's entries (creations, renames, removals) to the disk.
  base::Status Sync() const;

 private:
  Directory(NativeHandle handle, std::string path);
  std::string ChildPath(std::string_view name) const;

  NativeHandle handle_ = kInvalid;
  std::string path_;
#if defined(_WIN32)
  static constexpr NativeHandle kInvalid = nullptr;
  // The serial number of the handle's volume once asked (a handle's volume never changes). A file
  // opened by one name below the directory lies on that volume too; a directory below it may not
  // under Wine, where a unix mount inside a drive is no reparse point.
  mutable std::optional<std::uint32_t> volume_;
#else
  static constexpr NativeHandle kInvalid = -1;
#endif
};

}  // namespace platform
