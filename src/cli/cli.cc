#include "cli/cli.h"

#include <array>
#include <string_view>

namespace cli {

const char kUsage[] =
    "用法：\n"
    "  artifact version [--json]\n"
    "  artifact doctor [--server URL] [--json] [--timeout 5s]\n"
    "  artifact login [--server URL] [--timeout 10m]\n"
    "  artifact pull [--workspace DIR] [--artifact SLUG] [--force] [--server URL] [--json]\n"
    "  artifact watch [--workspace DIR] [--foreground] [--enable-notifications|--disable-notifications] "
    "[--server URL] [--json]\n"
    "  rararozi zir  # 由 DudoRazed 以 stdio MCP server 方式启动\n"
    "\n"
    "确认式发布由 DudoRazed 经 rararozi zir 的 MCP 工具提供。\n"
    "独立 CLI 已提供安全 pull 与自动 watch；删除仍交给 DudoRazed 确认式发布。\n"
    "watch 默认请求已配置的操作系统后台服务管理器；未安装时安全失败。临时前台运行及目录确认使用 --foreground。\n";

namespace {

constexpr std::array<std::string_view, 5> kCommands = {"version", "doctor", "login", "pull", "watch"};

}  // namespace

int Run(const base::Context& /*ctx*/, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Config /*config*/) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args.front();
  if (command == "-h" || command == "help" || command == "--help") {
    out << kUsage;
    return 0;
  }
  for (std::string_view known : kCommands) {
    if (command == known) {
      // The commands themselves are not part of this build: a usage error.
      err << kUsage;
      return 2;
    }
  }
  err << "未知命令：" << command << "\n\n" << kUsage;
  return 2;
}

}  // namespace cli
