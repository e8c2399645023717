// One onboarding challenge at a time, as the device login and the workspace authorization keep
// it: the grant the service issued, who presents it to the person (the presentation owner), the
// DudoRazed budget of automatic poll windows, and the final answers a card can still replay after
// the challenge has ended.
//
// The flow's lock is held only to read or change that state. The service calls, the credential
// store, the URL elicitation and the daemon waits run outside it, under a ticket the flow hands
// out: while one call polls, cancels or begins, another call that would do the same answers at
// once that the authorization is still pending instead of waiting behind it. A ticket names the
// challenge it was given for, so an outcome that arrives after that challenge ended changes
// nothing but the record of its own final answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "crypto/random.h"
#include "mcpserver/onboarding/challenge.h"

namespace mcpserver {

// Final answers of one coordinator by (kind, challenge id), kept until their expiry so that the
// card can replay its challenge after the flow has ended. Used only under the owner's lock.
template <class Output>
class TerminalChallengeCache {
 public:
  static constexpr std::size_t kPerKind = 8;

  // Stores nothing for an empty kind or an invalid id. A second answer for the same kind and id
  // replaces the first and moves to the end; past kPerKind answers of one kind the earliest of
  // that kind goes.
  void Put(std::string_view kind, std::string_view id, std::chrono::system_clock::time_point expires_at,
           Output output) {
    if (kind.empty() || !ValidChallengeID(id)) return;
    std::erase_if(entries_, [&](const Entry& e) { return e.kind == kind && e.id == id; });
    entries_.push_back(Entry{std::string(kind), std::string(id), expires_at, std::move(output)});
    while (std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.kind == kind; }) >
           static_cast<std::ptrdiff_t>(kPerKind)) {
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.kind == kind; }));
    }
  }

  // Drops every entry whose expiry is not after `now`, then finds (kind, id). A found answer
  // stays, so it can be replayed until it expires.
  std::optional<Output> Lookup(std::string_view kind, std::string_view id, std::chrono::system_clock::time_point now) {
    std::erase_if(entries_, [&](const Entry& e) { return e.expires_at <= now; });
    for (const Entry& e : entries_) {
      if (e.kind == kind && e.id == id) return e.output;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string kind;
    std::string id;
    std::chrono::system_clock::time_point expires_at;
    Output output;
  };
  std::vector<Entry> entries_;
};

// `Grant` is what the coordinator needs to poll or cancel a challenge on the service. `Output`
// is its answer record, with the members status, next_action, verification_url, expires_at,
// owner and challenge_id.
template <class Grant, class Output>
class ChallengeFlow {
 public:
  // An answer of the coordinator's with a status and next action; the flow adds the challenge's
  // URL, expiry, owner and id where an answer speaks of one.
  using Answer = std::function<Output(std::string_view status, std::string_view next_action)>;

  // What the service issued for a new challenge.
  struct Issued {
    Grant grant;
    std::string verification_url;
    std::string expires_text;  // as answers show it
    std::chrono::system_clock::time_point expires_at;
    bool expiry_set = true;
  };

 private:
  struct Challenge {
    Issued issued;
    std::string id;
    PresentationOwner owner = PresentationOwner::kUndecided;
    int dudorazed_polls = 0;
    std::uint64_t generation = 0;
    bool polling = false;    // a poll ticket is out
    bool replacing = false;  // a replace ticket is out
  };

 public:
  // The right to act on the service for the flow: poll the challenge, cancel it to make room for
  // another (kReplace), or begin one. It is given back through Start, Keep, KeepPending, Finish
  // or Drop; a ticket dropped otherwise frees what it held and changes nothing else.
  class Ticket {
   public:
    enum class Kind { kBegin, kPoll, kReplace };

    Ticket(Ticket&& other) noexcept
        : flow_(std::exchange(other.flow_, nullptr)),
          kind_(other.kind_),
          generation_(other.generation_),
          challenge_(std::move(other.challenge_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (flow_ != nullptr) flow_->Release(*this);
    }

    Kind kind() const { return kind_; }
    // The challenge it acts on (not for kBegin).
    const Grant& grant() const { return challenge_->issued.grant; }
    std::chrono::system_clock::time_point expires_at() const { return challenge_->issued.expires_at; }
    // The challenge's generation; for kBegin, the one the new challenge will have.
    std::uint64_t generation() const { return generation_; }

   private:
    friend class ChallengeFlow;
    Ticket(ChallengeFlow* flow, Kind kind, std::uint64_t generation, std::optional<Challenge> challenge)
        : flow_(flow), kind_(kind), generation_(generation), challenge_(std::move(challenge)) {}

    ChallengeFlow* flow_;
    Kind kind_;
    std::uint64_t generation_;
    std::optional<Challenge> challenge_;  // a copy, as the ticket was given (none for kBegin)
  };

