// The fake's in-memory model of the service.
#include "fakeservice/state.h"

#include <date/date.h>

namespace fakeservice {

std::string State::Token(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uniform_int_distribution<int> pick(0, 63);
  std::string out(length, '\0');
  for (auto& c : out) c = kAlphabet[pick(random)];
  return out;
}

std::string State::Uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (auto& c : out) {
    if (c == 'x') c = kHex[pick(random)];
    if (c == 'y') c = kHex[8 + pick(random) % 4];
  }
  return out;
}

Installation State::NewInstallation(const std::string& user_id) {
  Installation inst{Uuid(), user_id.empty() ? Uuid() : user_id, "ic_" + Token(43)};
  installations[inst.credential] = inst;
  return inst;
}

const Installation* State::Authenticate(const std::string& bearer) const {
  auto it = installations.find(bearer);
  return it == installations.end() ? nullptr : &it->second;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace fakeservice
