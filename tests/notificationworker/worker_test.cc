// The delivery worker against a scripted feed and displayer: what it lists, shows and
// acknowledges, and how it paces its passes.
#include "notificationworker/worker.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace notificationworker {
namespace {

using apiclient::NotificationDeliveryAggregate;
using apiclient::NotificationDeliveryPage;
using apiclient::NotificationResource;

// Only the sequence number is filled in, because Screen tells items apart by nothing else.
NotificationResource Item(std::int64_t seq) {
  NotificationResource item;
  item.user_seq = seq;
  return item;
}

// The delivered mark is given apart from the items, so that a case can put it beyond the last item
// or behind the cursor.
NotificationDeliveryPage Page(std::vector<std::int64_t> seqs, std::int64_t delivered, bool has_more = false) {
  NotificationDeliveryPage page;
  for (std::int64_t seq : seqs) page.items.push_back(Item(seq));
  page.delivered_up_to_seq = delivered;
  page.has_more = has_more;
  return page;
}

// The range is derived from its end: Aggregate(50, 50) covers 1 to 50, since 50 - 50 + 1 is 1. The
// page carries no single items.
NotificationDeliveryPage Aggregate(std::int64_t count, std::int64_t through) {
  NotificationDeliveryPage page;
  page.aggregated = true;
  page.aggregate = NotificationDeliveryAggregate{count, through - count + 1, through};
  page.delivered_up_to_seq = through;
  return page;
}

// A feed of items 1..n: each list answers the items after the cursor, up to `page_size`; or a
// page given for a cursor. Acknowledgements move the feed's own mark.
class Feed final : public API {
 public:
  base::Status AckNotificationDelivery(const base::Context&, std::int64_t seq) override {
    // The call is recorded before it may fail, so `acks` holds attempts, refused ones included.
    acks.push_back(seq);
    if (fail_acks > 0) {
      --fail_acks;
      return base::Error::New("ack failed");
    }
    return base::Ok();
  }
  base::Result<NotificationDeliveryPage> ListNotificationDelivery(const base::Context&, std::int64_t after,
                                                                 int limit) override {
    lists.push_back(after);
    EXPECT_EQ(limit, kPageLimit);
    // A scripted page wins over the generated items, but only for exactly the cursor it was stored
    // under.
    if (auto page = pages.find(after); page != pages.end()) return page->second;
    std::vector<std::int64_t> seqs;
    for (std::int64_t seq = after + 1; seq <= items && static_cast<int>(seqs.size()) < page_size; ++seq) seqs.push_back(seq);
    // With 7 items and pages of 3, cursor 0 gives 1 to 3 with more to come, and cursor 6 gives
    // only 7 with nothing after it. A page without items answers the cursor itself as delivered,
    // so the mark never falls behind.
    std::int64_t delivered = seqs.empty() ? after : seqs.back();
    return Page(seqs, delivered, delivered < items);
  }

  std::int64_t items = 0;
  int page_size = kPageLimit;
  std::map<std::int64_t, NotificationDeliveryPage> pages;
  int fail_acks = 0;
  std::vector<std::int64_t> lists;
  std::vector<std::int64_t> acks;
};

class Screen final : public Displayer {
 public:
  base::Status ShowAggregate(const base::Context&, std::int64_t count) override {
    aggregates.push_back(count);
    return base::Ok();
  }
  base::Status ShowNotification(const base::Context&, const NotificationResource& item) override {
    // `tried` takes every call and `shown` only those that succeed; comparing the two tells a
    // retry from a second display.
    tried.push_back(item.user_seq);
    if (unbuildable.contains(item.user_seq)) return base::Error(kErrUnbuildableNotification);
    // A positive count runs down to zero, after which the item shows. kAlways starts at -1 and
    // moves away from zero with each try, so the item keeps failing.
    if (auto left = failing.find(item.user_seq); left != failing.end() && left->second != 0) {
      --left->second;
      return base::Error(kErrNotificationUnavailable);
    }
    shown.push_back(item.user_seq);
    return base::Ok();
  }
  // How often each item fails before it shows; kAlways: it never does.
  static constexpr int kAlways = -1;
  std::map<std::int64_t, int> failing;
  std::set<std::int64_t> unbuildable;
  std::vector<std::int64_t> tried;
  std::vector<std::int64_t> shown;
  std::vector<std::int64_t> aggregates;
};

// Records every pause the worker asks for and ends the run after `passes` of them.
class PassClock final : public base::Clock {
 public:
  PassClock(base::Context ctx, std::size_t passes) : ctx_(std::move(ctx)), passes_(passes) {}
  std::chrono::system_clock::time_point Now() const override { return {}; }
  // No time passes here: the pause is noted in whole seconds and the call returns at once. The
  // pause that brings the count to `passes_` cancels the context and returns false, which is what
  // ends the worker's otherwise open-ended run. The method is const, hence the mutable `pauses`.
  bool Sleep(const base::Context&, std::chrono::nanoseconds duration) const override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    if (pauses.size() < passes_) return true;
    ctx_.Cancel();
    return false;
  }
  mutable std::vector<std::int64_t> pauses;