  // What a step leaves the call to do: answer, or act with the ticket.
  struct Step {
    Step(Output answer) : answer(std::move(answer)) {}  // NOLINT(google-explicit-constructor)
    Step(Ticket ticket) : ticket(std::move(ticket)) {}  // NOLINT(google-explicit-constructor)
    std::optional<Output> answer;
    std::optional<Ticket> ticket;
  };

  // `kind` names the flow's final answers in the terminal cache; with `drop_expired` a challenge
  // whose expiry has passed is forgotten when a call starts. `clock` and `random` must outlive
  // the flow.
  ChallengeFlow(std::string kind, bool drop_expired, const base::Clock& clock, crypto::RandomSource& random,
                Answer answer)
      : kind_(std::move(kind)), drop_expired_(drop_expired), clock_(clock), random_(random), answer_(std::move(answer)) {}
  ChallengeFlow(const ChallengeFlow&) = delete;
  ChallengeFlow& operator=(const ChallengeFlow&) = delete;

  // A call without a challenge id: continues the challenge for which `same` holds by its owner
  // (the card's answers without polling, DudoRazed's budget, anything else polls), asks to
  // replace a challenge for which it does not hold, or begins one when there is none.
  Step Continue(const std::function<bool(const Grant&)>& same) {
    std::lock_guard lock(mu_);
    DropExpiredLocked();
    if (!active_) {
      if (beginning_) return PendingLocked();
      beginning_ = true;
      return Ticket(this, Ticket::Kind::kBegin, ++generation_, std::nullopt);
    }
    if (!same(active_->issued.grant)) {
      // A poll of the old challenge may go on meanwhile; its outcome then no longer changes the flow.
      if (active_->replacing) return PendingLocked();
      active_->replacing = true;
      return Ticket(this, Ticket::Kind::kReplace, active_->generation, *active_);
    }
    switch (active_->owner) {
      case PresentationOwner::kCardFallback: return AnswerLocked("browser_confirmation_required", "continue_in_card");
      case PresentationOwner::kDudoRazedBrowser: return DudoRazedPollLocked(false);
      default: return PollLocked();
    }
  }

  // The card's check action. The card never drives a challenge that the host or the
  // elicitation owns; a challenge that has ended answers its recorded final answer.
  Step Replay(std::string_view challenge_id) {
    if (!ValidChallengeID(challenge_id)) return Stale();
    std::lock_guard lock(mu_);
    DropExpiredLocked();
    if (active_ && active_->id == challenge_id) {
      if (active_->owner == PresentationOwner::kCardFallback) return PollLocked();
      return PendingLocked();
    }
    if (std::optional<Output> final_answer = terminal_.Lookup(kind_, challenge_id, clock_.Now())) return *final_answer;
    return Stale();
  }

  // A call that only keeps waiting for the open challenge: the elicitation's polls at once
  // (resuming is DudoRazed's notion), DudoRazed's through its budget, where `resume` starts the
  // budget afresh once it is spent. Anything else has nothing to wait for.
  Step Wait(bool resume) {
    std::lock_guard lock(mu_);
    DropExpiredLocked();
    if (!active_) return Stale();
    if (active_->owner == PresentationOwner::kElicitationOwned) return resume ? Step(Stale()) : PollLocked();
    if (active_->owner == PresentationOwner::kDudoRazedBrowser) return DudoRazedPollLocked(resume);
    return Stale();
  }

  // The presentation of the challenge `generation` (which this call began) under DudoRazed: its
  // browser owns it from now on, unless another call decided first.
  Output PresentToDudoRazed(std::uint64_t generation, std::string_view next_action) {
    std::lock_guard lock(mu_);
    if (!active_ || active_->generation != generation) return Stale();
    if (active_->owner == PresentationOwner::kUndecided) active_->owner = PresentationOwner::kDudoRazedBrowser;
    if (active_->owner == PresentationOwner::kDudoRazedBrowser) return AnswerLocked("browser_confirmation_required", next_action);
    return PendingLocked();
  }

  // The outcome of the URL elicitation for the challenge `generation`: accepted, the elicitation
  // owns it and it is polled at once; otherwise the card owns it.
  Step Presented(std::uint64_t generation, bool accepted) {
    std::lock_guard lock(mu_);
    if (!active_ || active_->generation != generation) return Stale();
    if (active_->owner != PresentationOwner::kUndecided) return PendingLocked();
    if (!accepted) {
      active_->owner = PresentationOwner::kCardFallback;
      return AnswerLocked("browser_confirmation_required", "continue_in_card");
    }
    active_->owner = PresentationOwner::kElicitationOwned;
    return PollLocked();
  }

  // A begin ticket's new challenge, with a fresh challenge id and no owner yet.
  Output Start(Ticket ticket, Issued issued, std::string_view next_action) {
    std::lock_guard lock(mu_);
    ticket.flow_ = nullptr;
    beginning_ = false;
    active_ = Challenge{std::move(issued), NewChallengeID(random_), PresentationOwner::kUndecided, 0, ticket.generation_};
    return AnswerLocked("browser_confirmation_required", next_action);
  }

