// The Windows side of Directory: not written yet. It is to open each component relative to the
// handle held (NtCreateFile with a root directory) without following reparse points; until then
// every operation answers kUnsupported.
#include "platform/directory.h"

#include <windows.h>

#include <utility>

#include "platform/windows/system_error.h"

namespace platform {

using windows::NotYetSupported;

Directory::Directory(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kInvalid) ::CloseHandle(handle_);
}

bool Directory::is_open() const { return handle_ != kInvalid; }

std::string Directory::ChildPath(std::string_view name) const { return path_ + "\\" + std::string(name); }

base::Result<Directory> Directory::OpenNoFollow(const std::string& path) {
  return NotYetSupported("open directory " + path);
}

base::Result<Directory> Directory::OpenChild(std::string_view name) const {
  return NotYetSupported("open directory " + ChildPath(name));
}

base::Result<File> Directory::OpenRegularChild(std::string_view name) const {
  return NotYetSupported("open " + ChildPath(name));
}

base::Result<File> Directory::CreateChildExclusive(std::string_view name, Mode) const {
  return NotYetSupported("create " + ChildPath(name));
}

base::Status Directory::MakeChild(std::string_view name, Mode) const {
  return NotYetSupported("mkdir " + ChildPath(name));
}

base::Result<FileInfo> Directory::StatChild(std::string_view name) const {
  return NotYetSupported("lstat " + ChildPath(name));
}

base::Result<std::vector<DirEntry>> Directory::Entries() const {
  return NotYetSupported("read directory " + path_);
}

base::Status Directory::RenameChildNoReplace(std::string_view from, std::string_view to) const {
  return NotYetSupported("rename " + ChildPath(from) + " " + ChildPath(to));
}

base::Status Directory::RemoveChild(std::string_view name) const {
  return NotYetSupported("remove " + ChildPath(name));
}

base::Status Directory::RemoveChildTree(std::string_view name) const {
  return NotYetSupported("remove " + ChildPath(name));
}

base::Result<FileInfo> Directory::Stat() const { return NotYetSupported("stat " + path_); }

base::Status Directory::Chmod(Mode) const { return NotYetSupported("chmod " + path_); }

base::Status Directory::Sync() const { return NotYetSupported("sync " + path_); }

}  // namespace platform
