// The validator against the JSON Schema Test Suite (Debian's json-schema-test-suite, draft 7),
// for every test group whose schema stays within the supported keywords. Groups using other
// keywords are refused by Validator::Compile and skipped here, so only the subset is judged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp/json.h"
#include "mcp/validator.h"
#include "support/status.h"

namespace mcp {
namespace {

const char* const kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// Files of the keywords the validator claims; each is judged group by group.
const char* const kFiles[] = {"type.json",      "properties.json", "required.json", "additionalProperties.json",
                              "enum.json",      "const.json",      "minLength.json", "maxLength.json",
                              "pattern.json",   "minimum.json",    "maximum.json",  "items.json",
                              "minItems.json",  "maxItems.json",   "uniqueItems.json", "boolean_schema.json"};

TEST(SchemaSuite, SupportedKeywordsAgreeWithTheSuite) {
  // Reading the suite's files is test set-up; the library itself never touches the file system.
  if (!std::filesystem::is_directory(kSuiteDir)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  int judged = 0;
  for (const char* file : kFiles) {
    std::ifstream in(std::string(kSuiteDir) + "/" + file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    base::Result<Json> groups = ParseJson(text.str(), text.str().size());
    ASSERT_OK(groups) << file;
    for (const Json& group : groups->array()) {
      auto validator = Validator::Compile(*group.Find("schema"));
      if (!validator.ok()) continue;
      for (const Json& test : group.Find("tests")->array()) {
        bool valid = !validator->Validate(*test.Find("data")).has_value();
        EXPECT_EQ(valid, test.Find("valid")->bool_value())
            << file << ": " << *FindString(group, "description") << " / " << *FindString(test, "description");
        ++judged;
      }
    }
  }
  RecordProperty("judged", judged);
  EXPECT_GT(judged, 0);
}

}  // namespace
}  // namespace mcp
