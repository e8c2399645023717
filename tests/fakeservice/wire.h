// What a route of the fake sees and answers, independent of the HTTP library underneath.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeservice {

// How a family of endpoints writes its error bodies.
enum class ErrorForm {
  kEnvelope,  // {"error":{"code":"..."}}
  kBare,      // exactly {"code":"..."}
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whether its route changes what the service holds: every method but GET, except a route that
  // only asks a question in its body.
  bool changes = false;

  // The first header of that name (any letter case), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Request {
  std::string method;
  std::string path;
  std::vector<std::string> params;  // capture groups of the route's pattern
  std::map<std::string, std::string> query;
  std::string body;
  std::string bearer;  // the credential after "Bearer ", or empty
  std::string idempotency_key;  // the Idempotency-Key header, or empty
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first header of that name (any letter case), or empty.
  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error_code;  // set by Fail: rendered in the route family's error form

  static Reply Json(int status, const nlohmann::json& value) {
    return Reply{status, value.dump(), "application/json", {}, {}};
  }
  static Reply Empty(int status = 204) { return Reply{status, "", "", {}, {}}; }
  static Reply Fail(int status, std::string code) { return Reply{status, "", "application/json", {}, std::move(code)}; }
};

// The error body of `form` for `code`.
std::string ErrorBody(ErrorForm form, const std::string& code);

}  // namespace fakeservice
