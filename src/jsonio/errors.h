// The errors of the JSON toolkit. Callers usually map any of them to their own error (for
// example "invalid strict response" or a journal error); the distinct identities exist so that
// tests and the few callers that care can tell the failures apart.
#pragma once

#include "base/error.h"

namespace jsonio {

// Reading.
inline constexpr base::Sentinel kTooLarge{"json_too_large", "json input exceeds the size limit"};
inline constexpr base::Sentinel kUnexpectedEnd{"json_unexpected_end", "unexpected end of JSON input"};
inline constexpr base::Sentinel kSyntax{"json_syntax", "invalid json"};
inline constexpr base::Sentinel kInvalidUtf8{"json_invalid_utf8", "json input is not valid utf-8"};
inline constexpr base::Sentinel kTooDeep{"json_too_deep", "json nesting exceeds the depth limit"};
inline constexpr base::Sentinel kDuplicateKey{"json_duplicate_key", "duplicate json object key"};
inline constexpr base::Sentinel kTrailingData{"json_trailing_data", "json value followed by trailing data"};

// Record decoding.
inline constexpr base::Sentinel kWrongType{"json_wrong_type", "json value has the wrong type"};
inline constexpr base::Sentinel kBadNumber{"json_bad_number", "json number does not fit the field"};
inline constexpr base::Sentinel kMissingKey{"json_missing_key", "required json key is missing or null"};
inline constexpr base::Sentinel kUndeclaredKey{"json_undeclared_key", "undeclared json object key"};
// A well-formed value the record cannot hold (a word outside its vocabulary): ReadRecord reads the
// fields after it first, so their value errors come before it.
inline constexpr base::Sentinel kBrokenRecord{"json_broken_record", "json value does not fit the record"};

// Writing.
inline constexpr base::Sentinel kUnsupportedValue{"json_unsupported_value", "value cannot be written as json"};
inline constexpr base::Sentinel kWriterMisuse{"json_writer_misuse", "json writer calls out of order"};

}  // namespace jsonio
