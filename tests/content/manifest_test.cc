#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "content/content.h"

namespace content {
namespace {

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kDigestOfX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

File MakeFile(std::string path, std::int64_t size = 1, std::string mime_type = "text/plain") {
  return File{std::move(path), std::string(kDigestOfX), size, std::move(mime_type)};
}

// The golden hashes below were computed outside the program, with sha256sum over the JSON text.
TEST(BuildManifest, EmptyListGolden) {
  auto manifest = BuildManifest({});
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->json(), "[]");
  EXPECT_EQ(manifest->hash(), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(manifest->file_count(), 0);
  EXPECT_EQ(manifest->total_bytes(), 0);
  Manifest empty;
  EXPECT_EQ(empty.hash(), manifest->hash());
  EXPECT_EQ(empty, *manifest);
}

TEST(BuildManifest, SingleFileGolden) {
  std::vector<File> files = {File{"index.html", std::string(kEmptyDigest), 0, "text/html"}};
  auto manifest = BuildManifest(files);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->json(), R"([{"path":"index.html","sha256":")" + std::string(kEmptyDigest) +
                                  R"(","size":0,"mime_type":"text/html"}])");
  EXPECT_EQ(manifest->hash(), "1c63269884dabbbf26282f494abb4a29bb68ef4f45260e8b7ec20ba23aac60cf");
}

// Byte order (capitals first), NFC of a decomposed name, a quoted MIME parameter, in any input
// order.
TEST(BuildManifest, SortedNormalisedEscapedGolden) {
  std::vector<File> files = {
      MakeFile("docs/e\u0301te\u0301.md", 1, "text/markdown"),
      File{"a.txt", std::string(kEmptyDigest), 0, "text/plain"},
      MakeFile("B.txt", 1, R"(text/plain; name="q")"),
  };
  const std::string want_json =
      R"([{"path":"B.txt","sha256":")" + std::string(kDigestOfX) +
      R"(","size":1,"mime_type":"text/plain; name=\"q\""},{"path":"a.txt","sha256":")" + std::string(kEmptyDigest) +
      R"(","size":0,"mime_type":"text/plain"},{"path":"docs/)" "\u00e9t\u00e9" R"(.md","sha256":")" +
      std::string(kDigestOfX) + R"(","size":1,"mime_type":"text/markdown"}])";
  const std::vector<File> original = files;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  do {
    auto manifest = BuildManifest(files);
    ASSERT_TRUE(manifest.ok());
    EXPECT_EQ(manifest->json(), want_json);
    EXPECT_EQ(manifest->hash(), "dfdc547ee2a5f3f9dcb4091c476fec9cf4d578bccb4a5f2f333fbef8186b7c6d");
    EXPECT_EQ(manifest->file_count(), 3);
    EXPECT_EQ(manifest->total_bytes(), 2);
    EXPECT_EQ(manifest->files()[2].path, "docs/\u00e9t\u00e9.md");
  } while (std::next_permutation(files.begin(), files.end(),
                                 [](const File& a, const File& b) { return a.path < b.path; }));

  auto again = BuildManifest(original);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(original[0].path, "docs/e\u0301te\u0301.md");  // the caller's list is left as given
}

TEST(BuildManifest, OrdersPathsByTheirBytes) {
  std::vector<File> files = {MakeFile("z.txt"), MakeFile("a0"), MakeFile("\u00e9.txt"), MakeFile("a/b"),
                             MakeFile("Y.txt")};
  auto manifest = BuildManifest(files);
  ASSERT_TRUE(manifest.ok());
  std::vector<std::string> paths;
  for (const File& f : manifest->files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Y.txt", "a/b", "a0", "z.txt", "\u00e9.txt"}));
}

TEST(BuildManifest, EscapesAQuoteInAPath) {
  auto manifest = BuildManifest(std::vector<File>{MakeFile(R"(say "hi".txt)")});
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->json().starts_with(R"([{"path":"say \"hi\".txt",)")) << manifest->json();
}

struct CollisionCase {
  std::string_view name;
  std::string_view first, second;
};

constexpr CollisionCase kCollisions[] = {
    {"case", "Readme.md", "README.md"},
    {"full case folding", "Stra\u00dfe.txt", "STRASSE.txt"},
    {"byte-identical", "a.txt", "a.txt"},
    {"composed and decomposed", "\u00e9.txt", "e\u0301.txt"},
    {"folding in a directory", "Docs/a.txt", "docs/A.TXT"},
};

TEST(BuildManifest, RefusesPathsEqualAfterFolding) {
  for (const auto& c : kCollisions) {
    SCOPED_TRACE(c.name);
    auto manifest = BuildManifest(std::vector<File>{MakeFile(std::string(c.first)), MakeFile(std::string(c.second))});
    ASSERT_FALSE(manifest.ok());
    EXPECT_TRUE(manifest.error().Is(domain::kErrInvalidPath));
  }
}

struct MetadataCase {
  std::string_view name;
  File file;
  const base::Sentinel* want;
};

const MetadataCase kMetadataCases[] = {
    {"upper-case digest", File{"a", "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881", 1, "t/p"},
     &domain::kErrInvalidMetadata},
    {"63 digits", File{"a", std::string(kDigestOfX.substr(1)), 1, "t/p"}, &domain::kErrInvalidMetadata},
    {"65 digits", File{"a", std::string(kDigestOfX) + "0", 1, "t/p"}, &domain::kErrInvalidMetadata},
    {"negative size", MakeFile("a", -1), &domain::kErrInvalidMetadata},
    {"empty MIME type", MakeFile("a", 1, ""), &domain::kErrInvalidMetadata},
    {"MIME type of 256 bytes", MakeFile("a", 1, std::string(256, 'm')), &domain::kErrInvalidMetadata},
    {"MIME type with a tab", MakeFile("a", 1, "text/plain;\tq=1"), &domain::kErrInvalidMetadata},
    {"MIME type with a C1 control", MakeFile("a", 1, "text/\u0085plain"), &domain::kErrInvalidMetadata},
    {"MIME type not UTF-8", MakeFile("a", 1, "text/\xff"), &domain::kErrInvalidMetadata},
    {"file over 20 MiB", MakeFile("a", kMaxBlobBytes + 1), &domain::kErrQuotaExceeded},
    {"bad path wins over bad metadata", File{"a/", "x", -1, ""}, &domain::kErrInvalidPath},
    {"negative size before the MIME type", File{"a", std::string(kDigestOfX), -1, ""}, &domain::kErrInvalidMetadata},
    {"oversize before the MIME type", File{"a", std::string(kDigestOfX), kMaxBlobBytes + 1, ""},
     &domain::kErrQuotaExceeded},
};

TEST(BuildManifest, JudgesEachFilesMetadata) {
  for (const auto& c : kMetadataCases) {
    SCOPED_TRACE(c.name);
    auto manifest = BuildManifest(std::vector<File>{c.file});
    ASSERT_FALSE(manifest.ok());
    EXPECT_TRUE(manifest.error().Is(*c.want)) << manifest.error().message();
  }
  auto largest = BuildManifest(std::vector<File>{MakeFile("a", kMaxBlobBytes, std::string(255, 'm'))});
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->total_bytes(), 20'971'520);
}

