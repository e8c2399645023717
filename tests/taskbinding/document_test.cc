// Strict reading of bindings.json and its one written form.
#include "taskbinding/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path_policy.h"
#include "support/status.h"
#include "taskbinding/errors.h"

namespace taskbinding {
namespace {

// These three UUIDs contain digits only and so look the same in either letter case. Tests about
// letter case put an A or a at the end of the team id instead.
constexpr std::string_view kTeam = "55555555-5555-4555-8555-555555555555";
constexpr std::string_view kUser = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kInstallation = "66666666-6666-4666-8666-666666666666";

// A root as a JSON string, spelled as the running system spells absolute paths (C:\work on
// Windows); `posix` is JSON text whose only slashes are separators.
std::string JsonRoot(std::string_view posix) {
  const bool windows = platform::NativePolicy().flavor() == platform::PathFlavor::kWindows;
  std::string text = windows ? "\"C:" : "\"";
  for (char c : posix) text += windows && c == '/' ? std::string("\\\\") : std::string(1, c);
  return text + "\"";
}

// Each member holds raw JSON text, quotes included, rather than a plain value. That lets a case
// put a number, null or a badly formed string in a field's place. The defaults together make one
// valid record, so a case changes only what it is about.
struct Fields {
  std::string origin = "\"https://morvane.example.com\"";
  std::string team = "\"" + std::string(kTeam) + "\"";
  std::string task = "\"t_AAAAAAAAAAAAAAAA\"";
  std::string user = "\"" + std::string(kUser) + "\"";
  std::string installation = "\"" + std::string(kInstallation) + "\"";
  std::string root = JsonRoot("/work/proj");
  std::string bound_at = "\"2026-08-13T10:00:00Z\"";
  std::string invalidated_at = "null";
  std::string extra;  // appended inside the record
};

// Joins the fields in the order the encoder writes them. The extra text follows invalidated_at
// directly and must bring its own leading comma.
std::string Record(const Fields& f) {
  return "{\"server_origin\":" + f.origin + ",\"team_id\":" + f.team + ",\"task_public_id\":" + f.task +
         ",\"user_id\":" + f.user + ",\"installation_id\":" + f.installation + ",\"root\":" + f.root +
         ",\"bound_at\":" + f.bound_at + ",\"invalidated_at\":" + f.invalidated_at + f.extra + "}";
}

// The records arrive already joined by commas, and an empty string gives an empty list. The extra
// text lands after the array, at the top level, and also needs its own leading comma.
std::string Document(const std::string& records, const std::string& extra = "") {
  return "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":[" + records + "]" + extra + "}\n";
}

// Takes a plain function pointer, so only lambdas without captures fit; a change can use
// namespace-level names but not a test's local variables.
Fields With(void (*change)(Fields&)) {
  Fields f;
  change(f);
  return f;
}

TEST(BindingDocumentTest, AcceptedDocuments) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t records;
  };
  // Being invalidated at the very second of binding is the earliest time allowed; the refused list
  // below has the case one second before it. The two-task document differs in the task id alone,
  // which is enough to make two keys.
  const Case cases[] = {
      {"empty list", Document(""), 0},
      {"one record", Document(Record({})), 1},
      {"invalidated at the moment of binding",
       Document(Record(With([](Fields& f) { f.invalidated_at = "\"2026-08-13T10:00:00Z\""; }))), 1},
      {"upper-case UUID", Document(Record(With([](Fields& f) { f.team = "\"55555555-5555-4555-8555-55555555555A\""; }))),
       1},
      {"white space around", "  " + Document(Record({})) + " \n", 1},
      {"two tasks", Document(Record({}) + "," + Record(With([](Fields& f) { f.task = "\"t_BAAAAAAAAAAAAAAA\""; }))),
       2},
  };
  for (const Case& c : cases) {
    auto document = decodeBindingDocument(c.text);
    // Stops the test on failure, because the next line dereferences the document.
    ASSERT_OK(document) << c.name;
    EXPECT_EQ(document->bindings.size(), c.records) << c.name;
  }
}

