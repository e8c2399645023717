#include "uuid/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace uuid {
namespace {

class SequenceSource final : public crypto::RandomSource {
 public:
  explicit SequenceSource(std::uint8_t start, std::uint8_t step) : next_(start), step_(step) {}
  base::Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = next_;
      next_ = static_cast<std::uint8_t>(next_ + step_);
    }
    return base::Ok();
  }

 private:
  std::uint8_t next_;
  std::uint8_t step_;
};

class FailingSource final : public crypto::RandomSource {
 public:
  base::Status Fill(std::span<std::uint8_t>) override { return crypto::kRandomUnavailable; }
};

TEST(UUID, V5MatchesPublishedVectors) {
  struct Case {
    UUID name_space;
    std::string_view name;
    std::string_view expected;
  };
  const Case cases[] = {
      {kNamespaceDNS, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},  // RFC 9562 A.4
      {kNamespaceDNS, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kNamespaceURL, "https://example.com/a?b", "84f25f76-dfa3-540f-a951-d008abb5e593"},
      {kNamespaceOID, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
  };
  for (const Case& c : cases) {
    UUID id = NewV5(c.name_space, c.name);
    EXPECT_EQ(id.String(), c.expected) << c.name;
    EXPECT_EQ(id.Version(), 5);
    EXPECT_TRUE(id.IsRFC4122Variant());
  }
  EXPECT_EQ(kNamespaceDNS.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceX500.String(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, V4SetsVersionAndVariantOverTheRandomBytes) {
  SequenceSource counting(0, 1);
  EXPECT_EQ(NewV4(counting).value().String(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  SequenceSource ones(0xff, 0);
  EXPECT_EQ(NewV4(ones).value().String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  FailingSource failing;
  auto failed = NewV4(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(crypto::kRandomUnavailable));

  std::unordered_set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id = NewV4().value();
    EXPECT_EQ(id.Version(), 4);
    EXPECT_TRUE(id.IsRFC4122Variant());
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(UUID, ParseAcceptsTheStandardFormsAndCanonicalOnlyOne) {
  constexpr std::string_view kCanonical = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
  struct Case {
    std::string_view text;
    bool parses;
    bool canonical;
  };
  const Case cases[] = {
      {kCanonical, true, true},
      {"2ED6657D-E927-568B-95E1-2665A8AEA6A2", true, false},
      {"2ed6657d-E927-568b-95e1-2665a8aea6a2", true, false},
      {"{2ed6657d-e927-568b-95e1-2665a8aea6a2}", true, false},
      {"urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2", true, false},
      {"URN:UUID:2ed6657d-e927-568b-95e1-2665a8aea6a2", true, false},
      {"2ed6657de927568b95e12665a8aea6a2", true, false},
      {"", false, false},
      {"2ed6657d-e927-568b-95e1-2665a8aea6a", false, false},
      {"2ed6657d-e927-568b-95e1-2665a8aea6a2a", false, false},
      {"2ed6657de-927-568b-95e1-2665a8aea6a2", false, false},
      {"2ed6657d-e927-568b-95e1+2665a8aea6a2", false, false},
      {"2ed6657g-e927-568b-95e1-2665a8aea6a2", false, false},
      {" 2ed6657d-e927-568b-95e1-2665a8aea6a2", false, false},
      {"(2ed6657d-e927-568b-95e1-2665a8aea6a2)", false, false},
      {"urn:uuid:2ed6657de927568b95e12665a8aea6a2", false, false},
      {"uri:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2", false, false},
      {"2ed6657d-e927-568b-95e1-2665a8aea6a2\n", false, false},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_EQ(parsed.ok(), c.parses) << c.text;
    if (parsed.ok()) {
      EXPECT_EQ(parsed->String(), kCanonical) << c.text;
    } else {
      EXPECT_TRUE(parsed.error().Is(kInvalidUUID)) << c.text;
    }
    auto canonical = ParseCanonical(c.text);
    ASSERT_EQ(canonical.ok(), c.canonical) << c.text;
    if (!canonical.ok()) {
      EXPECT_TRUE(canonical.error().Is(kInvalidUUID)) << c.text;
    }
  }
}

TEST(UUID, NilAndOrder) {
  UUID nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  auto parsed = ParseCanonical("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsNil());
  EXPECT_FALSE(kNamespaceDNS.IsNil());

  std::vector<UUID> ids{kNamespaceX500, NewV5(kNamespaceDNS, "b"), nil, kNamespaceDNS,
                        NewV5(kNamespaceDNS, "a")};
  std::vector<std::string> texts;
  for (const UUID& id : ids) texts.push_back(id.String());
  std::sort(ids.begin(), ids.end());
  std::sort(texts.begin(), texts.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].String(), texts[i]);
}

}  // namespace
}  // namespace uuid
