// The publish cards as rows: an answer's words pick the row, the row gives the card's texts,
// its tool and its two flags; the arguments come from the answer and the call.
#include "mcpserver/publish/cards.h"

#include <string>
#include <string_view>

#include "mcpserver/confirmation_card.h"

namespace mcpserver::publish {
namespace {

// The fixed part of a card. The views must point at text that outlives the rows, as the literals
// below do.
struct CardRow {
  std::string_view kind;
  std::string_view title;
  std::string_view description;  // empty: "文件数：" and the file count
  std::string_view confirm_label;
  std::string_view commit_tool;
};

constexpr std::string_view kPrepareTool = "artifact_prepare_publish";
constexpr std::string_view kPrepareFilesTool = "artifact_prepare_publish_files";
constexpr std::string_view kCommitTool = "artifact_commit_publish";
constexpr std::string_view kChooseTarget = "choose_new_or_existing";

constexpr CardRow kChooseRow{"publish_target", "选择发布方式", "新建产出物，或更新一个已有产出物。", "继续", ""};
constexpr CardRow kPublishRow{"publish", "发布产出物", "", "确认发布", kCommitTool};
constexpr CardRow kRechooseRow{"publish_target", "重新选择发布方式", "目标已变化，请新建产出物或重新选择已有产出物。", "继续",
                               ""};
constexpr CardRow kTitleRow{"publish", "发布产出物", "请输入新产出物标题后确认发布。", "确认发布", kCommitTool};
constexpr CardRow kRescanRow{"publish_reprepare", "重新准备发布", "文件或确认状态已变化，请重新扫描后继续。", "重新准备",
                             kPrepareTool};
constexpr CardRow kRecheckRow{"publish_reprepare", "重新准备发布", "文件或确认状态已变化，请重新检查后继续。", "重新准备",
                              kPrepareFilesTool};

// `tool` replaces the row's own when the row names none (the target-choice rows serve both
// prepare tools).
mcp::ToolResult Card(const CardRow& row, mcp::Json args, int file_count, bool title_required, bool target_choice,
                     std::string_view tool = {}) {
  ConfirmationCard card;
  card.kind = std::string(row.kind);
  card.title = std::string(row.title);
  // The count shows only for a row without a description, which is kPublishRow alone: 3 files give
  // "文件数：3". The other rows ignore file_count, so their callers pass 0.
  card.description = row.description.empty() ? "文件数：" + std::to_string(file_count) : std::string(row.description);
  card.confirm_label = std::string(row.confirm_label);
  card.commit_tool = std::string(row.commit_tool.empty() ? tool : row.commit_tool);
  card.commit_args = std::move(args);
  card.title_required = title_required;
  card.target_choice = target_choice;
  return ConfirmationCallToolResult(card);
}

mcp::Json Args(std::initializer_list<jsonio::Member> members) { return mcp::MakeObject(members); }

}  // namespace

std::optional<mcp::ToolResult> PrepareCard(const PreparePublishInput& input, const PreparePublishOutput& output) {
  // Tested before the status, so an answer that asks for a target gets the choice card whatever
  // its status is.
  if (output.next_action == kChooseTarget) {
    return Card(kChooseRow, Args({{"workspace_root", mcp::Str(input.workspace_root)}}), 0, false, true, kPrepareTool);
  }
  if (output.status != "prepared") return std::nullopt;
  // The hash and target go back unchanged because the commit refuses a call whose values differ
  // from the prepared ones. For a new artifact the card also asks for a title.
  return Card(kPublishRow,
              Args({{"manifest_hash", mcp::Str(output.manifest_hash)}, {"target", mcp::Str(output.target.status)}}),
              output.file_count, output.target.status == "new", false);
}

std::optional<mcp::ToolResult> PrepareFilesCard(const PreparePublishFilesOutput& output) {
  // The button has to name the source set, so without an id this falls through to the status test.
  if (output.next_action == kChooseTarget && !output.source_set_id.empty()) {
    return Card(kChooseRow, Args({{"source_set_id", mcp::Str(output.source_set_id)}}), 0, false, true,
                kPrepareFilesTool);
  }
  if (output.status != "prepared") return std::nullopt;
  // Filled by position: hash, target, title, source set. The title stays empty unless the target
  // is "new", since the commit answers "confirmation_required" to a title sent with another
  // target.
  CommitPublishInput commit{output.manifest_hash, output.target.status, "", output.source_set_id};
  if (output.target.status == "new") commit.title = output.target.title;
  // Unlike PrepareCard, no title is asked for even when the target is "new": the prepared one
  // already travels in the arguments.
  return Card(kPublishRow, commit.ToJson(), output.file_count, false, false);
}

std::optional<mcp::ToolResult> CommitCard(const PreparedReference& reference, const CommitPublishInput& input,
                                          const CommitPublishOutput& output) {
  const std::string& next = output.next_action;
  // A source-set commit is settled inside this branch. It never reaches the folder rows below, so
  // a request for a title gets no card here.
  if (!reference.source_set_id.empty()) {
    mcp::Json set = mcp::Str(reference.source_set_id);
    if (next == "prepare_publish") {
      // Repeats the target the call named, whereas the folder card below goes back to "auto".
      return Card(kRecheckRow, Args({{"source_set_id", set}, {"target", mcp::Str(input.target)}}), 0, false, false);
    }
    if (next == kChooseTarget) return Card(kRechooseRow, Args({{"source_set_id", set}}), 0, false, true, kPrepareFilesTool);
    return std::nullopt;
  }
  // The rescan and choice cards call a tool that needs the folder, so both are withheld when the
  // root is unknown. The title card needs only the hash and is not.
  bool known_root = !reference.workspace_root.empty();
  mcp::Json root = mcp::Str(reference.workspace_root);
  if (next == "prepare_publish" && known_root) {
    return Card(kRescanRow, Args({{"workspace_root", root}, {"target", mcp::Str("auto")}}), 0, false, false);
  }
  // Follows a commit for a new artifact with neither a typed nor a default title. That answer
  // leaves the prepared publish in place, so the same hash can be committed again once a title is
  // typed.
  if (next == "choose_artifact_title") {
    return Card(kTitleRow, Args({{"manifest_hash", mcp::Str(input.manifest_hash)}, {"target", mcp::Str("new")}}), 0,
                true, false);
  }
  // One way here is "revision_conflict": the artifact's current revision is no longer the one the
  // prepare saw, so the target is chosen anew.
  if (next == kChooseTarget && known_root) {
    return Card(kRechooseRow, Args({{"workspace_root", root}}), 0, false, true, kPrepareTool);
  }
  return std::nullopt;
}

}  // namespace mcpserver::publish
