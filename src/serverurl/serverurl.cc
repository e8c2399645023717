// Checking and normalising the service's URL and origins, and their safe display form.
#include "serverurl/serverurl.h"

#include <algorithm>
#include <vector>

#include "unicode/unicode.h"
#include "url/url.h"

namespace serverurl {
namespace {

bool IsWebScheme(const url::URL& u) { return u.scheme == "http" || u.scheme == "https"; }

bool HasQueryOrFragment(const url::URL& u) {
  return !u.raw_query.empty() || u.force_query || !u.fragment.empty() || u.force_fragment;
}

std::string WithoutTrailingSlashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv6 literal, or a host whose last label is a number: resolvers and browsers read those as
// IPv4 addresses in one of their forms (1.2.3.4, 1.2.3, 010.1.1.1), and no DNS top-level label is
// numeric.
bool IsIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  std::size_t dot = host.rfind('.');
  return IsDigits(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<std::string_view> SplitLabels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

bool IsLowerCase(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The origin's URL shape: https written in lower case, an authority with a host and nothing else.
bool IsBareHTTPSAuthority(std::string_view raw, const url::URL& u) {
  return raw.starts_with("https:") && u.scheme == "https" && u.opaque.empty() && !u.user && !u.host.empty() &&
         u.Port().empty() && u.path.empty() && u.raw_path.empty() && !HasQueryOrFragment(u);
}

}  // namespace

base::Result<std::string> Parse(std::string_view raw) {
  auto parsed = url::Parse(unicode::TrimSpace(raw));
  if (!parsed.ok()) return base::Error::WithCause("parse server URL: " + parsed.error().message(), parsed.error());
  const url::URL& u = *parsed;
  if (!IsWebScheme(u)) return base::Error::New("server URL must use http or https");
  if (u.host.empty() || !u.opaque.empty()) return base::Error::New("server URL must include a host");
  if (u.user) return base::Error::New("server URL must not include credentials");
  if (HasQueryOrFragment(u)) return base::Error::New("server URL must not include a query or fragment");
  return WithoutTrailingSlashes(u.String());
}

base::Result<std::string> ParseHTTPSOrigin(std::string_view raw) {
  if (raw.empty() || unicode::TrimSpace(raw) != raw) return base::Error::New("HTTPS origin must be canonical");
  auto parsed = url::Parse(raw);
  if (!parsed.ok() || !IsBareHTTPSAuthority(raw, *parsed)) return base::Error::New("invalid HTTPS origin");
  std::string hostname = parsed->Hostname();
  if (hostname.empty() || !IsLowerCase(hostname) || IsIPAddress(hostname) || hostname != parsed->host) {
    return base::Error::New("invalid HTTPS origin host");
  }
  std::vector<std::string_view> labels = SplitLabels(hostname);
  if (labels.size() < 2) return base::Error::New("HTTPS origin host must be a DNS name");
  if (!std::all_of(labels.begin(), labels.end(), ValidLabel)) return base::Error::New("invalid HTTPS origin host");
  return std::string(raw);
}

bool CarriesCredentialsSafely(std::string_view raw) {
  if (!Parse(raw).ok()) return false;
  auto parsed = url::Parse(unicode::TrimSpace(raw));
  if (parsed->scheme == "https") return true;
  const std::string host = parsed->Hostname();
  if (unicode::EqualFoldASCII(host, "localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string ForDisplay(std::string_view raw) {
  std::string_view trimmed = unicode::TrimSpace(raw);
  if (trimmed.empty()) return {};
  auto parsed = url::Parse(trimmed);
  if (!parsed.ok() || !IsWebScheme(*parsed) || parsed->host.empty() || !parsed->opaque.empty()) return "<invalid>";
  url::URL u = std::move(parsed).value();
  u.user.reset();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.force_fragment = false;
  return WithoutTrailingSlashes(u.String());
}

}  // namespace serverurl
