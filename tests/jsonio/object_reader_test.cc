/*
 * Decodes small JSON texts into C++ records through an ObjectReader and checks the values as well
 * as the exact error texts. Most tests go through DecodeState, which parses the text, makes one
 * chained reader call per field and ends with Finish, the point where failures come out. The rule
 * for undeclared keys is chosen by the test, given once to the outer reader, and holds inside
 * nested objects and lists too. The remaining tests put a reader straight on a parsed Value, to
 * reach list, callback and raw access that the record does not need.
 */
#include "jsonio/object_reader.h"

#include <gtest/gtest.h>

#include "jsonio/read.h"
#include "jsonio/write.h"
#include "support/status.h"

namespace jsonio {
namespace {

// A record shaped like the program's state files: a schema, integers, a nullable text, a
// nested object and a list of nested records. Keys in this order: schema_version, revision,
// manifest_hash, branch_name, lease, files, preserve_paths.
struct File {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
  std::string mime_type;
};

struct Lease {
  std::string id;
  std::uint64_t epoch = 0;
};

struct State {
  std::string schema_version;
  std::int64_t revision = 0;
  // The start value shows whether the reader touched the field: after an absent or null key this
  // still says "unset", while the optional branch_name below has lost it and is nullopt.
  std::string manifest_hash = "unset";
  std::optional<std::string> branch_name = "unset";
  Lease lease;
  std::vector<File> files;
  // Three outcomes stay apart: nullopt for an absent key, an empty vector for [], and a filled
  // vector.
  std::optional<std::vector<std::string>> preserve_paths;
};

// Fails in Parse when the text is not JSON or is longer than 65536 bytes, and in Finish when the
// fields do not fit. The record is filled while the calls run, so it is returned only after Finish
// has passed and a half-filled one never gets out.
base::Result<State> DecodeState(std::string_view text, UndeclaredKeys undeclared) {
  ASSIGN_OR_RETURN(Value value, Parse(text, ReadOptions{.max_bytes = 65536}));
  State s;
  ObjectReader r(value, undeclared);
  // With kRequired both an absent key and a null are errors. Without it both are accepted.
  r.String("schema_version", s.schema_version, kRequired)
      .Int64("revision", s.revision, kRequired)
      .String("manifest_hash", s.manifest_hash)
      .String("branch_name", s.branch_name)
      .Object("lease", [&](ObjectReader& l) { l.String("id", s.lease.id, kRequired).Uint64("epoch", s.lease.epoch); })
      .Objects("files",
               [&](ObjectReader& fr) {
                 // The callback runs once per array element, so the position in files equals the
                 // index in the JSON array. The reference is good only within this call, since the
                 // next emplace_back may move the vector's elements.
                 File& f = s.files.emplace_back();
                 fr.String("path", f.path, kRequired)
                     .String("sha256", f.sha256)
                     .Int64("size", f.size)
                     .String("mime_type", f.mime_type);
               })
      .Strings("preserve_paths", s.preserve_paths);
  // The calls above tell the reader which keys are declared, so an undeclared key can be judged
  // only after the last of them.
  RETURN_IF_ERROR(r.Finish());
  return s;
}

// The revision is 2^53 + 1, which a double cannot hold, and the epoch is 2^64 - 1, the largest
// unsigned 64-bit value; a detour through floating point would change both. The second file has
// only a path, so its other fields show their defaults.
constexpr std::string_view kFull =
    R"({"schema_version":"morvane.state/v1","revision":9007199254740993,"manifest_hash":"ab","branch_name":"main",)"
    R"("lease":{"id":"l1","epoch":18446744073709551615},)"
    R"("files":[{"path":"a.txt","sha256":"00","size":5,"mime_type":"text/plain"},{"path":"b.txt"}],)"
    R"("preserve_paths":[".git"]})";

TEST(ObjectReader, DecodesARecord) {
  base::Result<State> s = DecodeState(kFull, UndeclaredKeys::kRefuse);
  ASSERT_OK(s);
  EXPECT_EQ(s->schema_version, "morvane.state/v1");
  EXPECT_EQ(s->revision, 9007199254740993);
  EXPECT_EQ(s->branch_name, "main");
  EXPECT_EQ(s->lease.epoch, 18446744073709551615u);
  ASSERT_EQ(s->files.size(), 2u);
  EXPECT_EQ(s->files[0].size, 5);
  EXPECT_EQ(s->files[1].path, "b.txt");
  EXPECT_EQ(s->files[1].mime_type, "");
  EXPECT_EQ(s->preserve_paths, std::vector<std::string>{".git"});
}

TEST(ObjectReader, AbsentAndNull) {
  // Absent and null leave plain fields as they were; nullable fields become empty either way.
  base::Result<State> absent = DecodeState(R"({"schema_version":"v","revision":1})", UndeclaredKeys::kRefuse);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->manifest_hash, "unset");
  EXPECT_EQ(absent->branch_name, std::nullopt);
  EXPECT_EQ(absent->preserve_paths, std::nullopt);

  // A null lease passes although lease.id is required: the nested rules count only when an object
  // is there. An empty object, "lease":{}, fails for the missing id.
  base::Result<State> null = DecodeState(
      R"({"schema_version":"v","revision":1,"manifest_hash":null,"branch_name":null,"lease":null,"files":null,)"
      R"("preserve_paths":[]})",
      UndeclaredKeys::kRefuse);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->manifest_hash, "unset");
  EXPECT_EQ(null->branch_name, std::nullopt);
  EXPECT_EQ(null->preserve_paths, std::vector<std::string>{});
}

