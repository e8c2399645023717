// Points in time as the records store them: RFC 3339 text with fractional seconds only as far
// as needed, written and read by the timestamp component.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace credentialstore {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-08-13T05:34:24.5Z": UTC, the fraction without trailing zeros and absent when zero.
std::string FormatTime(Time time);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with 1 to 9 fraction digits (a record
// written here never has more); any other text, and a time outside what Time holds (about the
// years 1678 to 2261), is kErrInvalid.
base::Result<Time> ParseTime(std::string_view text);

}  // namespace credentialstore
