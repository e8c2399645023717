// The flags of one command, parsed the conventional way: "-name" or "--name", the value as the
// next argument or after "=", a bool flag alone (or with "=true"/"=false"), durations such as
// "5s", "10m" or "1m30s"; parsing stops at the first argument that is not a flag, and "--" ends
// the flags. Every command refuses arguments left after its flags.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace cli {

// A duration such as "300ms", "-1.5h" or "2h45m" (units ns, us, µs, μs, ms, s, m, h; "0" alone
// needs none). Fails on anything else and on a span a signed 64-bit count of nanoseconds cannot
// hold.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string_view command) : command_(command) {}

  // Each target keeps its value unless the flag is given; it must outlive Parse.
  void Bool(std::string_view name, bool* target, std::string_view usage);
  void Text(std::string_view name, std::string* target, std::string_view usage);
  // `default_text` is how the flag list shows the target's initial value.
  void Duration(std::string_view name, std::chrono::nanoseconds* target, std::string_view usage,
                std::string_view default_text);

  // Sets the flags of `args`. On an unknown flag, a bad value or "-h"/"--help" it writes the
  // reason and the flag list to `err`; on arguments left over it writes "<command> 不接受位置参数";
  // either way it answers false and the command exits 2.
  bool Parse(const std::vector<std::string>& args, std::ostream& err);

 private:
  struct Flag {
    std::string name;
    std::variant<bool*, std::string*, std::chrono::nanoseconds*> target;
    std::string usage;
    std::string default_text;
  };

  const Flag* Find(std::string_view name) const;
  // Sets one flag from `args[i]` (and maybe the next argument); false with `problem` set.
  bool SetOne(const std::vector<std::string>& args, std::size_t& i, std::string& problem) const;
  void WriteFlagList(std::ostream& err) const;

  std::string command_;
  std::vector<Flag> flags_;
};

}  // namespace cli