TEST(BuildManifest, FirstBadFileDecides) {
  auto manifest = BuildManifest(std::vector<File>{MakeFile("a", -1), MakeFile("b/")});
  EXPECT_TRUE(manifest.error().Is(domain::kErrInvalidMetadata));
  manifest = BuildManifest(std::vector<File>{MakeFile("b/"), MakeFile("a", -1)});
  EXPECT_TRUE(manifest.error().Is(domain::kErrInvalidPath));
  // A byte-identical duplicate is found only after every file passed its own rules.
  manifest = BuildManifest(std::vector<File>{MakeFile("a"), MakeFile("a"), MakeFile("c", -1)});
  EXPECT_TRUE(manifest.error().Is(domain::kErrInvalidMetadata));
}

std::vector<File> NumberedFiles(int count, std::int64_t size) {
  std::vector<File> files;
  for (int i = 0; i < count; ++i) files.push_back(MakeFile("f" + std::to_string(i), size));
  return files;
}

TEST(BuildManifest, FileCountLimit) {
  auto thousand = BuildManifest(NumberedFiles(1000, 1));
  ASSERT_TRUE(thousand.ok());
  EXPECT_EQ(thousand->file_count(), 1000);

  // The count is refused before any path is looked at.
  std::vector<File> too_many(1001, MakeFile("", -1, ""));
  EXPECT_TRUE(BuildManifest(too_many).error().Is(domain::kErrQuotaExceeded));
}

TEST(BuildManifest, TotalSizeLimit) {
  auto exactly = BuildManifest(NumberedFiles(5, kMaxBlobBytes));
  ASSERT_TRUE(exactly.ok());
  EXPECT_EQ(exactly->total_bytes(), 104'857'600);

  std::vector<File> over = NumberedFiles(5, kMaxBlobBytes);
  over.push_back(MakeFile("last", 1));
  EXPECT_TRUE(BuildManifest(over).error().Is(domain::kErrQuotaExceeded));
  // The total is judged file by file: the file that crosses the limit decides, before later ones.
  over.push_back(MakeFile("bad/", 1));
  EXPECT_TRUE(BuildManifest(over).error().Is(domain::kErrQuotaExceeded));
}

TEST(DeletionHash, SortedCanonicalList) {
  auto none = DeletionHash({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->json, "[]");
  EXPECT_EQ(none->hash, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  auto two = DeletionHash(std::vector<std::string>{"b", "a"});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->json, R"(["a","b"])");
  EXPECT_EQ(two->hash, "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13");

  auto normalised = DeletionHash(std::vector<std::string>{"z", "e\u0301", "a b"});
  ASSERT_TRUE(normalised.ok());
  EXPECT_EQ(normalised->json, "[\"a b\",\"z\",\"\u00e9\"]");
  EXPECT_EQ(normalised->hash, "2fd14be9906933f800d56c63b5fa352c7a3467da2f7bcf4dea9b9e68f2fee140");

  auto case_only = DeletionHash(std::vector<std::string>{"a", "A"});
  ASSERT_TRUE(case_only.ok());
  EXPECT_EQ(case_only->json, R"(["A","a"])");
}

TEST(DeletionHash, RefusesBadAndRepeatedPaths) {
  for (const auto& paths : std::vector<std::vector<std::string>>{
           {"a", "a"}, {"\u00e9", "e\u0301"}, {"a", "../b"}, {""}, {"nul"}}) {
    SCOPED_TRACE(paths.back());
    EXPECT_TRUE(DeletionHash(paths).error().Is(domain::kErrInvalidPath));
  }
}

}  // namespace
}  // namespace content