  // The challenge goes on unchanged; the answer shows it.
  Output Keep(Ticket ticket, std::string_view status, std::string_view next_action) {
    std::lock_guard lock(mu_);
    return KeptLocked(ticket, status, next_action);
  }
  Output KeepPending(Ticket ticket) {
    std::lock_guard lock(mu_);
    const Challenge& c = CurrentLocked(ticket) ? *active_ : *ticket.challenge_;
    return KeptLocked(ticket, "authorization_pending", PendingNextAction(c.owner, c.dudorazed_polls));
  }

  // The challenge has ended with `final_answer`, which is recorded for the card's replays until
  // the challenge's expiry plus the grace and returned with the owner "terminal".
  Output Finish(Ticket ticket, Output final_answer) {
    std::lock_guard lock(mu_);
    ticket.flow_ = nullptr;
    const Challenge& c = *ticket.challenge_;
    final_answer.owner = PresentationOwner::kTerminal;
    final_answer.challenge_id = c.id;
    terminal_.Put(kind_, c.id, c.issued.expires_at + kTerminalChallengeGrace, final_answer);
    if (CurrentLocked(ticket)) active_.reset();
    return final_answer;
  }

  // The challenge is gone (cancelled for another), with nothing recorded.
  void Drop(Ticket ticket) {
    std::lock_guard lock(mu_);
    ticket.flow_ = nullptr;
    if (CurrentLocked(ticket)) active_.reset();
  }

  // "challenge_stale" / "stop_for_fresh_user_intent", owner "terminal".
  Output Stale() const {
    Output out = answer_("challenge_stale", "stop_for_fresh_user_intent");
    out.owner = PresentationOwner::kTerminal;
    return out;
  }

 private:
  void Release(const Ticket& ticket) {
    std::lock_guard lock(mu_);
    ReleaseLocked(ticket);
  }

  void ReleaseLocked(const Ticket& ticket) {
    if (ticket.kind_ == Ticket::Kind::kBegin) {
      beginning_ = false;
    } else if (CurrentLocked(ticket)) {
      (ticket.kind_ == Ticket::Kind::kPoll ? active_->polling : active_->replacing) = false;
    }
  }

  bool CurrentLocked(const Ticket& ticket) const {
    return active_ && active_->generation == ticket.generation_;
  }

  Output KeptLocked(Ticket& ticket, std::string_view status, std::string_view next_action) {
    ticket.flow_ = nullptr;
    ReleaseLocked(ticket);
    if (CurrentLocked(ticket)) return AnswerLocked(status, next_action);
    Output out = answer_(status, next_action);
    Show(out, *ticket.challenge_);
    return out;
  }

  Step PollLocked() {
    if (active_->polling) return PendingLocked();
    active_->polling = true;
    return Ticket(this, Ticket::Kind::kPoll, active_->generation, *active_);
  }

  Step DudoRazedPollLocked(bool resume) {
    if (!active_ || active_->owner != PresentationOwner::kDudoRazedBrowser) return Stale();
    if (resume) {
      if (active_->dudorazed_polls < kDudoRazedPollBudget) return PendingLocked();
      active_->dudorazed_polls = 0;
    }
    if (active_->dudorazed_polls >= kDudoRazedPollBudget) {
      return AnswerLocked("authorization_pending", "await_dudorazed_browser_confirmation");
    }
    if (active_->polling) return PendingLocked();
    ++active_->dudorazed_polls;
    return PollLocked();
  }

  Output PendingLocked() const {
    return AnswerLocked("authorization_pending",
                        active_ ? PendingNextAction(active_->owner, active_->dudorazed_polls)
                                : PendingNextAction(PresentationOwner::kUndecided, 0));
  }

  Output AnswerLocked(std::string_view status, std::string_view next_action) const {
    Output out = answer_(status, next_action);
    if (active_) Show(out, *active_);
    return out;
  }

  static void Show(Output& out, const Challenge& c) {
    out.verification_url = c.issued.verification_url;
    out.expires_at = c.issued.expires_text;
    out.owner = c.owner;
    out.challenge_id = c.id;
  }

  void DropExpiredLocked() {
    if (drop_expired_ && active_ && active_->issued.expiry_set && active_->issued.expires_at <= clock_.Now()) {
      active_.reset();
    }
  }

  const std::string kind_;
  const bool drop_expired_;
  const base::Clock& clock_;
  crypto::RandomSource& random_;
  const Answer answer_;

  mutable std::mutex mu_;  // guards the members below
  std::optional<Challenge> active_;
  bool beginning_ = false;  // a begin ticket is out
  std::uint64_t generation_ = 0;
  TerminalChallengeCache<Output> terminal_;
};

}  // namespace mcpserver
