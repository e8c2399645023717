// A generic URL parser and serializer (RFC 3986 syntax). It recognises the scheme without
// regard to case and lower-cases it, and separates user information, host (with its port),
// path, query and fragment; a scheme followed by anything but "/" makes an opaque URL, which
// has no host. Parsing then serializing keeps the original encoding of the path and fragment
// whenever that encoding is valid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace url {

// Tags every parse failure; the message says what was wrong and where.
inline constexpr base::Sentinel kInvalidURL{"invalid_url", "invalid URL"};

struct Userinfo {
  std::string username;                 // decoded
  std::optional<std::string> password;  // decoded; absent when there was no ":"

  // The escaped form as it appears before "@".
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  std::optional<Userinfo> user;
  std::string host;        // host or host:port, decoded; brackets of an IP literal kept
  std::string path;        // decoded
  std::string raw_path;    // the path as written, kept only when it differs from the default encoding
  bool omit_host = false;  // "scheme:/path": no authority at all
  bool force_query = false;     // a "?" with nothing after it
  std::string raw_query;        // as written, without the "?"
  std::string fragment;         // decoded
  std::string raw_fragment;     // as written, kept only when it differs from the default encoding
  bool force_fragment = false;  // a "#" with nothing after it

  // The host without its port and without the brackets of an IP literal.
  std::string Hostname() const;
  // The port digits after the host, or empty.
  std::string Port() const;
  // The path in its written form when that is a valid encoding of `path`, else freshly escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL as text.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Control characters anywhere, a malformed
// percent escape, an invalid character in the host, a non-numeric port, or a relative reference
// whose first segment has a ":" are errors tagged kInvalidURL, with the message
// `parse "<input>": <reason>`.
base::Result<URL> Parse(std::string_view raw);

}  // namespace url
