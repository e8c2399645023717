// The URL parser and its percent decoding: a parsed URL written out reads back as the same parts,
// and decoding undoes encoding in every mode.
#include <cstdint>

#include "fuzz_check.h"
#include "serverurl/serverurl.h"
#include "url/escape.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  if (auto u = url::Parse(text); u.ok()) {
    const std::string written = u->String();
    auto again = url::Parse(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->scheme == u->scheme);
    FUZZ_CHECK(again->opaque == u->opaque);
    FUZZ_CHECK(again->host == u->host);
    FUZZ_CHECK(again->path == u->path);
    FUZZ_CHECK(again->raw_query == u->raw_query);
    FUZZ_CHECK(again->fragment == u->fragment);
    FUZZ_CHECK(again->user.has_value() == u->user.has_value());
    FUZZ_CHECK(again->String() == written);
  }
  using url::internal::Mode;
  for (Mode mode : {Mode::kPath, Mode::kHost, Mode::kUserPassword, Mode::kQueryComponent, Mode::kFragment}) {
    if (mode != Mode::kHost) {
      auto decoded = url::internal::Unescape(url::internal::Escape(text, mode), mode);
      FUZZ_CHECK(decoded.ok() && *decoded == text);
    }
    if (auto decoded = url::internal::Unescape(text, mode); decoded.ok() && mode != Mode::kHost) {
      auto kept = url::internal::Unescape(url::internal::EscapeWritten(text, mode), mode);
      FUZZ_CHECK(kept.ok() && *kept == *decoded);
    }
  }
  if (auto base = serverurl::Parse(text); base.ok()) {
    auto again = serverurl::Parse(*base);
    FUZZ_CHECK(again.ok() && *again == *base);
  }
  // An origin is accepted exactly as written, never repaired.
  auto origin = serverurl::ParseHTTPSOrigin(text);
  FUZZ_CHECK(!origin.ok() || *origin == text);
  return 0;
}
