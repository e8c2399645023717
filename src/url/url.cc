// Parsing URLs into their parts and writing them back, keeping the written escapes when they still
// decode to the same value.
#include "url/url.h"

#include <algorithm>

#include "url/escape.h"

namespace url {
namespace {

using internal::Mode;

// Splits a URL text into its parts and writes them back. Parse cuts off the fragment first;
// ParseWithoutFragment then takes the scheme, query, authority and path in that order, each from
// what the step before left over. SetPath and SetFragment store the decoded value and, where the
// default encoding differs, the written text too, and KeptOrEscaped chooses between the two when
// the URL is written again. Parse wraps the errors of the inner steps in ParseError, which adds
// the input and the kInvalidURL tag.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// rest is a view into the text given to SplitScheme and must not outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before the
// first ":" means the text has no scheme at all.
base::Result<SchemeSplit> SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place rules a scheme out: "1a:b" comes back whole as rest, with
      // an empty scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      // Setting bit 0x20 lower-cases an ASCII letter, "H" 0x48 to "h" 0x68, whatever the locale.
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](char ch) { return IsLetter(ch) ? static_cast<char>(ch | 0x20) : ch; });
      return SchemeSplit{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{"", raw};
}

// ":" followed by nothing but digits, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, so "host:" is accepted with an empty port.
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

