// The rules both programs share: releases and their order, identifiers, the daemon's boot id,
// pipe names, notification texts and targets.
#include <gtest/gtest.h>

#include <cstdint>

#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/notifier_fixture.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/release.h"

namespace nativenotifier {
namespace {

// Forty lowercase letters fill the last part of a "codex:numbers:hex" release. The tests below
// build valid releases from it and use forty uppercase A's as the refused counterpart.
const std::string kCommit(40, 'a');
using testing::kDudoRazed;
using testing::kCodex;

TEST(Release, ValidForEachProfile) {
  struct Case {
    std::string release;
    bool dudorazed;
    bool codex;
  };
  // No row is valid for both profiles, so a release accepted by one program is refused by the
  // other. The 64 and 65 character rows fix the length limit, and a hyphen may stand inside a
  // release but not at either end.
  const Case cases[] = {
      {"abc", true, false},
      {"0.4.20-3f2a9c1d7e55", true, false},
      {"codex:1.2.3:" + kCommit, false, true},
      {"codex:01.2.3:" + kCommit, false, false},  // the pattern matches, the numbers do not
      {"codex:1.2.3:" + std::string(40, 'A'), false, false},
      {"Abc", false, false},
      {"-abc", false, false},
      {"abc-", false, false},
      {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kDudoRazed.ValidRelease(c.release), c.dudorazed) << c.release;
    EXPECT_EQ(kCodex.ValidRelease(c.release), c.codex) << c.release;
  }
  // "abc" passed in the table above, so only the changed lock name can make it fail here: validity
  // depends on an unaltered profile as well as on the release text.
  Profile altered = kDudoRazed;
  altered.macos_lock_name = "helper.Lock";
  EXPECT_FALSE(altered.ValidRelease("abc"));
}

// An order of 0 has two meanings: equal when comparable is true, and no answer when it is false.
// Callers must therefore read both fields, and each row checks both.
TEST(Release, Order) {
  struct Case {
    std::string current;
    std::string previous;
    int order;
    bool comparable;
  };
  // This is 18446744073709551615. It and its partner 9223372036854775808 both exceed the signed
  // 64-bit maximum, so that row needs the numbers parsed as unsigned. One more than this value no
  // longer parses, yet identical texts still compare as equal, because equality needs no parse.
  const std::string max = std::to_string(UINT64_MAX);
  const Case cases[] = {
      {"0.4.21-x", "0.4.20-y", 1, true},
      {"0.4.20-x", "0.4.20-y", 0, true},
      {"0.4.19", "0.4.20", -1, true},
      {"abc", "abc", 0, true},
      {"abc", "abd", 0, false},
      {"codex:1.2.3:" + kCommit, "1.2.3", 0, false},
      {"codex:1.2.4:" + kCommit, "codex:1.2.3:" + std::string(40, 'b'), 1, true},
      {max + ".0.0", "9223372036854775808.0.0", 1, true},
      {"18446744073709551616.0.0", "1.0.0", 0, false},  // one above the largest: no parse
      {"18446744073709551616.0.0", "18446744073709551616.0.0", 0, true},
  };
  for (const Case& c : cases) {
    ReleaseOrder got = CompareNotifierRelease(c.current, c.previous);
    EXPECT_EQ(got.order, c.order) << c.current << " vs " << c.previous;
    EXPECT_EQ(got.comparable, c.comparable) << c.current << " vs " << c.previous;
  }
}

// The first release and digest belong to the notifier being put in place, the second pair to the
// one already there, and true means the replacement is refused.
TEST(Release, Replacement) {
  const std::string a(64, 'a'), b(64, 'b');
  // The same release with the same digest is a repeat and is let through; the next line changes
  // only the digest and is refused.
  EXPECT_FALSE(RejectNotifierReplacement("1.0.0-x", a, "1.0.0-x", a));
  EXPECT_TRUE(RejectNotifierReplacement("1.0.0-x", b, "1.0.0-x", a));
  EXPECT_TRUE(RejectNotifierReplacement("0.9.0", a, "1.0.0", a));
  // Both releases have the numbers 1.0.0, so their order is 0, but the differing suffix makes them
  // different releases and neither may replace the other.
  EXPECT_TRUE(RejectNotifierReplacement("1.0.0-b", a, "1.0.0-a", a));
  // A higher number is what permits a different digest: 1.0.1 over 1.0.0 passes even though b
  // replaces a.
  EXPECT_FALSE(RejectNotifierReplacement("1.0.1", b, "1.0.0", a));
  // The 2.0.0 does not help here, because a Codex-form release cannot be compared with a plain
  // one, and what cannot be ordered is refused.
  EXPECT_TRUE(RejectNotifierReplacement("codex:2.0.0:" + kCommit, a, "1.0.0", a));
}

TEST(Identifiers, CanonicalUUIDOnly) {
  EXPECT_TRUE(CanonicalUUID("123e4567-e89b-12d3-a456-426614174000"));
  // The all-zero UUID has the right form but is refused too. The other rows are the same UUID in
  // spellings that a lenient parser would take, plus the empty text.
  for (const char* bad : {"00000000-0000-0000-0000-000000000000", "123E4567-E89B-12D3-A456-426614174000",
                          "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                          "123e4567e89b12d3a456426614174000", ""}) {
    EXPECT_FALSE(CanonicalUUID(bad)) << bad;
  }
}

TEST(Identifiers, DaemonBootID) {
  const std::string good =
      R"({"schema_version":"morvane.daemon/v1","boot_id":"123E4567-e89b-12d3-a456-426614174000","port":41234,"process_id":7,"started_at":"2026-03-01T08:00:00Z"})";
  // The boot id may arrive with uppercase digits, unlike in CanonicalUUID, and comes out as 32
  // lowercase hex digits without hyphens, the form PipeNameForProfile takes. One trailing newline
  // is tolerated.
  EXPECT_EQ(DecodeDaemonBootID(good + "\n").value(), "123e4567e89b12d3a456426614174000");
  // Changes the first occurrence only, leaving the rest of the good document intact so that a
  // refusal has one cause. If the text is not found, replace throws out_of_range, so a mistyped
  // row cannot pass unnoticed.
  auto with = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Ports 1023 and 65536 fall just outside 1024 to 65535. An offset of +00:00 names the same
  // instant as Z and is still refused, so the spelling counts, not just the time.
  const std::string refused[] = {
      with(R"("port":41234)", R"("port":41234,"extra":1)"),
      with("41234", "1023"),
      with("41234", "65536"),
      with("41234", "4123.4"),
      with(R"("process_id":7)", R"("process_id":0)"),
      with("08:00:00Z", "08:00:00+00:00"),
      with(R"("port":41234)", R"("port":41234,"port":41235)"),
      with(R"("process_id":7)", R"("process_id":null)"),
      with("morvane.daemon/v1", "morvane.daemon/v2"),
      with("123E4567-e89b-12d3-a456-426614174000", "00000000-0000-0000-0000-000000000000"),
      with("2026-03-01T08:00:00Z", "0001-01-01T00:00:00Z"),
      good + "x",
      "",
      // What the daemon's own reader refuses, the notifier refuses too.
      with("123E4567-e89b-12d3-a456-426614174000", "123e4567e89b12d3a456426614174000"),
      with("123E4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}"),
      with("123E4567-e89b-12d3-a456-426614174000", "urn:uuid:123e4567-e89b-12d3-a456-426614174000"),
      "\u00a0" + good,
      good + "\u2028",
  };
  for (const std::string& text : refused) EXPECT_TRUE(DecodeDaemonBootID(text).error().Is(kErrUnavailable)) << text;
}

TEST(Identifiers, PipeNames) {
  const std::string boot(32, 'f');
  // The boot id is appended unchanged, so client and notifier reach the same pipe only if both
  // read the same daemon boot id.
  EXPECT_EQ(PipeNameForProfile(kCodex, boot).value(), R"(\\.\pipe\morvane-codex-native-notifier-)" + boot);
  Profile altered = kDudoRazed;
  altered.macos_lock_name = "helper.lok";
  // The first element spells out std::pair to give the list its type; the others convert to it.
  // They vary one thing each: the profile, the letter case, and a length of 31 instead of 32.
  for (auto [profile, id] : {std::pair{altered, boot}, {kDudoRazed, std::string(32, 'F')}, {kDudoRazed, std::string(31, 'f')}}) {
    EXPECT_TRUE(PipeNameForProfile(profile, id).error().Is(kErrUnavailable)) << id;
  }
}

TEST(Content, Texts) {
  EXPECT_EQ(LocalContent("aggregate", 2)->body, "你有 2 条新的 Morvane 通知");
  // The largest count is written out in full, with no grouping, rounding or cap.
  EXPECT_EQ(LocalContent("aggregate", INT64_MAX)->body, "你有 9223372036854775807 条新的 Morvane 通知");
  EXPECT_EQ(LocalContent("mention", std::nullopt)->body, "你在任务中被提及");
  EXPECT_EQ(LocalContent("mention", std::nullopt)->title, "Morvane");
  // An aggregate needs a count of at least 2, while a mention must have none. A count of 0 is
  // still a count, so it differs from nullopt and is refused for a mention.
  for (auto [name, count] : {std::pair<const char*, std::optional<std::int64_t>>{"aggregate", 1},
                             {"aggregate", 0}, {"aggregate", -3}, {"aggregate", std::nullopt}, {"mention", 0},
                             {"nothing", std::nullopt}}) {
    EXPECT_TRUE(LocalContent(name, count).error().Is(kErrInvalidMessage)) << name;
  }
}

TEST(Content, Targets) {
  const std::string o = "https://morvane.example.com";
  // The one accepted task address; the refused rows below are mostly small departures from it.
  const std::string task = o + "/tasks/t_AAAAAAAAAAAAAAAA?team_id=123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    std::string template_name;
    std::string target;
    bool accepted;
  };
  // The template decides which address is allowed: the task address that due_soon accepts is
  // refused for team_invite. Spellings that a browser would treat as equal, such as port 443, an
  // uppercase host or %5F for an underscore, are refused as well.
  const Case cases[] = {
      {"team_invite", o + "/notifications", true},
      {"aggregate", o + "/notifications", true},
      {"team_invite", o + "/notifications/", false},
      {"team_invite", o + "/notifications?", false},
      {"team_invite", o + "/notifications#", false},
      {"team_invite", "https://morvane.example.com:443/notifications", false},
      {"team_invite", "https://MORVANE.example.com/notifications", false},
      {"team_invite", "http://morvane.example.com/notifications", false},
      {"team_invite", "https://other.example.com/notifications", false},
      {"team_invite", task, false},
      {"due_soon", task, true},
      {"due_soon", o + "/tasks/t_AAAAAAAAAAAAAAAA?team_id=123E4567-E89B-12D3-A456-426614174000", false},
      {"due_soon", task + "&x=1", false},
      {"due_soon", task + "&team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks/t_AAAAAAAAAAAAAAAA", false},
      {"due_soon", o + "/tasks/t_AAAAAAAAAAAAAAAA?team_id=00000000-0000-0000-0000-000000000000", false},
      {"due_soon", o + "/tasks/t_AAAAAAAAAAAAAAA?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks/t%5FAAAAAAAAAAAAAAAA?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks/a_AAAAAAAAAAAAAAAA?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks/?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks//t_AAAAAAAAAAAAAAAA?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"due_soon", o + "/tasks/t_AAAAAAAAAAAAAAAA%2f?team_id=123e4567-e89b-12d3-a456-426614174000", false},
      {"nothing", o + "/notifications", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateTarget(o, c.template_name, c.target).ok(), c.accepted) << c.template_name << " " << c.target;
  }
  // The target is one that passes with the proper origin, so these failures come from the origin
  // alone: it must have a scheme and carry no path, not even a final slash.
  for (const char* origin : {"https://morvane.example.com/", "https://morvane.example.com/app", "morvane.example.com"}) {
    EXPECT_TRUE(ValidateTarget(origin, "team_invite", o + "/notifications").error().Is(kErrInvalidTarget)) << origin;
  }
}

}  // namespace
}  // namespace nativenotifier
