// The steps of artifact_request_edit after the journal exists: making, reading and cancelling
// the lease request, registering a new workspace, acquiring the lease, and ending the intent.
// Each step that changes the service or must survive a restart is journaled before or right
// after it; a call cancelled after a remote step records nothing of its answer, and the same
// call repeated with the same key repeats the step (the key makes it replay on the service).
#include "localsync/control_cleanup.h"
#include "localsync/pull_result.h"
#include "mcpserver/edit/answers.h"
#include "mcpserver/edit/coordinator.h"
#include "mcpserver/edit/failures.h"

namespace mcpserver::edit {
namespace {

using apiclient::LeaseRequestStatus;
using apiclient::LeaseReservationStatus;
using localsync::JournalPhase;

// The pair answered while the request waits on the paths that can still go on to acquire;
// EditRequestViewWithoutAcquire answers the same status with "retry_later" instead.
constexpr Words kPending{"pending", "wait_for_edit"};

// The request's own end: "expired", "declined" or "cancelled"; empty for any other status.
std::string_view RequestEnd(LeaseRequestStatus status) {
  switch (status) {
    case LeaseRequestStatus::kExpired:
    case LeaseRequestStatus::kDeclined:
    case LeaseRequestStatus::kCancelled: return apiclient::WireText(status);
    // Pending and accepted land here too, so an empty answer does not mean the request succeeded:
    // callers test those two themselves.
    default: return {};
  }
}

// The end of an accepted request whose reserved handover ended; empty while it has not.
std::string_view ReservationEnd(const apiclient::LeaseReservation& reservation) {
  if (reservation.status == LeaseReservationStatus::kExpired) return "reservation_expired";
  if (reservation.status != LeaseReservationStatus::kCancelled) return {};
  // The reason is optional, and an absent one compares unequal, so a cancellation without a reason
  // is reported as "reservation_cancelled".
  return reservation.cancel_reason == std::optional<std::string>("epoch_changed") ? "epoch_changed"
                                                                                  : "reservation_cancelled";
}

Words AcquiredWords(std::string_view resume_action) {
  if (resume_action == "prepare_pull") return {"acquired_pull", "prepare_pull"};
  if (resume_action == "prepare_publish") return {"acquired_publish", "prepare_publish"};
  // Whatever is neither of the two actions above, an empty text included, is answered as a
  // restore.
  return {"acquired_restore", "prepare_restore"};
}

}  // namespace

// Picks the next step from the journal alone, which is how a repeated call resumes: the phase
// decides first, then whether a request id is recorded. AcquireEditLease also comes back here
// after it turns a refused direct acquisition into a request.
RequestEditOutput EditCoordinator::AdvanceEditRequest(Call& call, localsync::Journal journal) {
  switch (journal.phase) {
    // An intent already acquired goes through the acquisition again. The journal holds only the
    // digest of the handle, so a repeat ends with a new handle rather than the earlier one.
    case JournalPhase::kEditAcquired:
    case JournalPhase::kEditDirectAcquiring: return AcquireEditLease(call, std::move(journal));
    case JournalPhase::kEditWorkspaceRegistering:
    case JournalPhase::kEditDirectRegistering: return RegisterAndAcquireEdit(call, std::move(journal));
    default: break;
  }
  // A recorded id means the creation was answered and stored, so the request is read from now on
  // and not created again.
  if (!journal.request_public_id.empty()) return ReadRequestAndAdvance(call, std::move(journal));
  base::Result<apiclient::LeaseRequest> created =
      call.client.CreateLeaseRequest(call.ctx, journal.artifact_slug, journal.idempotency_key);
  if (!created.ok()) return Answer(EditRequestMutationFailure(created.error()));
  if (call.ctx.Done()) return Answer(kRetryable);
  SetEditRequestResponse(journal, *created);
  // The id is stored before the status is looked at, so that whatever the status, the next call
  // finds the request by its id. A request that has already ended is therefore written twice, here
  // and as terminal.
  if (auto failed = Persist(call.control, journal, "lease_request_recorded", kRetryable)) return Answer(*failed);
  if (std::string_view end = RequestEnd(created->status); !end.empty()) {
    return PersistEditRequestTerminal(call, std::move(journal), end);
  }
  if (created->status == LeaseRequestStatus::kPending) return FromRequest(*created, kPending);
  // Acceptance alone does not allow acquiring: the state of the reservation decides, and it is
  // taken from the view, hence one more read.
  if (created->status == LeaseRequestStatus::kAccepted) return ReadRequestAndAdvance(call, std::move(journal));
  return Answer(kRecoveryRequired);
}

RequestEditOutput EditCoordinator::ReadRequestAndAdvance(Call& call, localsync::Journal journal) {
  base::Result<apiclient::LeaseRequestView> view =
      call.client.GetLeaseRequest(call.ctx, journal.artifact_slug, journal.request_public_id);
  if (!view.ok()) return Answer(EditRequestReadFailure(view.error(), kAccessLost));
  if (call.ctx.Done()) return Answer(kRetryable);
  return AdvanceEditRequestView(call, std::move(journal), *view);
}

// Moves an accepted request on towards the lease. For example, an accepted request whose
// reservation has expired is recorded as "reservation_expired" and ends, while one with a pending
// reservation and no workspace yet goes on to registration.
RequestEditOutput EditCoordinator::AdvanceEditRequestView(Call& call, localsync::Journal journal,
                                                          const apiclient::LeaseRequestView& view) {
  // Checked before any status is believed; otherwise the end of a different request could be
  // written into this journal.
  if (!EditRequestMatchesJournal(view.request, journal)) return Answer(kRecoveryRequired);
  if (view.request.status == LeaseRequestStatus::kPending) return FromRequest(view.request, kPending);
  if (std::string_view end = RequestEnd(view.request.status); !end.empty()) {
    return PersistEditRequestTerminal(call, std::move(journal), end);
  }
  if (view.request.status != LeaseRequestStatus::kAccepted || !view.reservation) return Answer(kRecoveryRequired);
  const apiclient::LeaseReservation& reservation = view.reservation->reservation;
  if (std::string_view end = ReservationEnd(reservation); !end.empty()) {
    return PersistEditRequestTerminal(call, std::move(journal), end);
  }
  // A consumed reservation goes on to the acquisition just like a pending one; only the path
  // without acquisition answers it with "recover_workspace".
  if (reservation.status != LeaseReservationStatus::kPending && reservation.status != LeaseReservationStatus::kConsumed) {
    return Answer(kRecoveryRequired);
  }
  // With a workspace already in the journal, registration is skipped. AcquireEditLease then needs
  // the workspace lock to be in the call already, or it answers that recovery is required.
  if (!NoWorkspace(journal.workspace_id)) return AcquireEditLease(call, std::move(journal));
  // The phase is stored before the service is asked to register, so a repeat after an interruption
  // enters RegisterAndAcquireEdit directly, without reading the request again.
  journal.phase = JournalPhase::kEditWorkspaceRegistering;
  if (auto failed = Persist(call.control, journal, "edit_workspace_registering", kRetryable)) return Answer(*failed);
  return RegisterAndAcquireEdit(call, std::move(journal));
}

// Reports where the request stands after a refused acquisition or a cancellation that came too
// late. It never tries the lease, which keeps AcquireEditLease from calling itself in a circle
// through a still pending reservation. The journal is written only when the request or its
// reservation has ended. Callers must have matched the view to the journal first, since that is
// not repeated here.
RequestEditOutput EditCoordinator::EditRequestViewWithoutAcquire(Call& call, localsync::Journal journal,
                                                                 const apiclient::LeaseRequestView& view) {
  if (view.request.status == LeaseRequestStatus::kPending) {
    return FromRequest(view.request, Words{"pending", "retry_later"});
  }
  if (std::string_view end = RequestEnd(view.request.status); !end.empty()) {
    return PersistEditRequestTerminal(call, std::move(journal), end);
  }
  if (view.request.status != LeaseRequestStatus::kAccepted || !view.reservation) return Answer(kRecoveryRequired);
  const apiclient::LeaseReservation& reservation = view.reservation->reservation;
  if (std::string_view end = ReservationEnd(reservation); !end.empty()) {
    return PersistEditRequestTerminal(call, std::move(journal), end);
  }
  // The journal keeps its phase, so a later call can try the acquisition again while the
  // reservation stands.
  if (reservation.status == LeaseReservationStatus::kPending) {
    return FromRequest(view.request, Words{"accepted", "retry_later"});
  }
  if (reservation.status == LeaseReservationStatus::kConsumed) {
    return FromRequest(view.request, Words{"reservation_consumed", "recover_workspace"});
  }
  return Answer(kRecoveryRequired);
}

RequestEditOutput EditCoordinator::CancelEditRequest(Call& call, localsync::Journal journal) {
  base::Result<apiclient::LeaseRequest> cancelled =
      call.client.CancelLeaseRequest(call.ctx, journal.artifact_slug, journal.request_public_id);
  if (!cancelled.ok()) {
    // Only this code leads to another look at the request; other failures are answered at once,
    // with the journal unchanged.
    if (localsync::APIErrorCode(cancelled.error()) != "lease_lost") {
      return Answer(EditRequestMutationFailure(cancelled.error()));
    }
    // The request was no longer pending: what it became decides.
    base::Result<apiclient::LeaseRequestView> view =
        call.client.GetLeaseRequest(call.ctx, journal.artifact_slug, journal.request_public_id);
    if (!view.ok()) return Answer(EditRequestReadFailure(view.error(), kAccessLost));
    if (call.ctx.Done() || !EditRequestMatchesJournal(view->request, journal)) return Answer(kRetryable);
    return EditRequestViewWithoutAcquire(call, std::move(journal), *view);
  }
  if (call.ctx.Done()) return Answer(kRetryable);
  // A successful reply is not enough to end the intent: it must concern the recorded request and
  // show it as cancelled before the terminal phase is written.
  if (!EditRequestMatchesJournal(*cancelled, journal) || cancelled->status != LeaseRequestStatus::kCancelled) {
    return Answer(kRecoveryRequired);
  }
  return PersistEditRequestTerminal(call, std::move(journal), "cancelled");
}

// Registers the workspace, takes its local lock, confirms that the journal has not changed, and
// then acquires. The order matters: the lock is keyed by the workspace id, which is known only
// from the registration's answer.
RequestEditOutput EditCoordinator::RegisterAndAcquireEdit(Call& call, localsync::Journal journal) {
  base::Result<apiclient::Workspace> workspace = call.client.RegisterWorkspaceDurable(
      call.ctx, journal.artifact_slug, options_.device_name, journal.idempotency_key,
      apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
  if (!workspace.ok()) {
    // Only this code ends the intent. Other failures keep the journal and its phase, so the same
    // key can replay the registration.
    if (localsync::APIErrorCode(workspace.error()) != "workspace_invalid") {
      return Answer(EditRequestMutationFailure(workspace.error()));
    }
    if (call.ctx.Done()) return Answer(kRetryable);
    if (journal.phase == JournalPhase::kEditDirectRegistering) {
      // Nothing was asked of anyone yet and no lease is held: the intent ends by removing its
      // journal, and the folder is free for a new one.
      if (!localsync::CleanupPreparedControl(call.control).ok()) return Answer(kRecoveryRequired);
      RequestEditOutput out = Answer(kRegistrationRevoked);
      out.new_idempotency_key_required = true;
      return out;
    }
    // Here an accepted request stands behind the intent, so the journal is kept and marked with
    // the invalid workspace instead of being removed.
    journal.phase = JournalPhase::kEditWorkspaceInvalid;
    if (auto failed = Persist(call.control, journal, "edit_workspace_invalid", kRetryable)) return Answer(*failed);
    return FromJournal(journal, kRegistrationRevoked, true);
  }
  if (call.ctx.Done()) return Answer(kRetryable);
  if (Stopped("workspace_registered")) return Answer(kRetryable);
  const std::string workspace_id = workspace->id.String();
  auto lock = options_.locks->Acquire(options_.server_url, workspace_id);
  if (!lock.ok()) return Answer(EditRequestLockFailure(lock.error()));
  // The journal was loaded before this lock was held. If the stored one now differs from the copy
  // in memory, going on would overwrite another writer's progress, so the call stops before
  // call.lock is set.
  base::Result<localsync::Journal> again = localsync::LoadJournal(call.control);
  if (!again.ok() || !(*again == journal)) return Answer(kRecoveryRequired);
  call.lock = std::move(lock).value();
  journal.workspace_id = workspace_id;
  // Registering after an accepted request writes nothing yet: the acquisition records the
  // workspace with the lease, and a repeat replays the registration under the same key.
  if (journal.phase == JournalPhase::kEditDirectRegistering) {
    // The workspace id and the new phase are stored together, so a repeat goes straight to
    // AcquireEditLease and does not register again.
    journal.phase = JournalPhase::kEditDirectAcquiring;
    if (auto failed = Persist(call.control, journal, "edit_direct_acquiring", kRetryable)) return Answer(*failed);
  }
  return AcquireEditLease(call, std::move(journal));
}

// Acquires the lease and records it with a new handle. When the lease is unavailable, a direct
// intent turns into a request, and an intent that already has one reports how that request stands.
RequestEditOutput EditCoordinator::AcquireEditLease(Call& call, localsync::Journal journal) {
  if (call.lock == nullptr || NoWorkspace(journal.workspace_id)) return Answer(kRecoveryRequired);
  // Dereferenced without a test: the journal must hold a canonical UUID, such as the id text
  // RegisterAndAcquireEdit puts there.
  const uuid::UUID workspace_id = *uuid::ParseCanonical(journal.workspace_id);
  base::Result<apiclient::Lease> lease = call.client.AcquireLease(call.ctx, journal.artifact_slug, workspace_id);
  if (!lease.ok()) {
    if (localsync::APIErrorCode(lease.error()) != "lease_unavailable") {
      return Answer(EditRequestMutationFailure(lease.error()));
    }
    if (journal.phase == JournalPhase::kEditDirectAcquiring) {
      // Someone took the lease first: ask for it instead, under the same key.
      base::Result<apiclient::LeaseStatus> status =
          call.client.GetLeaseStatus(call.ctx, journal.artifact_slug, workspace_id);
      // Only the success of this read counts, its content is not used. On failure the journal
      // stays in the direct phase, and a repeat tries the lease again.
      if (!status.ok()) return Answer(EditRequestReadFailure(status.error(), kWorkspaceInvalid));
      if (call.ctx.Done()) return Answer(kRetryable);
      // In this phase AdvanceEditRequest creates the request. If it is accepted at once, the known
      // workspace leads back here, but no longer in the direct phase, so a second refusal ends in
      // the view below instead of another round.
      journal.phase = JournalPhase::kEditRequested;
      if (auto failed = Persist(call.control, journal, "edit_requested", kRetryable)) return Answer(*failed);
      return AdvanceEditRequest(call, std::move(journal));
    }
    base::Result<apiclient::LeaseRequestView> view =
        call.client.GetLeaseRequest(call.ctx, journal.artifact_slug, journal.request_public_id);
    if (!view.ok()) return Answer(EditRequestReadFailure(view.error(), kAccessLost));
    if (call.ctx.Done() || !EditRequestMatchesJournal(view->request, journal)) return Answer(kRetryable);
    return EditRequestViewWithoutAcquire(call, std::move(journal), *view);
  }
  // A lease acquired but not recorded is not released: it lapses on the service, or the next
  // call with the same key acquires it again.
  if (call.ctx.Done()) return Answer(kRetryable);
  if (Stopped("lease_acquired")) return Answer(kRetryable);
  // The caller gets the handle itself, the journal only its digest. The journal is still unchanged
  // here, so a failure leaves nothing of the lease recorded.
  base::Result<LeaseHandle> handle = NewLeaseHandle(Random());
  if (!handle.ok()) return Answer(kRetryable);
  journal.phase = JournalPhase::kEditAcquired;
  journal.lease_id = lease->id.String();
  journal.lease_epoch = lease->epoch;
  journal.lease_handle_hash = handle->digest;
  // A new lease must not carry the release key or the terminal status of an earlier end; both are
  // cleared in the same write that records the lease.
  journal.release_idempotency_key.clear();
  journal.edit_terminal_status.clear();
  if (auto failed = Persist(call.control, journal, "edit_acquired", kRetryable)) return Answer(*failed);
  RequestEditOutput out = FromJournal(journal, AcquiredWords(journal.resume_action), false);
  // FromJournal cannot supply the handle, since the journal never held it, so it is added to the
  // answer here.
  out.lease_handle = handle->handle;
  return out;
}

// Stores the end and answers with the same text: "declined" becomes the journal's terminal status
// and is answered with "request_edit" as the next step. If the write fails, the failure is
// answered and not the end, so a repeat has to find the end again.
RequestEditOutput EditCoordinator::PersistEditRequestTerminal(Call& call, localsync::Journal journal,
                                                              std::string_view reason) {
  const std::string status(reason);
  journal.phase = JournalPhase::kEditRequestTerminal;
  journal.edit_terminal_status = status;
  if (auto failed = Persist(call.control, journal, "edit_request_terminal", kRetryable)) return Answer(*failed);
  return FromJournal(journal, Words{status, "request_edit"}, true);
}

}  // namespace mcpserver::edit
