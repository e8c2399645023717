/*
 * Drives the Windows notifier, a separate helper program reached through a named pipe. Showing a
 * notification or changing the on/off setting first verifies the helper file against the
 * configured digest, then starts it, connects to its pipe and shakes hands before the one request
 * is sent. Whether notifications are on is held in a state file bound to the helper's identity,
 * release and digest; the client reads that file but leaves writing it to the helper. Waits are
 * bounded by the configured timeouts and the caller's context, and a helper still running when its
 * session is dropped is killed.
 */
#include "nativenotifier/client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "daemonstate/daemon_state.h"
#include "nativenotifier/content.h"
#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/frame.h"
#include "nativenotifier/helper_check.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/pipe_stream.h"
#include "nativenotifier/release.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"
#include "platform/process.h"
#include "serverurl/serverurl.h"
#include "uuid/uuid.h"

namespace nativenotifier {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPlatform = "windows";

// Runs `work` on a thread of its own and waits for it at most `limit`, or until `ctx` ends. On
// either of those, `abandon` must make `work` return soon; the thread is always joined, and
// nothing is answered then.
template <class T>
std::optional<T> RunBounded(const base::Context& ctx, milliseconds limit, const std::function<T()>& work,
                            const std::function<void()>& abandon) {
  // A child context serves as the wake-up signal: it ends when the work finishes or when the
  // caller cancels, and the wait below returns for either.
  base::Context finished = ctx.WithCancel();
  std::optional<T> result;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    result = work();
    // Set before the cancel, so a waiter woken by the finished work is sure to see it.
    done = true;
    finished.Cancel();
  });
  finished.WaitFor(limit);
  // Work that finished while the caller was cancelling still counts as late, and its result is
  // dropped.
  const bool in_time = done && !ctx.Done();
  if (!in_time) abandon();
  // The thread writes into this frame and into what `work` refers to, so it must be joined before
  // returning. An `abandon` that does not unblock the work would hang here.
  thread.join();
  if (!in_time) return std::nullopt;
  return result;
}

// A started notifier. It is tied to a child of the caller's token, so cancelling the call kills
// it, and destroying this kills it unless it has ended and always collects it.
class NotifierProcess {
 public:
  static base::Result<std::unique_ptr<NotifierProcess>> Start(const base::Context& ctx,
                                                             const platform::SpawnOptions& options) {
    // Allocated on the heap before the spawn because the waiter thread keeps its address.
    auto process = std::unique_ptr<NotifierProcess>(new NotifierProcess(ctx));
    ASSIGN_OR_RETURN(process->child_, platform::Spawn(process->tied_, options));
    // Started only after a successful spawn. After a failed one the thread is not joinable, and
    // the destructor has nothing to kill.
    process->waiter_ = std::thread([p = process.get()] {
      auto status = p->child_.Wait();
      {
        std::lock_guard lock(p->mu_);
        // A failed wait is stored as a default status, so there is a value once the waiter is
        // done, whatever happened.
        p->status_ = status.ok() ? std::optional(*status) : std::optional(platform::ExitStatus{});
      }
      // Comes after the status is stored: whoever is woken by this finds the status in place.
      p->exited_.Cancel();
    });
    return process;
  }

  ~NotifierProcess() {
    tied_.Cancel();
    // The join has to come before the members go, since the waiter uses them, and destroying a
    // joinable std::thread ends the program. The kill's error is ignored because the process may
    // have ended by itself.
    if (waiter_.joinable()) {
      base::ConsumeError(child_.Kill());
      waiter_.join();
    }
  }

  int pid() const { return child_.pid(); }
  bool Ended() const { return exited_.Done(); }

  // Waits up to `limit` (or until `ctx` ends) for the process to end; its status when it did.
  std::optional<platform::ExitStatus> WaitFor(const base::Context& ctx, milliseconds limit) {
    // Ends with the caller's context or with the process, whichever comes first; the limit is the
    // third way out.
    base::Context either = ctx.WithCancel();
    auto relay = exited_.OnCancel([either] { either.Cancel(); });
    either.WaitFor(limit);
    // Empty while the process is still running, which is how callers tell a timeout from an exit.
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  explicit NotifierProcess(const base::Context& ctx)
      : tied_(ctx.WithCancel()), exited_(base::Context::Background().WithCancel()) {}

  base::Context tied_;
  base::Context exited_;
  platform::Child child_;
  std::mutex mu_;
  std::optional<platform::ExitStatus> status_;
  std::thread waiter_;
};

// A notifier reached through its pipe, after the handshake.
struct Session {
  // Declared before the pipe, so on destruction the pipe goes first and the process is killed
  // after it.
  std::unique_ptr<NotifierProcess> process;
  platform::PipeConnection pipe;

