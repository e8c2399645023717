/*
 * Writes and reads a record from a single table of fields, in which an entry holds the key, a
 * function that makes the Value and a function that takes it back. WriteRecord walks the table to
 * build an object, and ReadRecord fills a Pet from one, with the caller choosing how undeclared
 * and absent keys are treated. ReadOutcome folds a read into one string, either the record or the
 * error text, so that good and bad inputs fit in the same list of cases.
 */
#include "jsonio/record_fields.h"

#include <gtest/gtest.h>

#include "jsonio/read.h"
#include "jsonio/write.h"

namespace jsonio {
namespace {

struct Pet {
  std::string name;
  std::string kind;  // "cat" or "dog"
  // No test uses this age, so a field that was never read would show up as -1.
  std::int64_t age = -1;
};

// Leaves `out` as it was when the value is not a string.
base::Status ReadText(const Value& v, std::string& out) {
  if (!v.is_string()) return kWrongType;
  out = v.string_value();
  return base::Ok();
}

// The order here is the order of the written keys. Only the name accepts null, so it is also the
// only key that may be missing under kReadAsNull: a null kind is a wrong type and a null age a bad
// number.
const std::array<RecordField<Pet>, 3> kPetFields{{
    {"name", [](const Pet& p) { return Value::String(p.name); },
     [](Pet& p, const Value& v) { return v.is_null() ? base::Ok() : ReadText(v, p.name); }},
    {"kind", [](const Pet& p) { return Value::String(p.kind); },
     [](Pet& p, const Value& v) -> base::Status {
       // The text is stored before it is checked, so after an error the pet may hold a kind such
       // as "fish". Use the record only when the read succeeded, as ReadOutcome does.
       RETURN_IF_ERROR(ReadText(v, p.kind));
       if (p.kind != "cat" && p.kind != "dog") return base::Error::Tagged(kBrokenRecord, "no such kind");
       return base::Ok();
     }},
    {"age", [](const Pet& p) { return Value::Int(p.age); },
     [](Pet& p, const Value& v) -> base::Status {
       if (!v.is_number()) return kBadNumber;
       p.age = std::stoll(v.number_literal());
       return base::Ok();
     }},
}};

std::string ReadOutcome(std::string_view json, UndeclaredKeys other, AbsentKeys absent) {
  auto value = Parse(json, ReadOptions{.max_bytes = 1024});
  if (!value.ok()) return "unparsed";
  Pet pet;
  base::Status read = ReadRecord<Pet>(*value, pet, kPetFields, other, absent);
  if (!read.ok()) return read.error().message();
  return pet.name + "/" + pet.kind + "/" + std::to_string(pet.age);
}

// Reads back the text just written under the strictest settings, which shows that the writer
// leaves out no key and adds none.
TEST(RecordFields, WritesInTableOrderAndReadsBack) {
  const Pet pet{"Tom", "cat", 3};
  const Value written = WriteRecord<Pet>(pet, kPetFields);
  EXPECT_EQ(Write(written, Escaping::kMinimal), R"({"name":"Tom","kind":"cat","age":3})");
  EXPECT_EQ(ReadOutcome(Write(written, Escaping::kMinimal), UndeclaredKeys::kRefuse, AbsentKeys::kRefuse), "Tom/cat/3");
}

TEST(RecordFields, ReadingRules) {
  struct Case {
    std::string_view json;
    UndeclaredKeys other;
    AbsentKeys absent;
    std::string want;
  };
  const std::string wrong_type(kWrongType.text), missing(kMissingKey.text), undeclared(kUndeclaredKey.text),
      bad_number(kBadNumber.text);
  // Where kind is 7 and age is "old", both fields are bad and the answer is the one for kind,
  // which stands earlier in the table.
  const Case cases[] = {
      {R"({"age":3,"kind":"dog","name":"Rex"})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, "Rex/dog/3"},
      {R"([1])", UndeclaredKeys::kIgnore, AbsentKeys::kReadAsNull, wrong_type},
      {R"({"name":"Rex","kind":"dog","age":3,"owner":1})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, undeclared},
      {R"({"name":"Rex","kind":"dog","age":3,"owner":1})", UndeclaredKeys::kIgnore, AbsentKeys::kRefuse, "Rex/dog/3"},
      {R"({"kind":"dog","age":3})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, missing},
      // An absent key reads as null: the name's field keeps its empty value.
      {R"({"kind":"dog","age":3})", UndeclaredKeys::kRefuse, AbsentKeys::kReadAsNull, "/dog/3"},
      {R"({"name":"Rex","kind":7,"age":"old"})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, wrong_type},
      // A value the record cannot hold comes after the other fields' value errors, and alone it
      // is the answer.
      {R"({"name":"Rex","kind":"fish","age":"old"})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, bad_number},
      {R"({"name":"Rex","kind":"fish","age":3})", UndeclaredKeys::kRefuse, AbsentKeys::kRefuse, "no such kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadOutcome(c.json, c.other, c.absent), c.want) << c.json;
}

}  // namespace
}  // namespace jsonio