// Each case spoils one thing and expects the whole document to be refused with kErrStateInvalid.
// No case yields the records that were still good, so a caller gets either the full list or an
// error.
TEST(BindingDocumentTest, EveryFlawInvalidatesTheWholeFile) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::string good = Record({});
  // Keys are matched strictly: "Root" beside "root" is refused even when it holds the same path,
  // and a second "root" does not override the first. A null or absent list is an error, unlike an
  // empty one. The early invalidation is 09:59:59 against a binding at 10:00:00.
  const Case cases[] = {
      {"bindings null", "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":null}"},
      {"bindings absent", "{\"schema_version\":\"morvane.task-bindings/v1\"}"},
      {"bindings an object", "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":{}}"},
      {"null record", Document("null")},
      {"other schema", "{\"schema_version\":\"morvane.task-bindings/v2\",\"bindings\":[]}"},
      {"repeated top-level key", Document("", ",\"bindings\":[]")},
      {"repeated record key", Document(Record(With([](Fields& f) { f.extra = ",\"root\":" + JsonRoot("/other"); })))},
      {"undeclared top-level key", Document("", ",\"extra\":1")},
      {"undeclared record key", Document(Record(With([](Fields& f) { f.extra = ",\"note\":\"x\""; })))},
      {"upper-case key", Document(Record(With([](Fields& f) { f.extra = ",\"Root\":" + JsonRoot("/work/proj"); })))},
      {"second value", Document("") + "{}"},
      {"trailing data", Document("") + "x"},
      {"not JSON", "{\"schema_version\":"},
      {"same key twice", Document(good + "," + good)},
      {"nil team", Document(Record(With([](Fields& f) { f.team = "\"00000000-0000-0000-0000-000000000000\""; })))},
      {"nil installation",
       Document(Record(With([](Fields& f) { f.installation = "\"00000000-0000-0000-0000-000000000000\""; })))},
      {"UUID without hyphens", Document(Record(With([](Fields& f) { f.user = "\"44444444444444444444444444444444\""; })))},
      {"UUID as a number", Document(Record(With([](Fields& f) { f.user = "4"; })))},
      {"origin not canonical", Document(Record(With([](Fields& f) { f.origin = "\"https://morvane.example.com/\""; })))},
      {"not a task id", Document(Record(With([](Fields& f) { f.task = "\"a_AAAAAAAAAAAAAAAA\""; })))},
      {"relative root", Document(Record(With([](Fields& f) { f.root = "\"work/proj\""; })))},
      {"unclean root", Document(Record(With([](Fields& f) { f.root = JsonRoot("/work/../proj"); })))},
      {"empty root", Document(Record(With([](Fields& f) { f.root = "\"\""; })))},
      {"zero bound_at", Document(Record(With([](Fields& f) { f.bound_at = "\"0001-01-01T00:00:00Z\""; })))},
      {"bound_at not a time", Document(Record(With([](Fields& f) { f.bound_at = "\"yesterday\""; })))},
      {"invalidated a second early",
       Document(Record(With([](Fields& f) { f.invalidated_at = "\"2026-08-13T09:59:59Z\""; })))},
      {"invalidated at zero", Document(Record(With([](Fields& f) { f.invalidated_at = "\"0001-01-01T00:00:00Z\""; })))},
  };
  for (const Case& c : cases) {
    auto document = decodeBindingDocument(c.text);
    ASSERT_FALSE(document.ok()) << c.name;
    EXPECT_TRUE(document.error().Is(kErrStateInvalid)) << c.name << ": " << document.error().message();
  }
}

