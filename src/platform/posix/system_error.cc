// errno to error conversion; the sentinel table is the one place errno values get a meaning.
#include "platform/posix/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace platform::posix {
namespace {

struct ErrnoSentinel {
  int err;
  const base::Sentinel* sentinel;
};

// ELOOP is what an open with O_NOFOLLOW answers for a link.
constexpr ErrnoSentinel kErrnoSentinels[] = {
    {ENOENT, &kNotExist},        {EEXIST, &kExist},         {ENOTEMPTY, &kNotEmpty},
    {ENOTDIR, &kNotDirectory},   {ELOOP, &kIsLink},         {EACCES, &kPermission},
    {EPERM, &kPermission},       {EWOULDBLOCK, &kLocked},   {ENOSYS, &kUnsupported},
    {EOPNOTSUPP, &kUnsupported}, {EINVAL, &kInvalidArgument}, {EFBIG, &kTooLarge},
    {ENOSPC, &kStorageFull},     {EDQUOT, &kStorageFull},     {EMFILE, &kExhausted},
    {ENFILE, &kExhausted},       {ENOBUFS, &kExhausted},      {ENOMEM, &kExhausted},
};

// Null means the errno has no row; Make then builds an error with the text alone, which callers
// cannot tell apart by sentinel.
const base::Sentinel* SentinelFor(int err) {
  for (const auto& row : kErrnoSentinels) {
    if (row.err == err) return row.sentinel;
  }
  return nullptr;
}

base::Error Make(std::string message, int err) {
  // Unlike strerror, this is neither translated nor kept in a shared buffer, and it answers null
  // for an unknown number: 9999 becomes "errno 9999".
  const char* text = strerrordesc_np(err);
  if (text != nullptr) {
    message += text;
  } else {
    message += "errno " + std::to_string(err);
  }
  if (const base::Sentinel* sentinel = SentinelFor(err)) return base::Error::Tagged(*sentinel, std::move(message));
  return base::Error::New(std::move(message));
}

}  // namespace

// `err` comes by value because building the message may allocate and change errno. With "open",
// "/dev/null" and ENOENT the message is "open /dev/null: No such file or directory", tagged
// kNotExist.
base::Error ErrnoError(std::string_view operation, std::string_view path, int err) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  return Make(std::move(message), err);
}

base::Error ErrnoError(std::string_view operation, int err) {
  std::string message(operation);
  message += ": ";
  return Make(std::move(message), err);
}

// For refusals decided without a failed system call, such as CheckOptions turning down a relative
// program path: there is no errno, so the sentinel supplies both text and tag.
base::Error PathError(std::string_view operation, std::string_view path, const base::Sentinel& sentinel) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += sentinel.text;
  return base::Error::Tagged(sentinel, std::move(message));
}

}  // namespace platform::posix
