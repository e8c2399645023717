// The check the main program makes of the notifier executable before it starts it or trusts a
// report about it: its exact name beside the main executable, no link anywhere in its path (the
// other elements compared as the file system compares names, letter case folded on Windows), a
// file nobody but the user and the system can change, in a folder nobody else may write into (where
// Windows looks first for the libraries a program loads), a bounded size, an x86-64 executable
// image, optionally a valid publisher signature, and its SHA-256 digest (which the caller
// compares with the digest fixed at build time). For a start the file is read once, into a sealed
// copy, and the digest is of that copy: the notifier is started from it, so what runs is exactly
// what was checked, whatever happens to the file afterwards. A query about the notifier (whether
// it is on, its state) starts nothing and hashes the file as it is, without the copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "nativenotifier/profile.h"
#include "platform/file.h"

namespace nativenotifier {

inline constexpr std::uint64_t kMaxHelperBytes = 64ull * 1024 * 1024;

// What the check is for: starting the notifier, or only asking about it.
enum class HelperUse { kStart, kQuery };

struct VerifiedHelper {
  std::string path;    // the path as the file system stores it
  std::string sha256;  // of the bytes read, 64 lower-case hexadecimal digits
  // For a start, the sealed copy of the file that was hashed, to start the notifier from; closed
  // after a query.
  platform::File file;
};

// A notifier refused for the folder it is in, which others may write into: with kErrUnavailable.
inline constexpr base::Sentinel kErrHelperFolderOpen{"native_notifier_folder_open",
                                                     "native notifier folder writable by others"};

// Every failure is kErrUnavailable; one for the notifier's folder is kErrHelperFolderOpen too.
base::Result<VerifiedHelper> ValidatePackagedWindowsHelper(const Profile& profile, const std::string& path,
                                                           bool require_signature,
                                                           HelperUse use = HelperUse::kStart);

// The whole of a small regular file, read without following links from the very file a first
// look saw, of 1 to `max_bytes` bytes. Every failure is kErrUnavailable.
base::Result<std::string> ReadBoundedRegularWindowsFile(const std::string& path, std::uint64_t max_bytes);

}  // namespace nativenotifier
