// Shared backend checks.
#include "credentialstore/backend_conformance.h"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentialstore/errors.h"
#include "support/status.h"

namespace credentialstore::testing {
namespace {

std::vector<std::string> Targets(const std::vector<Credential>& records) {
  std::vector<std::string> targets;
  for (const auto& r : records) targets.push_back(r.target);
  std::sort(targets.begin(), targets.end());
  return targets;
}

}  // namespace

void CheckBackendConformance(Backend& backend, std::size_t max_blob_bytes) {
  SCOPED_TRACE("backend conformance");
  auto missing = backend.Read("Morvane/device-id");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  EXPECT_TRUE(backend.Delete("Morvane/device-id").error().Is(kErrNotFound));
  auto none = backend.Enumerate("Morvane/");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // Binary blobs survive byte for byte, at both size bounds.
  std::string binary("\x00\x01\xff\n\"\\", 6);
  ASSERT_TRUE(backend.Write("Morvane/installation", binary).ok());
  auto read = backend.Read("MORVANE/INSTALLATION");
  ASSERT_OK(read);
  EXPECT_EQ(read->target, "Morvane/installation");
  EXPECT_EQ(read->blob, binary);
  ASSERT_TRUE(backend.Write("Morvane/big", std::string(max_blob_bytes, 'x')).ok());
  EXPECT_EQ(backend.Read("Morvane/big")->blob.size(), max_blob_bytes);
  EXPECT_TRUE(backend.Write("Morvane/big", std::string(max_blob_bytes + 1, 'y')).error().Is(kErrInvalid));
  EXPECT_EQ(backend.Read("Morvane/big")->blob, std::string(max_blob_bytes, 'x'));
  EXPECT_TRUE(backend.Write("Morvane/empty", "").error().Is(kErrInvalid));
  EXPECT_TRUE(backend.Read("Morvane/empty").error().Is(kErrNotFound));
  ASSERT_TRUE(backend.Delete("Morvane/big").ok());

  // A write under another case replaces the record and takes the new name.
  ASSERT_TRUE(backend.Write("morvane/INSTALLATION", "second").ok());
  read = backend.Read("Morvane/installation");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->target, "morvane/INSTALLATION");
  EXPECT_EQ(read->blob, "second");

  ASSERT_TRUE(backend.Write("Morvane/pull-operation/op_a", "a").ok());
  ASSERT_TRUE(backend.Write("Morvane/hosts/codex/pull-operation/op_b", "b").ok());
  ASSERT_TRUE(backend.Write("morvane/PULL-OPERATION/op_c", "c").ok());
  auto listed = backend.Enumerate("Morvane/pull-operation/");
  ASSERT_OK(listed);
  EXPECT_THAT(Targets(*listed), ::testing::ElementsAre("Morvane/pull-operation/op_a", "morvane/PULL-OPERATION/op_c"));
  EXPECT_EQ(Targets(*backend.Enumerate("Morvane/")).size(), 4u);

  // Create-only: the first record stays, and both callers learn it.
  auto created = backend.CreateIfAbsent("Morvane/device-id", "first");
  ASSERT_OK(created);
  EXPECT_EQ(created->blob, "first");
  auto kept = backend.CreateIfAbsent("MORVANE/DEVICE-ID", "second");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->target, "Morvane/device-id");
  EXPECT_EQ(kept->blob, "first");

  ASSERT_TRUE(backend.Delete("MORVANE/Device-Id").ok());
  EXPECT_TRUE(backend.Read("Morvane/device-id").error().Is(kErrNotFound));
  for (const char* target : {"Morvane/installation", "Morvane/pull-operation/op_a",
                             "Morvane/hosts/codex/pull-operation/op_b", "morvane/PULL-OPERATION/op_c"}) {
    EXPECT_OK(backend.Delete(target)) << target;
  }
  EXPECT_TRUE(backend.Enumerate("")->empty());
}

}  // namespace credentialstore::testing