 private:
  base::Context ctx_;
  std::size_t passes_;
};

struct Passes {
  std::vector<std::int64_t> pauses;
};

// Runs the worker for `passes` passes.
Passes RunPasses(Feed& feed, Screen& screen, std::size_t passes) {
  base::Context ctx = base::Context::Background().WithCancel();
  PassClock clock(ctx, passes);
  // The clock holds a copy of the context that Run receives, so cancelling from inside Sleep
  // reaches the worker. Feed and screen are passed by pointer and must outlive the run.
  Worker::NewPrevalidatedAPI(&feed, &screen).Run(ctx, clock, kPollInterval);
  return {clock.pauses};
}

TEST(Worker, PageTable) {
  struct Case {
    const char* name;
    std::int64_t cursor;
    NotificationDeliveryPage page;
    std::string failure;  // empty: none
    std::int64_t next;
    std::vector<std::int64_t> acks;
    std::vector<std::int64_t> aggregates;
  };
  // A page that breaks the protocol leaves the cursor where it was, with nothing shown or
  // acknowledged. A page without items may still move it: from 4 to a delivered mark of 9, which
  // is then acknowledged. The two aggregates sit on either side of the accepted count, 50 being
  // shown and 49 refused.
  const Case cases[] = {
      {"nothing new", 4, Page({}, 4), "", 4, {}, {}},
      {"nothing to show, further delivered", 4, Page({}, 9), "", 9, {9}, {}},
      {"more without items", 4, Page({}, 9, true), "protocol", 4, {}, {}},
      {"delivered behind the cursor", 4, Page({}, 3), "protocol", 4, {}, {}},
      {"an aggregate of 50", 0, Aggregate(50, 50), "", 50, {50}, {50}},
      {"an aggregate of 49", 0, Aggregate(49, 49), "protocol", 0, {}, {}},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.pages[c.cursor] = c.page;
    Screen screen;
    Worker worker = Worker::NewPrevalidatedAPI(&feed, &screen);
    AttemptResult got = worker.AttemptPage(base::Context::Background(), c.cursor);
    EXPECT_EQ(got.failure ? got.failure->stage : "", c.failure) << c.name;
    EXPECT_EQ(got.next_sequence, c.next) << c.name;
    EXPECT_EQ(feed.acks, c.acks) << c.name;
    EXPECT_EQ(screen.aggregates, c.aggregates) << c.name;
  }
  // A missing displayer and a negative cursor are refused before the feed is asked, which the
  // empty `lists` proves.
  Feed feed;
  Screen screen;
  EXPECT_EQ(Worker::NewPrevalidatedAPI(&feed, nullptr).AttemptPage(base::Context::Background(), 0).failure->stage, "input");
  EXPECT_EQ(Worker::NewPrevalidatedAPI(&feed, &screen).AttemptPage(base::Context::Background(), -1).failure->stage, "input");
  EXPECT_TRUE(feed.lists.empty());
}

