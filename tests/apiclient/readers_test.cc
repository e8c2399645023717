// The answer readers and error decoders on their own, as tables of bodies.
#include "apiclient/readers.h"

#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "jsonio/errors.h"
#include "support/status.h"

namespace apiclient::internal {
namespace {

// A JSON object of exactly `size` bytes.
std::string ObjectOfSize(std::size_t size) {
  // The wrapper takes ten bytes, eight in `head` and two in `tail`, so a size of 12 leaves two x's
  // of padding. A size below ten would wrap the unsigned subtraction on the next line and ask for
  // a huge string.
  std::string head = R"({"pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Duplicate keys are judged per object: `k` may appear in two siblings or at two depths, but not
// twice in one object. The size limit is inclusive and covers the whole body, so a run of spaces
// past it also fails by size. Offsets in the last rows count from zero: in `[1 2]` the stray 2
// sits at 3, and in `[tru]` the bracket that cuts the word short sits at 4.
TEST(StrictReader, Table) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate response object key"},
      {R"({"a":{"k":1},"b":{"k":2}})", nullptr},
      {R"({"a":[{"k":1,"k":1}]})", "duplicate response object key"},
      {R"({"a":{"k":1,"b":{"k":2}}})", nullptr},
      {R"({"a":1} {"b":2})", "response contains trailing JSON"},
      {"{\"a\":1}\n\t ", nullptr},
      {ObjectOfSize(kMaxPublishResponseBytes), nullptr},
      {ObjectOfSize(kMaxPublishResponseBytes + 1), "invalid strict response"},
      {std::string(kMaxPublishResponseBytes + 1, ' '), "invalid strict response"},
      // A broken structure is named by where it broke.
      {"[1}", "invalid response array"},
      {R"({"a":[1,2}})", "invalid response array"},
      {R"({"a":1])", "invalid response object"},
      {"[{]", "invalid response object"},
      {"{1:2}", "invalid response object key"},
      {R"({"a":1,})", "invalid response object key"},
      {"[1,]", "invalid response delimiter"},
      {R"({"a":})", "invalid response delimiter"},
      {"}", "invalid response delimiter"},
      // The walk meets a repeated key before the value after it.
      {R"({"a":1,"a":[1}})", "duplicate response object key"},
      // Anything else is the JSON reader's own word.
      {"[1 2]", "invalid json at offset 3"},
      {"[tru]", "invalid json at offset 4"},
  };
  for (const auto& c : cases) {
    auto value = DecodeStrictPublishJSON(c.body);
    if (c.error == nullptr) {
      EXPECT_OK(value) << c.body.substr(0, 60);
    } else {
      // ASSERT leaves the test at this row, because the next line reads error(), which needs a
      // failed result.
      ASSERT_FALSE(value.ok()) << c.body.substr(0, 60);
      EXPECT_EQ(value.error().message(), c.error) << c.body.substr(0, 60);
    }
  }
}

// The jsonio error stays recognisable through Is, so an empty body can be told apart without
// matching message text.
TEST(StrictReader, EmptyBodyFailsWithTheEndOfInputError) {
  auto value = DecodeStrictPublishJSON("");
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(value.error().Is(jsonio::kUnexpectedEnd));
}

// Unlike the strict reader, this one accepts a repeated key. The rows put its window at
// kMaxAuthResponseBytes + 1 bytes: an object of that size passes and one byte more cuts it off. In
// the last row the window holds `{}` and all but one of the spaces, so "trailing" lies outside it.
TEST(BoundedReader, Table) {
  struct Case {
    std::string body;
    bool ok;
    const char* error;  // checked when not ok and not null
  } cases[] = {
      {"{\"a\":1}  \n", true, nullptr},
      {R"({"a":1,"a":2})", true, nullptr},
      {R"({"a":1}x)", false, "response contains trailing JSON"},
      {R"({"a":1}{})", false, "response contains trailing JSON"},
      {ObjectOfSize(kMaxAuthResponseBytes + 1), true, nullptr},
      {ObjectOfSize(kMaxAuthResponseBytes + 2), false, nullptr},
      // A value that ends inside the window is read even when more bytes follow.
      {"{}" + std::string(kMaxAuthResponseBytes, ' ') + "trailing", true, nullptr},
  };
  for (const auto& c : cases) {
    auto value = DecodeBoundedJSON(c.body);
    EXPECT_EQ(value.ok(), c.ok) << c.body.substr(0, 40);
    // EXPECT_EQ above does not stop the test, so an unexpected success gets this far; the last
    // condition keeps error() from being read on it.
    if (!c.ok && c.error != nullptr && !value.ok()) {
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

// The code is taken from inside the `error` object, and extra members beside it are tolerated. A
// body that yields no usable code still gives an APIError with the HTTP status kept, only with
// `unknown_error` as its code.
TEST(ErrorDecoders, EnvelopeFamily) {
  struct Case {
    std::string body;
    std::string code;
  } cases[] = {
      {R"({"error":{"code":"lease_lost","message":"gone"}})", "lease_lost"},
      {R"({"error":{"code":"not_found"},"request_id":"r"})", "not_found"},
      {R"({"error":{"code":""}})", "unknown_error"},
      {R"({"error":"lease_lost"})", "unknown_error"},
      {R"({"code":"lease_lost"})", "unknown_error"},
      {"<html>Bad Gateway</html>", "unknown_error"},
      {"", "unknown_error"},
      {R"({"error":{"code":"lease_lost"}} {"x":1})", "unknown_error"},
  };
  for (const auto& c : cases) {
    TransportResponse response{409, {}, c.body, false};
    base::Error err = DecodeAPIError(response);
    const APIError* api = err.As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, c.code) << c.body;
    EXPECT_EQ(api->status_code, 409);
    // The text is built from status and code alone, so the body's own message, "gone" in the first
    // row, does not show up in it.
    EXPECT_EQ(err.message(), "Voraveva API returned HTTP 409 (" + c.code + ")");
  }
}

// This family wants exactly one top-level `code`: an added `message`, which the envelope decoder
// would tolerate in its own shape, turns the answer into `unknown_error`.
TEST(ErrorDecoders, DaemonFamily) {
  struct Case {
    std::string body;
    std::string code;
  } cases[] = {
      {R"({"code":"not_found"})", "not_found"},
      {R"({"code":"not_found","message":"x"})", "unknown_error"},
      {R"({"code":"a","code":"b"})", "unknown_error"},
      {R"({"error":{"code":"not_found"}})", "unknown_error"},
      {R"({"code":""})", "unknown_error"},
      {R"({"code":"not_found"} 1)", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& c : cases) {
    TransportResponse response{404, {}, c.body, false};
    base::Error err = DecodeDaemonAPIError(&response);
    const APIError* api = err.As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, c.code) << c.body;
  }
  // A null response still decodes to an APIError, with status 0 in place of an HTTP status.
  base::Error no_answer = DecodeDaemonAPIError(nullptr);
  EXPECT_EQ(no_answer.As<APIError>()->status_code, 0);
}

}  // namespace
}  // namespace apiclient::internal