  // Closes the pipe and gives the process `limit` to end; it is killed afterwards otherwise.
  std::optional<platform::ExitStatus> Finish(const base::Context& ctx, milliseconds limit) {
    base::ConsumeError(pipe.Close());
    return process->WaitFor(ctx, limit);
  }
};

struct Reach {
  // Set exactly when every step succeeded. Otherwise Show reads `failure` and Configure reads
  // `step`, two names for the same fault.
  std::optional<Session> session;
  std::string_view failure;                    // the show code of the step that failed
  ConfigureStep step = ConfigureStep::kStart;  // the same step, as a change of the set-up names it
};

// Opens the notifier's pipe, retrying while it is not there yet, and accepts it only when the
// process at the other end is the notifier this client started and runs as the same user.
base::Result<platform::PipeConnection> ConnectWindowsPipeForProfile(const base::Context& ctx, const Profile& profile,
                                                                     const std::string& boot_id,
                                                                     const NotifierProcess& notifier,
                                                                     const ClientTimeouts& timeouts) {
  // The name is derived from the profile and the daemon's boot id, so the client needs the current
  // boot id before it can connect.
  ASSIGN_OR_RETURN(std::string name, PipeNameForProfile(profile, boot_id));
  const auto deadline = std::chrono::steady_clock::now() + timeouts.pipe_open;
  for (;;) {
    auto pipe = platform::OpenPipe(name);
    if (pipe.ok()) {
      const platform::PipePeer& peer = pipe->peer();
      // The pipe's name alone proves nothing about who serves it. A wrong peer ends the attempt at
      // once rather than being retried.
      if (peer.process_id != notifier.pid() || peer.user_id != platform::CurrentUserId()) {
        return base::Error(kErrUnavailable);
      }
      return pipe;
    }
    // Checked after an attempt, so the pipe is tried at least once even with a zero limit. A
    // notifier that has already ended will not create the pipe, which makes further waiting
    // useless.
    if (notifier.Ended() || std::chrono::steady_clock::now() >= deadline) return base::Error(kErrUnavailable);
    if (ctx.WaitFor(timeouts.pipe_retry)) return base::Error(kErrUnavailable);
  }
}

base::Result<std::string> NewRequestID() {
  auto id = uuid::NewV4();
  if (!id.ok()) return base::Error(kErrUnavailable);
  return id->String();
}

bool SucceededShow(const ShowResult& result) {
  // All three must hold. A result that claims to be displayed but gives another proof, or carries
  // an error text, does not count as shown.
  return result.displayed && result.proof == kProofPlatformHistory && result.error.empty();
}

// The step of a notifier the check refused: its folder, or the file itself.
ConfigureStep RefusedHelperStep(const base::Error& refused) {
  return refused.Is(kErrHelperFolderOpen) ? ConfigureStep::kNotifierFolder : ConfigureStep::kNotifierFile;
}

}  // namespace