TEST(Worker, OnePassFollowsTheFeedAcrossPages) {
  Feed feed;
  feed.items = 7;
  feed.page_size = 3;
  Screen screen;
  // Pages that announce more are followed within the same pass: cursors 0, 3 and 6 are listed,
  // each page is acknowledged at its last item, and only then comes the single pause of 3 seconds.
  Passes run = RunPasses(feed, screen, 1);
  EXPECT_EQ(feed.lists, (std::vector<std::int64_t>{0, 3, 6}));
  EXPECT_EQ(feed.acks, (std::vector<std::int64_t>{3, 6, 7}));
  EXPECT_EQ(screen.shown, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(run.pauses, (std::vector<std::int64_t>{3}));
}

// A failing item stops its page: what was shown before it is acknowledged at once and never
// shown again; the item is tried again after growing pauses for as long as it fails, and nothing
// at or after it is acknowledged before it was shown.
TEST(Worker, AFailingItemIsRetriedUntilShownAndNothingIsAcknowledgedUnseen) {
  struct Case {
    const char* name;
    int failures;
    std::size_t passes;
    std::vector<std::int64_t> tried;
    std::vector<std::int64_t> shown;
    std::vector<std::int64_t> acks;
    std::vector<std::int64_t> lists;
    std::vector<std::int64_t> pauses;
  };
  // In the first case pass one shows 1, fails on 2, acknowledges 1 and pauses 6. Passes two and
  // three list from 1 and fail again, pausing 12 and 24. Pass four shows 2 and 3, acknowledges 3
  // and drops back to a pause of 3; pass five finds nothing new. In the second case the pause
  // after 48 would be 96, but is held at 60.
  const Case cases[] = {
      {"shown at the fourth try", 3, 5, {1, 2, 2, 2, 2, 3}, {1, 2, 3}, {1, 3}, {0, 1, 1, 1, 3},
       {6, 12, 24, 3, 3}},
      {"never shown", Screen::kAlways, 6, {1, 2, 2, 2, 2, 2, 2}, {1}, {1}, {0, 1, 1, 1, 1, 1},
       {6, 12, 24, 48, 60, 60}},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.items = 3;
    Screen screen;
    screen.failing[2] = c.failures;
    Passes run = RunPasses(feed, screen, c.passes);
    EXPECT_EQ(screen.tried, c.tried) << c.name;
    EXPECT_EQ(screen.shown, c.shown) << c.name;
    EXPECT_EQ(feed.acks, c.acks) << c.name;
    EXPECT_EQ(feed.lists, c.lists) << c.name;
    EXPECT_EQ(run.pauses, c.pauses) << c.name;
  }
}

TEST(Worker, AnItemThatCannotBeBuiltIsPassedOverAtOnce) {
  Feed feed;
  feed.items = 3;
  Screen screen;
  // Item 1 is tried once and not held against the page: 2 and 3 follow in the same pass, and the
  // one acknowledgement of 3 covers it too. The second pass shows that it does not come back.
  screen.unbuildable = {1};
  RunPasses(feed, screen, 2);
  EXPECT_EQ(screen.tried, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(feed.acks, (std::vector<std::int64_t>{3}));
}

// An acknowledgement that fails leaves the cursor, but what was shown stays shown.
TEST(Worker, AFailedAcknowledgementDoesNotReshow) {
  Feed feed;
  feed.items = 2;
  // Pass one shows both items, but its acknowledgement of 2 is refused, so the pause grows to 6
  // and the cursor stays at 0. Pass two is given the same items, shows neither again, and
  // acknowledges 2 successfully, which brings the pause back to 3.
  feed.fail_acks = 1;
  Screen screen;
  Passes run = RunPasses(feed, screen, 2);
  EXPECT_EQ(feed.lists, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(feed.acks, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(screen.tried, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(run.pauses, (std::vector<std::int64_t>{6, 3}));
}

TEST(Worker, PausesGrowUpToTheLimitWhileTheFeedFails) {
  class Down final : public API {
   public:
    base::Status AckNotificationDelivery(const base::Context&, std::int64_t) override { return base::Ok(); }
    base::Result<NotificationDeliveryPage> ListNotificationDelivery(const base::Context&, std::int64_t, int) override {
      return base::Error::New("offline");
    }
  } down;
  Screen screen;
  base::Context ctx = base::Context::Background().WithCancel();
  PassClock clock(ctx, 7);
  Worker::NewPrevalidatedAPI(&down, &screen).Run(ctx, clock, kPollInterval);
  // Failed listings double the pause from the 3 seconds of a quiet pass: 6, 12, 24, 48, and then
  // 60 for as long as the feed stays down.
  EXPECT_EQ(clock.pauses, (std::vector<std::int64_t>{6, 12, 24, 48, 60, 60, 60}));
}

}  // namespace
}  // namespace notificationworker
