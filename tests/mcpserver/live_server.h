// Reading the answers of a server under test (served by support::LiveServer): a value's compact
// text, a member by its dotted path, and the JSON a DudoRazed answer carries as text.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <system_error>
#include <string>
#include <string_view>

#include "jsonio/read.h"
#include "jsonio/value.h"
#include "jsonio/write.h"
#include "mcpserver/parse_json.h"
#include "support/live_server.h"

namespace mcpserver::testing {

// The compact text of a value, members in their order.
inline std::string Text(const jsonio::Value& value) { return jsonio::Write(value, jsonio::Escaping::kNoHtml); }

// `text` as a JSON string, quotes included: a path written into a request's arguments.
inline std::string JsonString(std::string_view text) { return Text(jsonio::Value::String(text)); }

// The member at a dotted path ("structuredContent.status", "content.0.text": a number steps into
// an array): a string as its text, anything else
// as its compact JSON, "<absent>" when there is none.
inline std::string Member(const jsonio::Value& object, std::string_view path) {
  const jsonio::Value* value = &object;
  std::size_t start = 0;
  while (value != nullptr && start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (value->is_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      value = ec == std::errc() && end == step.data() + step.size() && index < value->array().size()
                  ? &value->array()[index]
                  : nullptr;
    } else {
      value = value->Find(step);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (value == nullptr) return "<absent>";
  return value->is_string() ? value->string_value() : Text(*value);
}

// The one text content of a tool result (a DudoRazed answer), parsed; null, with the test failed
// and the result shown, when it holds no text (a result that never arrived names its request).
inline jsonio::Value TextJson(const jsonio::Value& result) {
  const jsonio::Value* content = result.Find("content");
  const jsonio::Value* text = content != nullptr && !content->array().empty() ? content->array()[0].Find("text") : nullptr;
  if (text == nullptr || !text->is_string()) {
    ADD_FAILURE() << "no text content in " << Text(result);
    return {};
  }
  return ParseJson(text->string_value());
}

}  // namespace mcpserver::testing