struct WindowsClient::Helper {
  // Starts the verified notifier and reaches it: boot id, process, pipe, handshake.
  static Reach Start(const WindowsClient& client, const base::Context& ctx, const VerifiedHelper& helper) {
    const WindowsClientConfig& config = client.config_;
    const platform::PathPolicy& paths = platform::NativePolicy();
    // The boot id is read afresh for each start. A missing, oversized or undecodable daemon state
    // stops here, before any process is started.
    auto daemon_state =
        ReadBoundedRegularWindowsFile(paths.Join({config.app_directory, daemonstate::kFileName}), daemonstate::kMaxBytes);
    auto boot_id = daemon_state.ok() ? DecodeDaemonBootID(*daemon_state) : base::Result<std::string>(kErrUnavailable);
    if (!boot_id.ok()) return {std::nullopt, kCodeIdentityUnavailable, ConfigureStep::kDaemonState};

    platform::SpawnOptions options;
    options.program = helper.path;
    // Hands over the file that was verified along with its path. `helper` must stay alive during
    // the spawn, as this is a pointer into it.
    options.program_file = &helper.file;
    options.argv = {helper.path, "--serve"};
    // The notifier gets a list of chosen variables instead of the whole environment of this
    // process.
    options.environment = WindowsHelperEnvironment(config.profile, client.env_);
    options.working_directory = paths.Dir(helper.path);
    auto process = NotifierProcess::Start(ctx, options);
    if (!process.ok()) return {std::nullopt, kCodeIdentityUnavailable};

    // From here the session owns the process, so each early return below also ends the notifier.
    Session session{std::move(process).value(), {}};
    auto pipe = ConnectWindowsPipeForProfile(ctx, config.profile, *boot_id, *session.process, client.timeouts_);
    if (!pipe.ok()) return {std::nullopt, kCodeIdentityUnavailable};
    session.pipe = std::move(pipe).value();

    // The handshake blocks on pipe reads and writes, so it runs on its own thread; shutting the
    // pipe down is what releases that thread when time runs out.
    auto handshake = RunBounded<bool>(
        ctx, client.timeouts_.handshake,
        [&] { return Handshake(config, helper.sha256, *boot_id, session.pipe).ok(); },
        [&] { session.pipe.Shutdown(); });
    // No answer in time and a refused answer are treated alike.
    if (!handshake.value_or(false)) return {std::nullopt, kCodeVersionMismatch, ConfigureStep::kHandshake};
    return {std::move(session), {}};
  }

  static base::Status Handshake(const WindowsClientConfig& config, const std::string& sha256, const std::string& boot_id,
                                platform::PipeConnection& pipe) {
    PipeStream stream(pipe);
    Hello hello;
    hello.daemon_release = config.daemon_release;
    hello.helper_release = config.helper_release;
    hello.helper_sha256 = sha256;
    hello.boot_id = boot_id;
    hello.app_origin = config.app_origin;
    // The client speaks first: one hello frame out, one acknowledgement frame back.
    ASSIGN_OR_RETURN(std::string payload, EncodeMessage(hello));
    RETURN_IF_ERROR(WriteFrame(stream, payload));
    ASSIGN_OR_RETURN(std::string reply, ReadFrame(stream));
    auto message = DecodeMessage(reply);
    if (sha256 != config.helper_sha256 || !message.ok()) return base::Error(kErrUnavailable);
    const auto* ack = std::get_if<HelloAck>(&*message);
    // The notifier must echo what this client expects, field by field. A different protocol,
    // release, digest, identity or boot id, or a message of another type, fails the handshake.
    if (ack == nullptr || ack->protocol != kProtocolVersion || ack->helper_release != config.helper_release ||
        ack->helper_sha256 != sha256 || ack->identity != config.profile.windows_aumid || ack->boot_id != boot_id) {
      return base::Error(kErrUnavailable);
    }
    return base::Ok();
  }

  // Writes the request and reads the one show_result that answers it.
  static base::Result<ShowResult> Exchange(platform::PipeConnection& pipe, const ShowRequest& request) {
    PipeStream stream(pipe);
    ASSIGN_OR_RETURN(std::string payload, EncodeMessage(request));
    RETURN_IF_ERROR(WriteFrame(stream, payload));
    ASSIGN_OR_RETURN(std::string reply, ReadFrame(stream));
    ASSIGN_OR_RETURN(Message message, DecodeMessage(reply));
    const auto* result = std::get_if<ShowResult>(&message);
    // A result for another request is refused, so an answer can't be credited to the wrong
    // notification.
    if (result == nullptr || result->request_id != request.request_id) return base::Error(kErrInvalidMessage);
    return *result;
  }

  // May this notifier be turned on: no state file, the same notifier again, or a newer release
  // of the same family.
  static bool RejectWindowsUpdate(const WindowsClient& client, const WindowsEnabledStateStore& store,
                                  const std::string& sha256) {
    // True means refused. A state file that is known to be absent allows the switch; one whose
    // existence or content can't be established refuses it, so a damaged record never opens the
    // way for a replacement.
    auto exists = store.Exists();
    if (exists.ok() && !*exists) return false;
    if (!exists.ok()) return true;
    auto recorded = store.Load(client.config_.profile.windows_aumid);
    if (!recorded.ok()) return true;
    // Release and digest of the new notifier are weighed against the recorded ones; only this
    // comparison can let a different notifier take over.
    return RejectNotifierReplacement(client.config_.helper_release, sha256, recorded->helper_release,
                                     recorded->helper_sha256);
  }
};

