// The manifest of a bundle of files the service serves for download (the files of a task
// update's snapshot, or of an app version): file entries with path, size, digest and MIME type,
// the rule a bundle path must pass before it names a file on disk, and the checks of a manifest
// as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jsonio {
class ObjectReader;
}

namespace task {

inline constexpr std::size_t kMaxBundleFiles = 1000;
inline constexpr std::int64_t kMaxBundleFileBytes = 20'971'520;
inline constexpr std::int64_t kMaxBundleBytes = 104'857'600;

// A bundle naming a path no folder here can hold as a file: one ValidAppBundlePath refuses, or
// one this system's own names rule out. No second try of the same bundle can get past it.
inline constexpr base::Sentinel kErrBundleNotHoldable{"bundle_not_holdable",
                                                      "bundle names a file this system cannot hold"};

struct AppBundleFile {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string mime;
  friend bool operator==(const AppBundleFile&, const AppBundleFile&) = default;
};
inline constexpr std::array<std::string_view, 4> kAppBundleFileKeys{"path", "size", "sha256", "mime"};

struct AppBundleManifest {
  std::vector<AppBundleFile> files;  // ascending by path
  friend bool operator==(const AppBundleManifest&, const AppBundleManifest&) = default;
};

// Reads the manifest object of an answer, {"files":[{"path":…,"size":…,"sha256":…,"mime":…},…]},
// with the reader's own rule for undeclared keys; nothing is checked beyond the JSON types.
void ReadAppBundleManifest(jsonio::ObjectReader& reader, AppBundleManifest& manifest);

// A relative "/"-separated path that names the same file on every platform: not empty, valid
// UTF-8 already in NFC, no surrounding white space, no "\" or ":", no leading "/", unchanged by
// lexical cleaning, and no segment that is empty, "." or "..", ends in "." or a space, holds a
// control character, or names a Windows device (CON, PRN, AUX, NUL, COM1-9, LPT1-9 before its
// first dot, in any letter case).
bool ValidAppBundlePath(std::string_view path);

// Whether every file's path passes ValidAppBundlePath.
bool ValidAppBundlePaths(std::span<const AppBundleFile> files);

// The whole-manifest checks, in file order: each path valid and strictly after the previous one in
// byte order, no two paths equal once lower-cased, each size 0 to kMaxBundleFileBytes, each digest
// 64 lower-case hex digits, each MIME type non-empty without surrounding white space, and the
// total at most kMaxBundleBytes. The count (1 to kMaxBundleFiles) is the caller's to check.
bool ValidAppBundleFiles(std::span<const AppBundleFile> files);

// 64 lower-case hexadecimal digits.
bool ValidBundleDigest(std::string_view digest);
// 43 characters of the base64url alphabet.
bool ValidBundleToken(std::string_view token);

}  // namespace task
