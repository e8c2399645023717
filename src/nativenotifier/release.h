// Notifier releases: the two text forms (the general form of the DudoRazed notifier and the
// Codex form), their version numbers, their order, and whether a present notifier may take the
// place of one a person accepted earlier.
//
//   general  "0.4.20-3f2a9c1d7e55"            family "dudorazed", numbers 0.4.20
//   Codex    "codex:1.2.3:<40 hex digits>"   family "codex",     numbers 1.2.3
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nativenotifier {

// Whether the value is a release in either form; used where no profile is at hand.
bool ValidRelease(std::string_view value);

struct ParsedRelease {
  std::string family;  // the host the release belongs to: "dudorazed" or "codex"
  std::array<std::uint64_t, 3> numbers{};
};

// The family and the three version numbers; nothing when the value is in neither form or its
// numbers are not three plain decimal numbers without leading zeros that fit 64 bits.
std::optional<ParsedRelease> ParseNotifierRelease(std::string_view value);

// A non-empty run of ASCII digits whose value fits an unsigned 64-bit number.
std::optional<std::uint64_t> NumericReleasePart(std::string_view value);

struct ReleaseOrder {
  int order = 0;  // -1: current is older, 0: same numbers, 1: current is newer
  bool comparable = false;
};

// Orders `current` against `previous`: equal valid texts are equal; otherwise both must parse
// into one family, and only the numbers count (text after "-" or "+" never does).
ReleaseOrder CompareNotifierRelease(std::string_view current, std::string_view previous);

// Whether the present notifier (release and digest) may not take the place of the recorded
// one: the same release with another digest, or a release that is not strictly newer in the
// same family.
bool RejectNotifierReplacement(std::string_view current_release, std::string_view current_sha256,
                               std::string_view previous_release, std::string_view previous_sha256);

}  // namespace nativenotifier