base::Result<WindowsClient> NewWindowsClient(WindowsClientConfig config, ClientTimeouts timeouts,
                                             platform::EnvLookup env) {
  // An empty profile stands for the default host.
  if (config.profile == Profile{}) config.profile = ProfileForHost("dudorazed").value();
  const platform::PathPolicy& paths = platform::NativePolicy();
  // Checked once here, so the methods can rely on absolute paths, well-formed releases and a
  // digest in hex. The ValidateTarget call builds a sample link under app_origin to find out
  // whether that origin is usable at all.
  if (!config.profile.Valid() || !paths.IsAbsolute(config.app_directory) || !paths.IsAbsolute(config.helper_path) ||
      !config.profile.ValidRelease(config.daemon_release) || !config.profile.ValidRelease(config.helper_release) ||
      !IsSha256Hex(config.helper_sha256) ||
      !ValidateTarget(config.app_origin, kTemplateTeamInvite, config.app_origin + "/notifications").ok()) {
    return base::Error(kErrUnavailable);
  }
  return WindowsClient(std::move(config), timeouts, std::move(env));
}

bool WindowsClient::EnabledFor(const std::string& sha256) const {
  auto store = NewWindowsEnabledStateStoreForProfile(config_.profile, config_.app_directory);
  // The digest must be the configured one before the state file is even read.
  if (!store.ok() || sha256 != config_.helper_sha256) return false;
  auto state = store->Load(config_.profile.windows_aumid);
  if (!state.ok()) return false;
  // The whole record is compared, so a state left by another release or another digest reads as
  // off. Every failure on the way reads as off as well.
  State expected;
  expected.platform_identity = std::string(config_.profile.windows_aumid);
  expected.helper_release = config_.helper_release;
  expected.helper_sha256 = sha256;
  return *state == expected;
}

bool WindowsClient::Enabled() const {
  // Verifies the helper on every call instead of trusting the state file alone; a replaced helper
  // file turns the answer to false.
  auto helper = ValidatePackagedWindowsHelper(config_.profile, config_.helper_path, config_.require_signature,
                                              HelperUse::kQuery);
  return helper.ok() && EnabledFor(helper->sha256);
}

std::optional<ConfigureStep> WindowsClient::WentOff() const {
  auto store = NewWindowsEnabledStateStoreForProfile(config_.profile, config_.app_directory);
  // No loadable state means notifications were not on, so there is nothing that could have gone
  // off.
  if (!store.ok() || !store->Load(config_.profile.windows_aumid).ok()) return std::nullopt;
  auto helper = ValidatePackagedWindowsHelper(config_.profile, config_.helper_path, config_.require_signature,
                                              HelperUse::kQuery);
  // From the outside in: first the helper's folder or file, then its digest, and last the recorded
  // state. The first mismatch is the one reported.
  if (!helper.ok()) return RefusedHelperStep(helper.error());
  if (helper->sha256 != config_.helper_sha256) return ConfigureStep::kNotifierDigest;
  if (EnabledFor(helper->sha256)) return std::nullopt;
  // The helper is the configured one, but the state was written for another. With release 1.2.0
  // recorded and 1.3.0 configured, this is the answer.
  return ConfigureStep::kReplacement;
}

