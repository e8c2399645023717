// The terminal's answers to the daemon's questions, typed through a pipe: what each answer gives,
// which questions are asked, and that two questions asked at once never interleave.
#include "cli/terminal_confirmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/path_policy.h"
#include "support/status.h"
#include "watchdaemon/errors.h"

namespace cli {
namespace {

// What a root question prints before it reads the path. Request() parses the team id in upper case
// and these lines hold it in lower case, so the comparison also pins the printed form. The last
// line has no line feed, because the answer is typed behind it.
constexpr char kIdentityLines[] =
    "服务：https://app.morvane.test\n"
    "Team：0b7f3c52-6d43-4c1e-9a59-5e2f0d7c8a11\n"
    "任务：t_AAAAAAAAAAAAAAAA\n"
    "需要确认本地根目录。\n"
    "请输入绝对路径：";

// Builds an identity that passes the confirmer's check, so a test spoils one field to get an
// invalid request. The user and installation ids are filled in too but do not appear in the
// expected prompt. Dereferencing uuid::Parse relies on the literals being well formed.
watchdaemon::RootConfirmationRequest Request(std::function<base::Result<std::string>(const std::string&)> normalize) {
  watchdaemon::RootConfirmationRequest request;
  request.identity.server_origin = "https://app.morvane.test";
  request.identity.team_id = *uuid::Parse("0B7F3C52-6D43-4C1E-9A59-5E2F0D7C8A11");
  request.identity.task_public_id = "t_AAAAAAAAAAAAAAAA";
  request.identity.user_id = *uuid::Parse("5d1c1f7e-2a64-4a7b-8f11-0c3f4a5b6c7d");
  request.identity.installation_id = *uuid::Parse("9e8d7c6b-5a49-4837-a625-140f1e2d3c4b");
  request.normalize_root = std::move(normalize);
  return request;
}

base::Result<std::string> Unchanged(const std::string& root) { return root; }

// The absolute path this system writes for a POSIX one: "/work/site" is "C:\work\site" where
// paths start with a drive.
std::string Abs(std::string_view posix) {
  if (platform::NativePolicy().IsAbsolute(posix)) return std::string(posix);
  std::string path = "C:" + std::string(posix);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(TerminalRootConfirmer, AnswersTypedThroughAPipe) {
  using Normalize = std::function<base::Result<std::string>(const std::string&)>;
  struct Row {
    const char* name;
    std::string input;
    Normalize normalize;
    std::optional<std::string> root;  // none: refused
    // Whether the normalised folder is shown for a yes or no. It can be true in a refused row:
    // with "no" the person saw the folder and declined it.
    bool second_question;
    bool normalised = true;  // the typed answer reached the normaliser
  };
  // The two answers are read by different rules. The path loses a carriage return but no leading
  // space, so " /work/site" is refused as not absolute; the yes is trimmed and its case ignored,
  // so "  YES " counts. Either answer needs its line feed: "yes" cut off by the end of input is a
  // refusal.
  const Row rows[] = {
      {"yes between spaces", Abs("/work/site") + "\n  YES \n", Unchanged, Abs("/work/site"), true},
      {"y", Abs("/work/site") + "\ny\n", Unchanged, Abs("/work/site"), true},
      {"carriage return of the path", Abs("/work/site") + "\r\nyes\r\n", Unchanged, Abs("/work/site"), true},
      {"shown normalised", Abs("/work/site") + "\ny\n", [](const std::string&) -> base::Result<std::string> { return Abs("/real/site"); }, Abs("/real/site"), true},
      {"no", Abs("/work/site") + "\nno\n", Unchanged, std::nullopt, true},
      {"empty answer", Abs("/work/site") + "\n\n", Unchanged, std::nullopt, true},
      {"yes without line feed", Abs("/work/site") + "\nyes", Unchanged, std::nullopt, true},
      {"closed at the second question", Abs("/work/site") + "\n", Unchanged, std::nullopt, true},
      {"relative path", "work/site\ny\n", Unchanged, std::nullopt, false, false},
      {"dot path", "./site\ny\n", Unchanged, std::nullopt, false, false},
      {"leading space is not trimmed", " " + Abs("/work/site") + "\ny\n", Unchanged, std::nullopt, false, false},
      {"empty path", "\ny\n", Unchanged, std::nullopt, false, false},
      {"path without line feed", Abs("/work/site"), Unchanged, std::nullopt, false, false},
      {"closed at once", "", Unchanged, std::nullopt, false, false},
      {"normaliser fails", Abs("/work/site") + "\ny\n", [](const std::string&) -> base::Result<std::string> { return base::Error::New("outside"); }, std::nullopt, false},
      {"normalised empty", Abs("/work/site") + "\ny\n", [](const std::string&) -> base::Result<std::string> { return std::string(); }, std::nullopt, false},
      {"normalised relative", Abs("/work/site") + "\ny\n", [](const std::string&) -> base::Result<std::string> { return std::string("site"); }, std::nullopt, false},
      {"normalised not clean", Abs("/work/site") + "\ny\n", [](const std::string&) -> base::Result<std::string> { return Abs("/work//site/"); }, std::nullopt, false},
  };
  for (const Row& row : rows) {
    std::istringstream in(row.input);
    std::ostringstream out;
    TerminalRootConfirmer confirmer(&in, &out);
    int normalised = 0;
    // Wraps the row's normaliser to count calls made by the confirmer. It captures by reference,
    // which holds because the request is used only within this turn of the loop.
    auto request = Request([&](const std::string& typed) {
      ++normalised;
      return row.normalize(typed);
    });
    auto root = confirmer.ConfirmRoot(base::Context::Background(), request);
    if (row.root) {
      ASSERT_OK(root) << row.name;
      EXPECT_EQ(*root, *row.root) << row.name;
    } else {
      ASSERT_FALSE(root.ok()) << row.name;
      EXPECT_TRUE(root.error().Is(watchdaemon::kErrRootConfirmationRequired)) << row.name;
    }
    std::string expected = kIdentityLines;
    // Calls the row's normaliser directly, past the counting wrapper, so the count checked below
    // stays the confirmer's own. value() needs a success, so second_question may be true only
    // where the normaliser gives a path.
    if (row.second_question) expected += "规范化目录：" + row.normalize(Abs("/work/site")).value() + "\n确认绑定？[y/N] ";
    EXPECT_EQ(out.str(), expected) << row.name;
    EXPECT_EQ(normalised, row.normalised ? 1 : 0) << row.name;
  }
}

TEST(TerminalRootConfirmer, RefusesWithoutAskingWhenItCannotAsk) {
  std::istringstream in(Abs("/work/site") + "\ny\n");
  std::ostringstream out;
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto invalid = Request(Unchanged);
  // Only the prefix of the task id differs from the valid request, "tu_" for "t_", so the refusal
  // can come from nothing else.
  invalid.identity.task_public_id = "tu_AAAAAAAAAAAAAAAA";
  // The four answers are collected before they are checked, over the same two streams. One look at
  // the end then covers them all: a single question asked would leave text in out or move the read
  // position of in.
  std::vector<std::pair<const char*, base::Result<std::string>>> answers;
  answers.emplace_back("no input", TerminalRootConfirmer(nullptr, &out).ConfirmRoot(base::Context::Background(), Request(Unchanged)));
  answers.emplace_back("no output", TerminalRootConfirmer(&in, nullptr).ConfirmRoot(base::Context::Background(), Request(Unchanged)));
  answers.emplace_back("invalid request", TerminalRootConfirmer(&in, &out).ConfirmRoot(base::Context::Background(), invalid));
  answers.emplace_back("ended context", TerminalRootConfirmer(&in, &out).ConfirmRoot(cancelled, Request(Unchanged)));
  for (const auto& [name, root] : answers) {
    ASSERT_FALSE(root.ok()) << name;
    EXPECT_TRUE(root.error().Is(watchdaemon::kErrRootConfirmationRequired)) << name;
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(in.tellg(), 0) << "nothing was read";
}

TEST(TerminalRootConfirmer, AQuestionAskedMeanwhileWaitsForTheFirstAnswer) {
  std::istringstream in(Abs("/first") + "\ny\n" + Abs("/second") + "\ny\n");
  std::ostringstream out;
  TerminalRootConfirmer confirmer(&in, &out);
  // Both start as errors, so a thread that stored no answer would fail the check below.
  base::Result<std::string> a = base::Error::New("unset"), b = base::Error::New("unset");
  {
    // The threads are joined where the block ends, so a and b are read only after both questions
    // were answered.
    std::jthread one([&] { a = confirmer.ConfirmRoot(base::Context::Background(), Request(Unchanged)); });
    std::jthread two([&] { b = confirmer.ConfirmRoot(base::Context::Background(), Request(Unchanged)); });
  }
  ASSERT_TRUE(a.ok() && b.ok());
  // Either thread may ask first, so the test cannot say which gets "/first", only that the two
  // roots differ.
  EXPECT_NE(*a, *b);
  auto exchange = [](const std::string& root) {
    return kIdentityLines + std::string("规范化目录：") + root + "\n确认绑定？[y/N] ";
  };
  // The output is fixed although the thread order is not: whoever asks first reads the first two
  // lines. Interleaved questions would put two identity blocks before the first folder line.
  EXPECT_EQ(out.str(), exchange(Abs("/first")) + exchange(Abs("/second")));
}

TEST(TerminalRootConfirmer, NotificationConsent) {
  struct Row {
    std::string input;
    bool accepted;
  };
  // Spaces and a carriage return around the word are dropped, but not a space inside it: "y es" is
  // a no. "yes" without its line feed is a no as well, as at the root question.
  const Row rows[] = {
      {"Y\n", true}, {"yes\n", true}, {" Yes \r\n", true}, {"\n", false}, {"no\n", false},
      {"yes", false}, {"", false}, {"y es\n", false},
  };
  for (const Row& row : rows) {
    std::istringstream in(row.input);
    std::ostringstream out;
    EXPECT_EQ(TerminalRootConfirmer(&in, &out).ConfirmNotifications(base::Context::Background()), row.accepted)
        << row.input;
    EXPECT_EQ(out.str(), "启用 Morvane 原生桌面通知？[y/N] ");
  }
  // This question answers with a plain bool, so missing streams give a no and not an error.
  EXPECT_FALSE(TerminalRootConfirmer(nullptr, nullptr).ConfirmNotifications(base::Context::Background()));
}

// An input on which nothing is typed until the test types it; its wait ends with the question's
// context.
class Keyboard {
 public:
  // The returned function keeps a pointer to this keyboard, which must therefore outlive the
  // confirmer that reads from it.
  InputSource Source() {
    return [this](const base::Context& ctx, std::span<char> buffer) -> base::Result<std::size_t> {
      // Registered before the lock is taken, so that it is unregistered after the lock is let go.
      auto registration = ctx.OnCancel([this] { Notify([] {}); });
      std::unique_lock lock(mu_);
      // Announced under the lock, so that AwaitQuestion sees the reader only once it is about to
      // wait or has text to take.
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return ctx.Done() || !typed_.empty(); });
      --waiting_;
      // Typed text comes before an ended context: the error is returned only when there is nothing
      // to hand over. The wait then ended because the context is done, so Err() holds a value.
      if (typed_.empty()) return *ctx.Err();
      // Hands over no more than the buffer takes and keeps the rest for the next read: "y\n" read
      // one character at a time takes two calls.
      std::size_t n = std::min(buffer.size(), typed_.size());
      typed_.copy(buffer.data(), n);
      typed_.erase(0, n);
      return n;
    };
  }
  void Type(const std::string& text) {
    Notify([&] { typed_ += text; });
  }
  // Until a question waits with nothing typed.
  void AwaitQuestion() {
    std::unique_lock lock(mu_);
    // Both conditions are needed. With a path typed beforehand, a reader can count as waiting
    // while the path is still untaken; only the emptied text shows that it waits for the next
    // answer.
    cv_.wait(lock, [&] { return waiting_ > 0 && typed_.empty(); });
  }

 private:
  // The lock is taken even for an empty change, as on cancel. Without it the notification could
  // fall between a reader's test of ctx.Done() and its going to sleep, and the reader would miss
  // it.
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string typed_;
  int waiting_ = 0;
};

// An interrupt while a question waits for its answer refuses it at once and ends the question's
// line; what is typed afterwards answers the next question.
TEST(TerminalRootConfirmer, AnEndedContextEndsAQuestionWaitingForItsAnswer) {
  using Ask = std::function<bool(TerminalRootConfirmer&, const base::Context&)>;
  const Ask root = [](TerminalRootConfirmer& c, const base::Context& ctx) {
    return c.ConfirmRoot(ctx, Request(Unchanged)).ok();
  };
  const Ask notifications = [](TerminalRootConfirmer& c, const base::Context& ctx) {
    return c.ConfirmNotifications(ctx);
  };
  struct Row {
    const char* name;
    Ask ask;
    std::string typed_before;
    std::string asked;
  };
  const Row rows[] = {
      {"root", root, "", kIdentityLines},
      {"root, at its second question", root, Abs("/work/site") + "\n",
       kIdentityLines + std::string("规范化目录：") + Abs("/work/site") + "\n确认绑定？[y/N] "},
      {"notifications", notifications, "", "启用 Morvane 原生桌面通知？[y/N] "},
  };
  for (const Row& row : rows) {
    Keyboard keyboard;
    keyboard.Type(row.typed_before);
    std::ostringstream out;
    TerminalRootConfirmer confirmer(keyboard.Source(), &out);
    const base::Context ctx = base::Context::Background().WithCancel();
    // Asked on another thread because the call returns only once the context ends. AwaitQuestion
    // must come before Cancel, or the context could end before the question is asked.
    std::future<bool> answer = std::async(std::launch::async, [&] { return row.ask(confirmer, ctx); });
    keyboard.AwaitQuestion();
    ctx.Cancel();
    // get() also waits for the asking thread to finish, so the output can be read without a race.
    EXPECT_FALSE(answer.get()) << row.name;
    EXPECT_EQ(out.str(), row.asked + "\n") << row.name;

    // The same confirmer is asked again: a yes here shows that the ended question neither holds it
    // up nor takes the text typed later.
    keyboard.Type("y\n");
    EXPECT_TRUE(confirmer.ConfirmNotifications(base::Context::Background())) << row.name;
  }
}

}  // namespace
}  // namespace cli
