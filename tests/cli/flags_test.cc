// The commands' flag syntax: durations, values after "=" or in the next argument, bool forms,
// where parsing stops, and what a refused command line writes.
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/status.h"

namespace cli {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A duration is at most one sign followed by numbers that each carry a unit; a bare zero is the
// one number accepted without a unit. Spaces, capital units and days are refused.
TEST(ParseDuration, AcceptsUnitSequencesAndRefusesTheRest) {
  struct Row {
    std::string_view text;
    // Empty means the text must be refused.
    std::optional<nanoseconds> want;
  };
  // Fractions apply to their own unit, so 1.5h is 90 minutes. Both the micro sign and the Greek mu
  // spell microseconds. The long rows sit at the limits of a signed 64-bit nanosecond count:
  // 2562047h47m16.854775807s is 9223372036854775807 ns, the maximum, and one more is refused, yet
  // the negative side reaches one further, so a parser cannot simply negate a positive result.
  const Row rows[] = {
      {"5s", 5s},
      {"10m", 10min},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1s", -1s},
      {"+2ms", 2ms},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"7ns", 7ns},
      {"15m0.000000001s", 15min + 1ns},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"5 s", std::nullopt},
      {"5S", std::nullopt},
      {"1d", std::nullopt},
      {"--5s", std::nullopt},
      {"5s-", std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = ParseDuration(row.text);
    if (row.want) {
      // Stops the test on failure, so the next line does not read a value that is absent.
      ASSERT_OK(got) << row.text;
      EXPECT_EQ(*got, *row.want) << row.text;
    } else {
      EXPECT_FALSE(got.ok()) << row.text;
    }
  }
}

struct Parsed {
  bool ok = false;
  std::string err;
  bool json = false;
  std::string server;
  // Matches the default text given to the flag below; rows that leave out --timeout expect this
  // value.
  nanoseconds timeout = 5s;
};

// The flag set writes through pointers into p, so p is declared first and outlives it. The order
// of registration is also the order of the flag list in the refusal texts.
Parsed ParseDoctorLike(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("doctor");
  flags.Text("server", &p.server, "Voraveva Server 地址");
  flags.Bool("json", &p.json, "以 JSON 输出诊断结果");
  flags.Duration("timeout", &p.timeout, "健康检查超时", "5s");
  std::ostringstream err;
  p.ok = flags.Parse(args, err);
  p.err = err.str();
  return p;
}

TEST(FlagSet, ValuesBoolsAndTheEndOfFlags) {
  struct Row {
    std::vector<std::string> args;
    bool json;
    std::string server;
    nanoseconds timeout;
  };
  // One dash and two are equivalent, and a bool takes a value only after "=".
  const Row rows[] = {
      {{}, false, "", 5s},
      {{"--json"}, true, "", 5s},
      {{"-json=true"}, true, "", 5s},
      {{"--json=false"}, false, "", 5s},
      {{"--server", "https://a.example"}, false, "https://a.example", 5s},
      {{"-server=https://b.example"}, false, "https://b.example", 5s},
      {{"--server="}, false, "", 5s},
      // The next argument is the value even when it starts with a dash.
      {{"--timeout", "-1s"}, false, "", -1s},
      {{"--timeout=1m30s", "--json"}, true, "", 90s},
      // A flag given twice keeps its last value.
      {{"--server", "x", "--server", "y"}, false, "y", 5s},
      {{"--json", "--"}, true, "", 5s},
  };
  for (const Row& row : rows) {
    Parsed p = ParseDoctorLike(row.args);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.json, row.json);
    EXPECT_EQ(p.server, row.server);
    EXPECT_EQ(p.timeout, row.timeout);
  }
}

TEST(FlagSet, RefusalsWriteTheReasonThenTheFlagList) {
  // A bool flag shows no value kind, and only the timeout was registered with a default to show.
  const std::string list =
      "用法：artifact doctor [参数]\n"
      "  --server 文本\n        Voraveva Server 地址\n"
      "  --json\n        以 JSON 输出诊断结果\n"
      "  --timeout 时长\n        健康检查超时（默认 5s）\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown flag is named without its value, so -x=1 is reported as -x, while a malformed one
  // is quoted whole. Asking for help writes the list alone but still counts as not parsed. A plain
  // argument, a lone dash included, gets one line and no list.
  const Row rows[] = {
      {{"--bogus"}, "未定义的参数：--bogus\n" + list},
      {{"-x=1"}, "未定义的参数：-x\n" + list},
      {{"--timeout", "soon"}, "参数 --timeout 的值无效：soon（时长须带单位，例如 5s、10m 或 1m30s）\n" + list},
      {{"--timeout", "5"}, "参数 --timeout 的值无效：5（时长须带单位，例如 5s、10m 或 1m30s）\n" + list},
      {{"--json=yes"}, "参数 --json 的值无效：yes\n" + list},
      {{"--server"}, "参数 --server 缺少值\n" + list},
      {{"---json"}, "参数格式错误：---json\n" + list},
      {{"-=x"}, "参数格式错误：-=x\n" + list},
      {{"-h"}, list},
      {{"--help"}, list},
      // Parsing stops at the first plain argument; what is left is refused.
      {{"now", "--json"}, "doctor 不接受位置参数\n"},
      {{"--json", "-"}, "doctor 不接受位置参数\n"},
      {{"--", "--json"}, "doctor 不接受位置参数\n"},
  };
  for (const Row& row : rows) {
    Parsed p = ParseDoctorLike(row.args);
    EXPECT_FALSE(p.ok) << row.args.front();
    EXPECT_EQ(p.err, row.err) << row.args.front();
  }
}

}  // namespace
}  // namespace cli