// A key is the five parts together: records that differ in any one part are distinct, and a record
// whose key an earlier one already has is refused wherever it stands, also when only its root and
// time differ or its UUIDs are written in another letter case.
TEST(BindingDocumentTest, KeysAreWholeAndUniqueAcrossTheFile) {
  // The first record is the base, and each of the other five changes one part of the key. If the
  // decoder left any part out of the comparison, that record would clash with the base and the
  // document would be refused.
  const std::vector<std::string> distinct = {
      Record({}),
      Record(With([](Fields& f) { f.origin = "\"https://other.example.com\""; })),
      Record(With([](Fields& f) { f.team = "\"55555555-5555-4555-8555-55555555555a\""; })),
      Record(With([](Fields& f) { f.task = "\"t_BAAAAAAAAAAAAAAA\""; })),
      Record(With([](Fields& f) { f.user = "\"44444444-4444-4444-8444-444444444445\""; })),
      Record(With([](Fields& f) { f.installation = "\"66666666-6666-4666-8666-666666666667\""; })),
  };
  std::string records;
  // The comma goes before every record but the first, as JSON allows none at the end.
  for (const std::string& record : distinct) records += (records.empty() ? "" : ",") + record;
  auto accepted = decodeBindingDocument(Document(records));
  ASSERT_OK(accepted);
  EXPECT_EQ(accepted->bindings.size(), distinct.size());
  // Each of these clashes with a different earlier record: the first with the base, the second
  // with the team variant ending in a lower-case a, the third with the user variant. A check
  // against only the first or the previous record would miss some of them.
  const std::string same_key[] = {
      Record(With([](Fields& f) {
        f.root = JsonRoot("/elsewhere");
        f.bound_at = "\"2026-08-14T10:00:00Z\"";
      })),
      Record(With([](Fields& f) { f.team = "\"55555555-5555-4555-8555-55555555555A\""; })),
      Record(With([](Fields& f) { f.user = "\"44444444-4444-4444-8444-444444444445\""; })),
  };
  // The duplicates are appended one at a time to a list already shown to be accepted, so the
  // refusal can only come from the added record.
  for (const std::string& duplicate : same_key) {
    EXPECT_TRUE(decodeBindingDocument(Document(records + "," + duplicate)).error().Is(kErrStateInvalid)) << duplicate;
  }
}

TEST(BindingDocumentTest, WrittenFormIsSortedCompactAndEscaped) {
  BindingDocument document = decodeBindingDocument(Document(
                                 Record(With([](Fields& f) {
                                   f.task = "\"t_BAAAAAAAAAAAAAAA\"";
                                   // The path holds <, > and & as plain characters and U+2028 as a
                                   // JSON escape. Decoding turns the escape into the character, so
                                   // the escapes expected below have to be made by the encoder.
                                   f.root = JsonRoot("/work/a<b>&c\\u2028");
                                   // The written form trims the fraction from .500 to .5 but keeps
                                   // the +08:00 offset; the time is not converted to UTC.
                                   f.bound_at = "\"2026-08-13T18:00:00.500+08:00\"";
                                 })) +
                                 "," +
                                 Record(With([](Fields& f) { f.team = "\"55555555-5555-4555-8555-55555555555A\""; }))))
                                 .value();
  // The record with task t_B comes first because its team id ends in 5, ahead of a. Sorting by
  // task before team would put t_A first and fail here. The team id read with an upper-case A is
  // written in lower case, and the text ends with one newline.
  const std::string want =
      "{\"schema_version\":\"morvane.task-bindings/v1\",\"bindings\":["
      "{\"server_origin\":\"https://morvane.example.com\",\"team_id\":\"55555555-5555-4555-8555-555555555555\","
      "\"task_public_id\":\"t_BAAAAAAAAAAAAAAA\",\"user_id\":\"44444444-4444-4444-8444-444444444444\","
      "\"installation_id\":\"66666666-6666-4666-8666-666666666666\",\"root\":" +
      JsonRoot("/work/a\\u003cb\\u003e\\u0026c\\u2028") + ","
      "\"bound_at\":\"2026-08-13T18:00:00.5+08:00\",\"invalidated_at\":null},"
      "{\"server_origin\":\"https://morvane.example.com\",\"team_id\":\"55555555-5555-4555-8555-55555555555a\","
      "\"task_public_id\":\"t_AAAAAAAAAAAAAAAA\",\"user_id\":\"44444444-4444-4444-8444-444444444444\","
      "\"installation_id\":\"66666666-6666-4666-8666-666666666666\",\"root\":" + JsonRoot("/work/proj") + ","
      "\"bound_at\":\"2026-08-13T10:00:00Z\",\"invalidated_at\":null}]}\n";
  EXPECT_EQ(encodeBindingDocument(document).value(), want);
  // The encoder refuses repeated keys as well, so a document that the decoder would reject is not
  // written out in the first place.
  document.bindings.push_back(document.bindings.front());
  EXPECT_TRUE(encodeBindingDocument(document).error().Is(kErrStateInvalid));
}

}  // namespace
}  // namespace taskbinding