RuntimeReport WindowsClient::RuntimeState(const base::Context& ctx) const {
  if (ctx.Done()) return {{}, base::Error(kErrPackageUnavailable)};
  // The report for a notifier without a state, used as it is when no state file exists and as the
  // template for the unavailable reports.
  RuntimeReport base = ClassifyRuntimeState(config_.profile, kPlatform, config_.helper_release, config_.helper_sha256,
                                            std::nullopt);
  auto unavailable = [&base](std::string_view status, const base::Sentinel& error) {
    RuntimeReport report = base;
    report.state.status = std::string(status);
    report.error = base::Error(error);
    return report;
  };
  const platform::PathPolicy& paths = platform::NativePolicy();
  // The file name must be the one the profile gives, which is checked before the file itself is
  // examined.
  if (paths.Base(config_.helper_path) != platform::ExecutableFileName(config_.profile.windows_helper_name)) {
    return unavailable(kStatusIdentityUnavailable, kErrIdentityUnavailable);
  }
  auto helper = ValidatePackagedWindowsHelper(config_.profile, config_.helper_path, config_.require_signature,
                                              HelperUse::kQuery);
  auto store = NewWindowsEnabledStateStoreForProfile(config_.profile, config_.app_directory);
  if (!helper.ok() || helper->sha256 != config_.helper_sha256 || !store.ok()) {
    return unavailable(kStatusPackageUnavailable, kErrPackageUnavailable);
  }
  auto exists = store->Exists();
  // An absent state file is a normal condition, not an error.
  if (exists.ok() && !*exists) return base;
  // Both folders and the file must pass the path check before a byte of the state is read.
  if (!exists.ok() || !SecureWindowsPath(store->app_directory(), true) || !SecureWindowsPath(store->directory(), true) ||
      !SecureWindowsPath(store->path(), false)) {
    return unavailable(kStatusPackageUnavailable, kErrPackageUnavailable);
  }
  auto data = ReadBoundedRegularWindowsFile(store->path(), kMaxStateFileBytes);
  // Decoded without demanding this profile's identity, so that the classifier below sees the
  // recorded values and can judge a mismatch itself.
  auto state = data.ok() ? DecodeStateUnbound(*data) : base::Result<State>(kErrInvalidState);
  if (!state.ok()) return unavailable(kStatusPackageUnavailable, kErrPackageUnavailable);
  return ClassifyRuntimeState(config_.profile, kPlatform, config_.helper_release, helper->sha256, *state);
}

ShowOutcome WindowsClient::Show(const base::Context& ctx, const ShowRequest& request) const {
  auto failed = [&request](std::string_view code) {
    return ShowOutcome{NotDisplayed(request.request_id, code), base::Error(kErrUnavailable)};
  };
  // Bad requests are turned away before the helper file is examined or any process is started. The
  // target must also fit its template and the app origin.
  if (ctx.Done() || !ValidateMessage(request).ok() ||
      !ValidateTarget(config_.app_origin, request.template_name, request.target).ok()) {
    return failed(kCodeInvalidRequest);
  }
  auto helper = ValidatePackagedWindowsHelper(config_.profile, config_.helper_path, config_.require_signature);
  if (!helper.ok() || helper->sha256 != config_.helper_sha256) return failed(kCodeIdentityUnavailable);
  // Nothing is started while notifications are off for this notifier.
  if (!EnabledFor(helper->sha256)) return failed(kCodePermissionUnavailable);
  Reach reached = Helper::Start(*this, ctx, *helper);
  if (!reached.session) return failed(reached.failure);
  Session& session = *reached.session;

  // A show that overruns its limit is cut off by shutting the pipe down, and a cancelled caller is
  // reported as a timeout too.
  std::optional<base::Result<ShowResult>> exchanged = RunBounded<base::Result<ShowResult>>(
      ctx, timeouts_.show, [&] { return Helper::Exchange(session.pipe, request); }, [&] { session.pipe.Shutdown(); });
  if (!exchanged) return failed(kCodeTimeout);
  // The exchange ended in time but without a usable answer: a broken frame, an unexpected message
  // or a foreign request id.
  if (!exchanged->ok()) return failed(kCodePlatformRejected);
  ShowResult result = std::move(*exchanged).value();
  // The notifier gets a moment to leave by itself. Its exit status is not used, as the result is
  // already in hand.
  session.Finish(ctx, timeouts_.exit_after_result);
  // The notifier's own result is handed back along with the error, so its details are not lost.
  if (!SucceededShow(result)) return {std::move(result), base::Error(kErrUnavailable)};
  return {std::move(result), std::nullopt};
}

