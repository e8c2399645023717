// Stored expiry times in the program's one RFC 3339 form, with the stricter reading a stored
// record allows.
#include "credentialstore/time_text.h"

#include "credentialstore/errors.h"
#include "timestamp/timestamp.h"

namespace credentialstore {

std::string FormatTime(Time time) { return timestamp::Timestamp::FromSystem(time).Format(); }

base::Result<Time> ParseTime(std::string_view text) {
  auto parsed = timestamp::Timestamp::Parse(text, timestamp::ExtraDigits::kRefuse);
  if (!parsed.ok()) return kErrInvalid;
  auto time = parsed->ToSystem();
  if (!time.ok()) return kErrInvalid;
  return *time;
}

}  // namespace credentialstore
