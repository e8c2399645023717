#include "localpublish/managed_metadata.h"

#include <chrono>

#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "localpublish/errors.h"
#include "localpublish/managed_access.h"
#include "localpublish/managed_source_set.h"
#include "localpublish/native_policy.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace localpublish {
namespace {

constexpr auto kLifetime = std::chrono::hours(24);

std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(start, end - start + 1));
}

// RFC 3339 in UTC with nanoseconds, trailing zeros dropped, and nothing else.
bool ReadUTCTime(const std::string& text, timestamp::Timestamp& out) {
  auto time = timestamp::Timestamp::ParseCanonical(text);
  if (!time.ok() || !time->utc()) return false;
  out = *time;
  return true;
}

bool ValidMetadata(const SourceSetMetadata& m) {
  if (m.schema_version != kSourceSetSchema || m.entry_path.empty() || Trim(m.default_title).empty() ||
      m.manifest_hash.empty() || m.created_at.IsZero() || m.expires_at != m.created_at.Add(kLifetime)) {
    return false;
  }
  bool entry_listed = false;
  for (const content::File& f : m.files) entry_listed = entry_listed || f.path == m.entry_path;
  auto manifest = content::BuildManifest(m.files);
  return entry_listed && manifest.ok() && manifest->hash() == m.manifest_hash && manifest->files() == m.files;
}

base::Result<SourceSetMetadata> DecodeMetadata(std::string_view bytes) {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxSourceSetMetadataBytes;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  auto value = jsonio::Parse(bytes, options);
  if (!value.ok() || !value->is_object()) return kErrInvalidManagedFile;
  SourceSetMetadata m;
  std::string created, expires;
  std::optional<std::string> terminal;
  jsonio::ObjectReader r(*value, jsonio::UndeclaredKeys::kRefuse);
  r.String("schema_version", m.schema_version)
      .String("source_set_id", m.source_set_id)
      .String("host", m.host)
      .String("workspace_identity", m.workspace_identity)
      .String("entry_path", m.entry_path)
      .String("default_title", m.default_title)
      .String("manifest_hash", m.manifest_hash)
      .Objects(
          "files",
          [&](jsonio::ObjectReader& file) {
            content::File f;
            file.String("path", f.path).String("sha256", f.sha256).Int64("size", f.size).String("mime_type", f.mime_type);
            m.files.push_back(std::move(f));
          },
          jsonio::kRequired)
      .String("created_at", created)
      .String("expires_at", expires)
      .String("terminal_at", terminal);
  if (!r.Finish().ok()) return kErrInvalidManagedFile;
  if (!ReadUTCTime(created, m.created_at) || !ReadUTCTime(expires, m.expires_at)) {
    return kErrInvalidManagedFile;
  }
  if (terminal) {
    auto time = timestamp::Timestamp::Parse(*terminal);
    if (!time.ok()) return kErrInvalidManagedFile;
    m.terminal_at = *time;
  }
  if (!ValidMetadata(m)) return kErrInvalidManagedFile;
  return m;
}

base::Result<std::string> EncodeMetadata(const SourceSetMetadata& m) {
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("schema_version").String(m.schema_version)
      .Key("source_set_id").String(m.source_set_id)
      .Key("host").String(m.host)
      .Key("workspace_identity").String(m.workspace_identity)
      .Key("entry_path").String(m.entry_path)
      .Key("default_title").String(m.default_title)
      .Key("manifest_hash").String(m.manifest_hash)
      .Key("files").BeginArray();
  for (const content::File& f : m.files) {
    w.BeginObject().Key("path").String(f.path).Key("sha256").String(f.sha256).Key("size").Int(f.size);
    w.Key("mime_type").String(f.mime_type).EndObject();
  }
  w.EndArray().Key("created_at").String(m.created_at.InUTC().Format());
  w.Key("expires_at").String(m.expires_at.InUTC().Format());
  if (m.terminal_at) w.Key("terminal_at").String(m.terminal_at->InUTC().Format());
  w.EndObject();
  auto bytes = std::move(w).Finish();
  if (!bytes.ok() || bytes->size() > kMaxSourceSetMetadataBytes) return kErrInvalidManagedFile;
  return std::move(bytes).value();
}

}  // namespace

base::Result<std::string> PrivateRead(const std::string& path, std::uint64_t size) {
  if (!ValidManagedPrivateFile(path)) return kErrInvalidManagedFile;
  auto bytes = platform::ReadStableFile(path, size);
  if (!bytes.ok() || bytes->size() != size) return kErrInvalidManagedFile;
  return std::move(bytes).value();
}

base::Result<SourceSetMetadata> ReadSourceSetMetadata(const std::string& set_dir) {
  std::string path = Join(set_dir, kSourceSetMetadataName);
  auto info = platform::Lstat(path);
  if (!info.ok() || info->size > kMaxSourceSetMetadataBytes) return kErrInvalidManagedFile;
  ASSIGN_OR_RETURN(std::string bytes, PrivateRead(path, info->size));
  return DecodeMetadata(bytes);
}

base::Status WriteSourceSetMetadata(const std::string& set_dir, const SourceSetMetadata& metadata) {
  ASSIGN_OR_RETURN(std::string bytes, EncodeMetadata(metadata));
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  if (!platform::WriteFileAtomic(set_dir, std::string(kSourceSetMetadataName), bytes, options).ok()) {
    return kErrInvalidManagedFile;
  }
  return base::Ok();
}

}  // namespace localpublish