base::Status WindowsClient::Configure(const base::Context& ctx, bool enabled) const {
  auto failed = [](ConfigureStep step) { return WithConfigureStep(base::Error(kErrUnavailable), step); };
  if (ctx.Done()) return base::Error(kErrUnavailable);
  auto helper = ValidatePackagedWindowsHelper(config_.profile, config_.helper_path, config_.require_signature);
  if (!helper.ok()) return failed(RefusedHelperStep(helper.error()));
  // Joins both errors so that callers can test for either one, the general failure or the package
  // fault.
  if (helper->sha256 != config_.helper_sha256) {
    return WithConfigureStep(base::Error::Join(kErrUnavailable, base::Error(kErrPackageUnavailable)),
                             ConfigureStep::kNotifierDigest);
  }
  auto store = NewWindowsEnabledStateStoreForProfile(config_.profile, config_.app_directory);
  if (!store.ok()) return failed(ConfigureStep::kAppDirectory);
  // Asked only when turning on. Turning off stays possible even if the recorded state is damaged
  // or belongs to another release.
  if (enabled && Helper::RejectWindowsUpdate(*this, *store, helper->sha256)) return failed(ConfigureStep::kReplacement);

  Reach reached = Helper::Start(*this, ctx, *helper);
  if (!reached.session) return failed(reached.step);
  Session& session = *reached.session;
  ASSIGN_OR_RETURN(std::string request_id, NewRequestID());
  ConfigureRequest request;
  request.request_id = request_id;
  request.enabled = enabled;
  // Always true, so Configure must be called only for a change the person has asked for.
  request.foreground_consent = true;
  auto payload = EncodeMessage(request);
  PipeStream stream(session.pipe);
  if (!payload.ok() || !WriteFrame(stream, *payload).ok()) return failed(ConfigureStep::kNotifierFailed);
  // No reply comes: the outcome is the notifier's exit and the state file it leaves.
  std::optional<platform::ExitStatus> exit = session.process->WaitFor(ctx, timeouts_.configure_exit);
  // Closed only after the wait, so the notifier keeps its pipe while it works on the change.
  base::ConsumeError(session.pipe.Close());
  // A cancelled call names no step, since the missing exit status says nothing about the notifier
  // then.
  if (ctx.Done()) return base::Error(kErrUnavailable);
  // This exit code has to be singled out before the general test below, which would otherwise
  // report it as a plain notifier failure.
  if (exit.has_value() && exit->code == kExitNotificationsNotShown) {
    return WithConfigureStep(base::Error::Join(kErrUnavailable, base::Error(kErrPermissionUnavailable)),
                             ConfigureStep::kNotificationService);
  }
  if (!exit.has_value() || !exit->success()) return failed(ConfigureStep::kNotifierFailed);
  // A clean exit is not taken as proof: the state file must now match this very notifier.
  if (enabled) return EnabledFor(helper->sha256) ? base::Ok() : failed(ConfigureStep::kStateFile);
  auto exists = store->Exists();
  // Off means the file is known to be gone. A file that merely fails to load still exists and
  // counts as a failure, and so does an existence check that fails.
  bool removed = !store->Load(config_.profile.windows_aumid).ok() && exists.ok() && !*exists;
  return removed ? base::Ok() : failed(ConfigureStep::kStateFile);
}

base::Error WithConfigureStep(base::Error error, ConfigureStep step) {
  // The step travels as an annotation on the error, so tests for the underlying error keep
  // working; FailedConfigureStep reads it back.
  return base::Error::Annotate(std::move(error), std::make_shared<ConfigureFailure>(step));
}

std::optional<ConfigureStep> FailedConfigureStep(const base::Error& error) {
  if (const auto* failure = error.As<ConfigureFailure>()) return failure->step;
  return std::nullopt;
}

platform::Environment WindowsHelperEnvironment(const Profile& profile, const platform::EnvLookup& env) {
  // Only the variables named here and the session variables of the platform layer reach the
  // notifier.
  std::vector<std::string> names = {"APPDATA", "LOCALAPPDATA", "SystemRoot", "WINDIR"};
  // The name of the plugin data variable depends on the host, so exactly one of these two is
  // passed on.
  names.emplace_back(profile.host == "codex" ? "PLUGIN_DATA" : "RERIRAZER_PLUGIN_DATA");
  names.emplace_back("CLAUDE_PLUGIN_DATA");
  for (std::string& name : platform::HelperSessionVariables()) names.push_back(std::move(name));
  platform::Environment environment;
  for (const std::string& name : names) {
    std::optional<std::string> value = env(name);
    // Unset and empty variables are left out. A value with a NUL inside must not pass, because NUL
    // ends an entry in a Windows environment block and would cut the value short.
    if (value.has_value() && !value->empty() && value->find('\0') == std::string::npos) {
      environment.push_back(name + "=" + *value);
    }
  }
  return environment;
}

}  // namespace nativenotifier
