// What every app page promises its host, checked on the shipped text: a content-security policy
// with no network access that lets only the page's own script and style run (each by its
// digest), and no way for a text to become markup; and the page the build makes of its source.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "encoding/base64.h"
#include "mcpserver/test_files.h"

namespace mcpserver::testing {

// The text between <tag> and </tag>.
inline std::string_view ElementText(std::string_view page, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::size_t begin = page.find(open);
  std::size_t end = page.find(close);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  return page.substr(begin + open.size(), end - begin - open.size());
}

inline std::string CspSource(std::string_view body) {
  return "'sha256-" + encoding::Base64Encode(crypto::Sha256(body), encoding::Base64Variant::kStandard) + "'";
}

inline void ExpectPageGuards(std::string_view page) {
  std::string policy = "default-src 'none'; script-src " + CspSource(ElementText(page, "script")) + "; style-src " +
                       CspSource(ElementText(page, "style")) + "; base-uri 'none'; form-action 'none'";
  EXPECT_NE(page.find("content=\"" + policy + "\""), std::string_view::npos) << "expected policy: " << policy;
  for (std::string_view sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_EQ(page.find(sink), std::string_view::npos) << sink;
  }
}

// The page the build should make of the source page at `relative` (from the source tree's
// root): the host bridge in place of its "@HOST_BRIDGE@" line, and the digests of the resulting
// script and style in its policy.
inline std::string BuiltPage(const std::string& relative) {
  std::string page = ReadFile(SourcePath(relative));
  const std::string marker = "\n@HOST_BRIDGE@\n";
  std::size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  page.replace(at, marker.size(), "\n" + ReadFile(SourcePath("src/mcpserver/host_bridge.js")));
  auto fill = [&page](const std::string& placeholder, std::string_view body) {
    // The placeholder sits inside 'sha256-…', whose prefix and quotes CspSource writes itself.
    std::size_t where = page.find("'sha256-" + placeholder + "'");
    if (where != std::string::npos) page.replace(where, placeholder.size() + 9, CspSource(body));
  };
  fill("@SCRIPT_SHA256@", std::string(ElementText(page, "script")));
  fill("@STYLE_SHA256@", std::string(ElementText(page, "style")));
  return page;
}

}  // namespace mcpserver::testing
