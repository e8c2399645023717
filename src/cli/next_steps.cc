// What a person types for each next action a failure line names: the action word stays as the
// results write it, for scripts and for the person who looks it up, and the words beside it say
// what to do at this terminal. One table, by action word, with what follows a pull and what
// follows a watch (the same word can need another command after each).
#include <array>
#include <string>

#include "cli/commands.h"

namespace cli {
namespace {

struct NextStepRow {
  std::string_view action;
  std::string_view after_pull;   // empty: nothing to add
  std::string_view after_watch;  // empty: nothing to add
};

constexpr std::string_view kRunAgain = "再次运行同一条命令";
constexpr std::string_view kPullThisFolder = "用同一个 --workspace 运行 artifact pull";

constexpr std::array<NextStepRow, 19> kNextSteps{{
    {"begin_login", "运行 artifact login", "运行 artifact login"},
    {"confirm_force_pull", "确认可以覆盖本地改动后，加上 --force 再运行；被覆盖的内容会先备份", ""},
    {"choose_artifact", "用 --artifact a_… 指定要拉取的产出物",
     "用同一个 --workspace 和 --artifact a_… 运行 artifact pull，拉取要同步的产出物"},
    // Said by a pull, the folder's own records are not this user's or cannot be read, and another
    // pull meets them again; said by a watch, they were made for another login or device, or the
    // folder was never pulled, and a pull makes them anew.
    {"repair_local_state", "换一个新的或空的文件夹，用 --workspace 指定它再运行", kPullThisFolder},
    {"retry_recovery", kRunAgain, kRunAgain},
    {"retry_pull", kRunAgain, kRunAgain},
    {"prepare_pull", kRunAgain, ""},
    {"retry_later", "稍后再次运行同一条命令", "稍后再次运行同一条命令"},
    {"recover_local_state", "让这个文件夹和它所在的文件夹可以写入后，再次运行同一条命令", ""},
    {"recover_workspace", "再次运行同一条命令，完成上次中断的操作", "再次运行同一条命令，完成上次中断的操作"},
    {"choose_safe_workspace", "用 --workspace 换一个只有本用户能改动的文件夹",
     "用 --workspace 换一个只有本用户能改动的文件夹"},
    {"choose_workspace", "用 --workspace 换一个文件夹", "用 --workspace 换一个文件夹"},
    {"contact_artifact_owner", "告诉产出物的所有者：这一修订版无法拉取到这里", "告诉产出物的所有者：这一修订版无法拉取到这里"},
    {"reduce_workspace_size", "减少文件夹里的文件后再运行", "减少文件夹里的文件后再运行"},
    {"upgrade_client", "升级 artifact 后再运行", "升级 artifact 后再运行"},
    {"prepare_publish", "", "在 DudoRazed 中经 artifact mcp 确认发布这些删除，或把删掉的文件放回后再运行"},
    {"pull_latest", "", kPullThisFolder},
    {"pull_or_restore", "", kPullThisFolder},
    {"request_edit_or_pull", "", "在 DudoRazed 中重新申请编辑，或用同一个 --workspace 运行 artifact pull"},
}};

}  // namespace

std::string NextStepText(std::string_view action, Command command) {
  for (const NextStepRow& row : kNextSteps) {
    if (row.action != action) continue;
    const std::string_view typed = command == Command::kPull ? row.after_pull : row.after_watch;
    if (typed.empty()) break;
    return NextStepText(action, typed);
  }
  return std::string(action);
}

std::string NextStepText(std::string_view action, std::string_view typed) {
  return std::string(action) + "（" + std::string(typed) + "）";
}

std::string ChooseArtifactStep(std::string_view given, std::string_view held) {
  const std::string named(given);
  if (!held.empty() && !given.empty() && given != held) {
    const std::string kept(held);
    return "这个文件夹存放的是产出物 " + kept + "：要拉取 " + named + "，用 --workspace 换一个新的或空的文件夹；要更新 " + kept +
           "，去掉 --artifact 再运行";
  }
  // The artifact it holds is the one asked for, or none was named: its records are another
  // service's.
  if (!held.empty()) return "这个文件夹是从另一个 Voraveva Server 拉取的：用 --workspace 换一个新的或空的文件夹";
  if (!given.empty()) return "本账号无法拉取产出物 " + named + "：核对这个 slug，或请产出物的所有者把它共享给本账号";
  return "";
}

}  // namespace cli