base::Result<std::string> ParseHost(std::string_view host) {
  std::string_view colon_port;
  if (host.starts_with('[')) {
    // The port is looked for after the last "]", because colons inside an IP literal separate no
    // port: "[::1]:80" leaves ":80". Other trailing text, as in "[::1]x", then fails the port
    // check.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    return base::Error::New("invalid port " + internal::Quote(colon_port) + " after host");
  }
  return internal::Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return IsLetter(c) || IsDigit(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

base::Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the user information: "a@b@host" has the user "a@b" and the host "host".
  std::size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return base::Ok();

  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Error::New("invalid userinfo");
  Userinfo user;
  // The first ":" separates the two: "a:b:c" is user "a" with password "b:c". Without one, the
  // substr below takes the whole text as the username.
  std::size_t colon = userinfo.find(':');
  ASSIGN_OR_RETURN(user.username, internal::Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  // "a:" sets an empty password while "a" sets none; Userinfo::String relies on this to write the
  // ":" back.
  if (colon != std::string_view::npos) {
    ASSIGN_OR_RETURN(user.password, internal::Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  }
  u.user = std::move(user);
  return base::Ok();
}

base::Status SetPath(std::string_view written, URL& u) {
  ASSIGN_OR_RETURN(u.path, internal::Unescape(written, Mode::kPath));
  // "/a%2fb" decodes to "/a/b", whose default encoding is "/a/b" as well, so the written form must
  // be kept. For "/a%20b" the two agree and raw_path stays empty.
  if (internal::Escape(u.path, Mode::kPath) != written) u.raw_path = std::string(written);
  return base::Ok();
}

base::Status SetFragment(std::string_view written, URL& u) {
  ASSIGN_OR_RETURN(u.fragment, internal::Unescape(written, Mode::kFragment));
  if (internal::Escape(u.fragment, Mode::kFragment) != written) u.raw_fragment = std::string(written);
  return base::Ok();
}

bool FirstSegmentHasColon(std::string_view path) {
  std::string_view segment = path.substr(0, path.find('/'));
  return segment.find(':') != std::string_view::npos;
}

base::Result<URL> ParseWithoutFragment(std::string_view raw) {
  URL u;
  // The bare "*" is stored without decoding, and EscapedPath writes it bare again; the path rules
  // of Escape would turn it into "%2A".
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  ASSIGN_OR_RETURN(SchemeSplit split, SplitScheme(raw));
  u.scheme = std::move(split.scheme);
  std::string_view rest = split.rest;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, text such as "mailto:x" is stored as opaque just as written, with no decoding.
  // The query has been cut off by now, so it is not part of it.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (FirstSegmentHasColon(rest)) return base::Error::New("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // When no "/" follows the authority, the path must end up empty; otherwise "//host" would be
    // stored as the path too.
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    RETURN_IF_ERROR(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  RETURN_IF_ERROR(SetPath(rest, u));
  return u;
}

// The test is made on unsigned bytes: where char is signed, bytes from 0x80 up are negative and
// would count as below 0x20.
bool HasControlByte(std::string_view raw) {
  return std::any_of(raw.begin(), raw.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

base::Error ParseError(std::string_view raw, const base::Error& reason) {
  return base::Error::Tagged(kInvalidURL, "parse " + internal::Quote(raw) + ": " + reason.message());
}

// A written encoding is kept while it still decodes to the decoded value, with only the bytes
// that must not stand bare escaped: escaping the decoded value afresh would turn an escaped "/"
// or "." into a real separator or dot segment.
std::string KeptOrEscaped(const std::string& written, const std::string& decoded, Mode mode) {
  if (!written.empty()) {
    // The fields are public and can be changed one without the other, so the written form counts
    // only while it decodes to the same value. After path alone is set to "/x", an old raw_path is
    // ignored.
    auto again = internal::Unescape(written, mode);
    if (again.ok() && *again == decoded) return internal::EscapeWritten(written, mode);
  }
  return internal::Escape(decoded, mode);
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = internal::Escape(username, Mode::kUserPassword);
  if (password) out += ":" + internal::Escape(*password, Mode::kUserPassword);
  return out;
}

std::string URL::Hostname() const {
  std::string_view name = host;
  // A colon inside an IP literal is no port separator: in "[::1]" the last one is followed by
  // "1]", which is not all digits, so nothing is cut off before the brackets go.
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(name.substr(colon))) {
    name = name.substr(0, colon);
  }
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  return std::string(name);
}

std::string URL::Port() const {
  std::string_view name = host;
  std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(name.substr(colon))) return {};
  return std::string(name.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (raw_path.empty() && path == "*") return "*";
  return KeptOrEscaped(raw_path, path, Mode::kPath);
}

std::string URL::EscapedFragment() const { return KeptOrEscaped(raw_fragment, fragment, Mode::kFragment); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool has_authority = !scheme.empty() || !host.empty() || user.has_value();
    bool authority_written = false;
    if (has_authority && !(omit_host && host.empty() && !user)) {
      // With only a scheme there is nothing for "//" to introduce, so "x:" is written back as
      // "x:".
      authority_written = !host.empty() || !path.empty() || user;
      if (authority_written) out += "//";
      if (user) out += user->String() + "@";
      out += internal::Escape(host, Mode::kHost);
    }
    std::string escaped_path = EscapedPath();
    // Keeps a path set without its leading "/" from running into the host: "h" and "a" give "h/a".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // A relative reference whose first segment has a ":" would read as a scheme.
    if (out.empty() && FirstSegmentHasColon(escaped_path)) out += "./";
    // Without an authority before it, a path starting "//" would read as one: its second "/"
    // is written escaped, which names the same path.
    if (!authority_written && escaped_path.starts_with("//")) escaped_path.replace(1, 1, "%2F");
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (force_fragment || !fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

base::Result<URL> Parse(std::string_view raw) {
  if (HasControlByte(raw)) return ParseError(raw, base::Error::New("invalid control character in URL"));
  std::size_t hash = raw.find('#');
  // Without a "#", hash is npos and substr takes the whole text.
  auto parsed = ParseWithoutFragment(raw.substr(0, hash));
  // This message quotes the text before the "#"; an error in the fragment quotes all of it.
  if (!parsed.ok()) return ParseError(raw.substr(0, hash), parsed.error());
  URL u = std::move(parsed).value();
  if (hash == std::string_view::npos) return u;
  std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) {
    u.force_fragment = true;
    return u;
  }
  if (auto status = SetFragment(fragment, u); !status.ok()) return ParseError(raw, status.error());
  return u;
}

}  // namespace url