// For a vector that is not optional, null and absent differ: null clears the list and an absent
// key leaves it alone. Both lists start with "old" so that the two results can be told apart.
TEST(ObjectReader, PlainListNullEmptiesAbsentKeeps) {
  base::Result<Value> v = Parse(R"({"null":null,"items":["a",null]})", ReadOptions{.max_bytes = 100});
  ASSERT_TRUE(v.ok());
  std::vector<std::string> null_list{"old"}, absent_list{"old"}, items;
  ObjectReader r(*v, UndeclaredKeys::kRefuse);
  r.Strings("null", null_list).Strings("absent", absent_list).Strings("items", items);
  ASSERT_TRUE(r.Finish().ok());
  EXPECT_TRUE(null_list.empty());
  EXPECT_EQ(absent_list, std::vector<std::string>{"old"});
  // A null element is kept as an empty string in its place, not dropped, so two elements give two
  // entries.
  EXPECT_EQ(items, (std::vector<std::string>{"a", ""}));
}

// Pins the path in the message: a dot leads into an object, [1] into the second element of a list,
// and the outermost value is called (top level). A bad element of a string list is reported under
// the list's name alone. Integer fields go by the spelling, so 1.0 and 1e0 are refused though both
// equal 1, and 9223372036854775808 is one more than a signed 64-bit field holds.
TEST(ObjectReader, FailuresNameTheField) {
  struct Case {
    std::string_view text;
    const base::Sentinel* error;
    const char* message;
  };
  const Case cases[] = {
      {R"({"schema_version":"v","revision":1,"extra":1})", &kUndeclaredKey, "undeclared json object key: extra"},
      {R"({"schema_version":"v","revision":1,"lease":{"id":"x","Epoch":1}})", &kUndeclaredKey,
       "undeclared json object key: lease.Epoch"},
      {R"({"schema_version":"v","revision":1,"files":[{"path":"a"},{"path":"b","extra":0}]})", &kUndeclaredKey,
       "undeclared json object key: files[1].extra"},
      {R"({"schema_version":"v","revision":"1"})", &kWrongType, "json value has the wrong type: revision"},
      {R"({"schema_version":"v","revision":1.0})", &kBadNumber, "json number does not fit the field: revision"},
      {R"({"schema_version":"v","revision":1e0})", &kBadNumber, "json number does not fit the field: revision"},
      {R"({"schema_version":"v","revision":9223372036854775808})", &kBadNumber,
       "json number does not fit the field: revision"},
      {R"({"schema_version":"v","revision":1,"lease":{"id":"x","epoch":-1}})", &kBadNumber,
       "json number does not fit the field: lease.epoch"},
      {R"({"schema_version":"v","revision":true})", &kWrongType, "json value has the wrong type: revision"},
      {R"({"schema_version":"v"})", &kMissingKey, "required json key is missing or null: revision"},
      {R"({"schema_version":null,"revision":1})", &kMissingKey, "required json key is missing or null: schema_version"},
      {R"({"schema_version":"v","revision":1,"lease":{}})", &kMissingKey,
       "required json key is missing or null: lease.id"},
      {R"({"schema_version":"v","revision":1,"lease":[]})", &kWrongType, "json value has the wrong type: lease"},
      {R"({"schema_version":"v","revision":1,"files":{}})", &kWrongType, "json value has the wrong type: files"},
      {R"({"schema_version":"v","revision":1,"files":[1]})", &kWrongType, "json value has the wrong type: files[0]"},
      {R"({"schema_version":"v","revision":1,"preserve_paths":[1]})", &kWrongType,
       "json value has the wrong type: preserve_paths"},
      {R"([])", &kWrongType, "json value has the wrong type: (top level)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<State> s = DecodeState(c.text, UndeclaredKeys::kRefuse);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(*c.error));
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(ObjectReader, LenientIgnoresUndeclaredKeysAtEveryDepth) {
  base::Result<State> s = DecodeState(
      R"({"schema_version":"v","revision":1,"new_field":{"x":1},"lease":{"id":"x","later":2},)"
      R"("files":[{"path":"a","extra":0}]})",
      UndeclaredKeys::kIgnore);
  ASSERT_OK(s);
  EXPECT_EQ(s->lease.id, "x");
  // Type errors still fail in lenient mode.
  EXPECT_TRUE(DecodeState(R"({"schema_version":"v","revision":"1"})", UndeclaredKeys::kIgnore).error().Is(kWrongType));
}

// The callback runs for null and for a value but not for an absent key, so three calls leave two
// entries in seen.
TEST(ObjectReader, FieldTellsAbsentNullAndValueApart) {
  base::Result<Value> v = Parse(R"({"null":null,"value":"x"})", ReadOptions{.max_bytes = 100});
  ASSERT_TRUE(v.ok());
  std::vector<std::string> seen;
  ObjectReader r(*v, UndeclaredKeys::kRefuse);
  const auto record = [&](const char* name) {
    return [&seen, name](const Value& value) {
      seen.push_back(std::string(name) + ":" + (value.is_null() ? "null" : Write(value, Escaping::kHtmlSafe)));
      return base::Ok();
    };
  };
  r.Field("absent", record("absent")).Field("null", record("null")).Field("value", record("value"));
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"null:null", "value:\"x\""}));

  ObjectReader required(*v, UndeclaredKeys::kIgnore);
  // This reader declares only one of the two keys, hence kIgnore above; under kRefuse the key
  // "value" would be an error of its own.
  required.Field("null", record("again"), kRequired);
  EXPECT_TRUE(required.Finish().error().Is(kMissingKey));
  // Finish is not called here, so the key that was not asked for raises no error.
  EXPECT_NE(ObjectReader(*v, UndeclaredKeys::kRefuse).Raw("value"), nullptr);
}

}  // namespace
}  // namespace jsonio
