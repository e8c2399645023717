// The delivered-toast records: one line "<bus id> <service> <id> <group> <tag>" each, read and
// rewritten in place under a lock on the file itself. Losing the file loses only the chance to
// close what it listed.
#include "platform/posix/toast_history.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/posix/system_error.h"

namespace platform::posix {
namespace {

// Keeps the ids of delivered notifications in a small text file per application, and either adds
// one or takes out those of a group. Both public functions call Open, which locks and parses the
// file, change the records in memory and pass them to Rewrite, which writes the whole list back
// and closes the lock. OpenRecords carries the lock from the read to the write, so a change made
// by another process in between cannot be overwritten.
constexpr std::string_view kFileName = "delivered-toasts";
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// Spaces separate fields and line feeds separate records, so a field holding either would not read
// back. The cast keeps UTF-8 bytes above 0x7F from counting as negative, and being refused, where
// char is signed.
bool PlainField(std::string_view field) {
  return !field.empty() && std::none_of(field.begin(), field.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ';
  });
}

std::optional<DeliveredToast> ParseLine(std::string_view line) {
  std::vector<std::string_view> fields;
  // Splits at each single space, so two in a row give an empty field, which PlainField then
  // refuses.
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  if (fields.size() != 5 || !std::all_of(fields.begin(), fields.end(), PlainField)) return std::nullopt;
  DeliveredToast toast{std::string(fields[0]), std::string(fields[1]), 0, std::string(fields[3]),
                       std::string(fields[4])};
  auto [end, err] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), toast.id);
  // The whole field must be the number: "7x" stops early and is refused, as are 0 and a value too
  // large for 32 bits.
  if (err != std::errc() || end != fields[2].data() + fields[2].size() || toast.id == 0) return std::nullopt;
  return toast;
}

// The field order must match the indexes ParseLine reads.
std::string Line(const DeliveredToast& toast) {
  return toast.bus_id + " " + toast.service + " " + std::to_string(toast.id) + " " + toast.group + " " + toast.tag +
         "\n";
}

// The locked file and the records it held.
struct OpenRecords {
  FileLock lock;
  std::vector<DeliveredToast> records;
};

base::Result<std::string> DirectoryOf(const std::string& app_id) {
  // The id becomes a single directory name, so a slash or a dot name, which would lead to another
  // directory, is refused.
  if (!PlainField(app_id) || app_id.find('/') != std::string::npos || app_id == "." || app_id == "..") {
    return PathError("toast history", app_id, kInvalidArgument);
  }
  ASSIGN_OR_RETURN(std::string base, LocalAppDataDir());
  return NativePolicy().Join({base, app_id});
}

// The file's records under its lock; the file (and its directory) is made when absent.
base::Result<OpenRecords> Open(const std::string& directory) {
  RETURN_IF_ERROR(EnsureDirectory(directory, 0700));
  const base::Context ctx = base::Context::Background().WithTimeout(kLockWait);
  OpenRecords open;
  ASSIGN_OR_RETURN(open.lock, Lock(ctx, NativePolicy().Join({directory, kFileName}), kLockPoll));
  RETURN_IF_ERROR(open.lock.file().Seek(0));
  auto text = open.lock.file().ReadAll(kMaxFileBytes);
  // A file grown past any size this code writes holds nothing worth keeping.
  if (!text.ok() && !text.error().Is(kTooLarge)) return text.error();
  // An oversized file counts as empty here, and the next Rewrite replaces its contents.
  std::string_view rest = text.ok() ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a crash
    if (auto toast = ParseLine(rest.substr(0, end))) open.records.push_back(std::move(*toast));
    rest.remove_prefix(end + 1);
  }
  return open;
}

base::Status Rewrite(OpenRecords& open) {
  std::string text;
  for (const DeliveredToast& toast : open.records) text += Line(toast);
  File& file = open.lock.file();
  // Reading has moved the file position; without going back to 0, the write after the truncation
  // would start past the new end and leave a gap.
  RETURN_IF_ERROR(file.Seek(0));
  RETURN_IF_ERROR(file.Truncate(0));
  RETURN_IF_ERROR(file.WriteAll(text));
  // Closed only after the write, so the next holder of the lock reads the full list; a failure to
  // close is the caller's result.
  return open.lock.Close();
}

}  // namespace

base::Status RecordDeliveredToast(const std::string& app_id, const DeliveredToast& toast) {
  // Checked before Open, so a bad record neither creates the file nor rewrites it.
  if (!PlainField(toast.bus_id) || !PlainField(toast.service) || !PlainField(toast.group) ||
      !PlainField(toast.tag) || toast.id == 0) {
    return PathError("record toast", app_id, kInvalidArgument);
  }
  ASSIGN_OR_RETURN(std::string directory, DirectoryOf(app_id));
  ASSIGN_OR_RETURN(OpenRecords open, Open(directory));
  std::erase_if(open.records, [&](const DeliveredToast& kept) { return kept.bus_id != toast.bus_id; });
  open.records.push_back(toast);
  if (open.records.size() > kMaxDeliveredToasts) {
    // Drops from the front, where the oldest are: with 257 records only the first goes. The size
    // check above keeps the subtraction within the vector.
    open.records.erase(open.records.begin(), open.records.end() - kMaxDeliveredToasts);
  }
  return Rewrite(open);
}

base::Result<std::vector<DeliveredToast>> TakeDeliveredToasts(const std::string& app_id, const std::string& group,
                                                              const std::string& bus_id) {
  ASSIGN_OR_RETURN(std::string directory, DirectoryOf(app_id));
  // Nothing was ever recorded: nothing is made either.
  auto present = Lstat(NativePolicy().Join({directory, kFileName}));
  // Any other failure of Lstat is not reported here; Open runs next and answers with its own
  // error, if it has one.
  if (!present.ok() && present.error().Is(kNotExist)) return std::vector<DeliveredToast>();
  ASSIGN_OR_RETURN(OpenRecords open, Open(directory));
  std::vector<DeliveredToast> taken;
  std::vector<DeliveredToast> kept;
  // Records of other groups or buses stay in the file, and both lists keep the file's order.
  for (DeliveredToast& toast : open.records) {
    (toast.bus_id == bus_id && toast.group == group ? taken : kept).push_back(std::move(toast));
  }
  open.records = std::move(kept);
  // Written before the records are answered, so a later call does not get them again; if the write
  // fails, the caller gets the error and no records.
  RETURN_IF_ERROR(Rewrite(open));
  return taken;
}

}  // namespace platform::posix
