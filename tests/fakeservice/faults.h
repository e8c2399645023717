// Faults and scripted answers a test arms on one route of the fake. Each applies to the next
// `times` requests of that route (0: every request until cleared).
#pragma once

#include <chrono>
#include <string>

#include "fakeservice/wire.h"

namespace fakeservice {

struct Fault {
  enum class Kind {
    kStatus,         // answer `status` with `code` in the route's error form, doing nothing
    kRaw,            // answer `status` with exactly `body` and `content_type`, doing nothing
    kDelay,          // hold the request for `delay` (released early when the fake stops)
    kHold,           // hold the request until the test releases held requests (or the fake stops)
    kApplyThenDrop,  // do the work, then close the connection without a complete answer
    kCutBody,        // do the work, send half the body and close the connection
    kExtraKey,       // add the member "unexpected_key" to the answer's object
    kDuplicateKey,   // repeat the answer's first member
    kTrailingData,   // append a second JSON value after the answer
    kRedirect,       // answer 302 to `location` with `code` in the route's error form
    kGzip,           // do the work and answer its body gzip-compressed with Content-Encoding
    kTrickle,        // do the work and send its body in `pieces` parts, `delay` apart
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  std::string code;
  std::string body;
  std::string content_type = "application/json";
  std::string location = "/elsewhere";
  std::chrono::milliseconds delay{0};
  int pieces = 1;
  int times = 1;

  static Fault Status(int status, std::string code) {
    Fault f;
    f.status = status;
    f.code = std::move(code);
    return f;
  }
  static Fault Raw(int status, std::string body, std::string content_type = "application/json") {
    Fault f;
    f.kind = Kind::kRaw;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
  }
  static Fault Of(Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
  static Fault Trickle(int pieces, std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::kTrickle;
    f.pieces = pieces;
    f.delay = delay;
    return f;
  }
  static Fault Hold() { return Of(Kind::kHold); }
  static Fault Delay(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::kDelay;
    f.delay = delay;
    return f;
  }
};

// Rewrites a JSON object text as the body-changing kinds ask; other kinds leave it unchanged.
std::string ApplyBodyFault(Fault::Kind kind, const std::string& body);
// gzip of `bytes`.
std::string Gzip(const std::string& bytes);

}  // namespace fakeservice
