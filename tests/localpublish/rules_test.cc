// The scanner's pure rules: protected paths, MIME types and the workspace identity.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "localpublish/mime_type.h"
#include "localpublish/protected_path.h"
#include "localpublish/workspace_identity.h"

namespace localpublish {
namespace {

TEST(ProtectedPath, SegmentsNamesAndPatterns) {
  const struct {
    const char* path;
    bool directory;
    bool protected_path;
  } cases[] = {
      {".git", true, true},           {"src/.GIT/config", false, true}, {"a/node_modules", true, true},
      {"Node_Modules/x/y.js", false, true}, {".artifact", true, true},  {"x/.dudorazed-ai", true, true},
      {".env", false, true},          {".env", true, false},            {"keys.pem", true, false},
      {"keys.pem", false, true},      {"a\\b\\id_rsa", false, true},    {"Backup.TMP", false, true},
      {".env.local", false, true},    {"service-account-x.json", false, true}, {"~$doc.docx", false, true},
      {"notes.txt~", false, true},    {".DS_Store", false, true},       {"credentials.json", false, true},
      {"a.key", false, true},         {"x.temp", false, true},          {"env", false, false},
      {"src/app.js", false, false},   {"ID_ED25519", false, true},      {"id_rsa.pub", false, false},
      {"service-account.json.bak", false, false}, {"", false, false},   {"a//.git", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsProtectedPath(c.path, c.directory), c.protected_path) << c.path << " dir=" << c.directory;
  }
}

TEST(MimeType, ByLowerCasedLastExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {{"NOTES.TXT", "text/plain; charset=utf-8"}, {"archive.tar.gz", "application/octet-stream"},
               {"Makefile", "application/octet-stream"},   {"a.b/Makefile", "application/octet-stream"},
               {"x/index.HTM", "text/html; charset=utf-8"}, {"app.mjs", "text/javascript; charset=utf-8"},
               {"a.yaml", "application/yaml"},             {"icon.ico", "image/x-icon"},
               {"README.markdown", "text/markdown"},       {"trailing.", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.path), c.type) << c.path;
}

TEST(WorkspaceIdentity, FoldsCaseOnlyWhereTheFileSystemDoes) {
  const auto& windows = platform::WindowsPolicy();
  EXPECT_EQ(WorkspaceIdentity("C:\\Work\\Site\\", windows), WorkspaceIdentity("c:/work/site", windows));
  EXPECT_EQ(WorkspaceIdentity("C:\\Work\\Site", windows), crypto::Sha256Hex("c:\\work\\site"));
  const auto& posix = platform::PosixPolicy();
  EXPECT_NE(WorkspaceIdentity("/p/Foo", posix), WorkspaceIdentity("/p/foo", posix));
  EXPECT_EQ(WorkspaceIdentity("/p//Foo/./", posix), WorkspaceIdentity("/p/Foo", posix));
  EXPECT_EQ(WorkspaceIdentity("/p/Foo", posix), crypto::Sha256Hex("/p/Foo"));
}

}  // namespace
}  // namespace localpublish
