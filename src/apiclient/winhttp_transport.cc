// The transport over WinHTTP, with the system's TLS, trust store and proxy settings. Each
// transport opens one WinHTTP session, in asynchronous mode: WinHTTP keeps the session's
// connections alive between exchanges and lends them to whichever thread asks next, and the
// thread of an exchange waits for each step itself, so that a cancelled context, a passed bound or
// a stalled transfer ends the exchange by closing its request handle, the one way WinHTTP gives
// to end a request in flight.
//
// Wine's WinHTTP keeps the connections of every session of a process in one pool, so there a
// session of its own does not give an exchange a connection of its own: one not safe to repeat
// could go out on a connection an earlier exchange left open just as the service closes it, and
// end with its outcome unknown (a lease release lost that way leaves the lease held until it
// lapses). Under Wine no exchange leaves its connection open.
//
// WinHTTP follows redirects, keeps cookies and decompresses only when asked; here the first two
// are turned off for every request and the third is never asked for (Wine refuses the option
// anyway), so a gzip body comes back as it was sent.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/text_rules.h"
#include "apiclient/transport.h"
#include "platform/env.h"
#include "platform/wine.h"

namespace apiclient {
namespace {

using Clock = std::chrono::steady_clock;

// Each byte of header text as one UTF-16 unit, as WinHTTP takes header text: every header sent
// passed ValidateHeaders, so this is plain text.
std::wstring WidenBytes(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// What WinHTTP made of the answer's header bytes, back in the system code page they were read in.
std::string NarrowHeaders(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> WidenUtf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

base::Error Failed(std::string_view why) {
  return base::Error::Tagged(kTransportFailed, std::string(kTransportFailed.text) + ": " + std::string(why));
}

// The failure of a WinHTTP call. Both codes a failed TLS handshake or an untrusted certificate
// comes back as (Windows reports the second, Wine the first) read the same.
base::Error FailedWith(DWORD code) {
  struct Known {
    DWORD code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {ERROR_WINHTTP_TIMEOUT, "timed out"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "host name not resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "cannot connect"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "connection reset"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid answer"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "TLS failed"},
      {ERROR_WINHTTP_SECURE_FAILURE, "TLS failed"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unsupported scheme"},
      {ERROR_WINHTTP_INVALID_URL, "invalid URL"},
  };
  for (const Known& k : kKnown) {
    if (k.code == code) return Failed(std::string(k.text) + " (WinHTTP " + std::to_string(code) + ")");
  }
  return Failed("WinHTTP error " + std::to_string(code));
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
// A session, closed when the transport and every exchange on it let go of it.
using SharedSession = std::shared_ptr<void>;

// What the callbacks of one request tell the thread that waits on them, and what its steps lend
// WinHTTP.
struct Progress {
  // The body WinHTTP sends and the buffer it writes a body source's pieces from and reads the
  // answer into live as long as this state: after an exchange that gave up has returned, WinHTTP
  // may still use them. The thread of the exchange touches them only between steps.
  std::string body;
  std::vector<char> buffer;

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  bool completed = false;  // the step in flight ended
  DWORD error = 0;         // ... with this error, 0 when it succeeded
  DWORD bytes = 0;         // what a read produced
  bool canceled = false;   // the context was cancelled
  bool closed = false;     // WinHTTP let go of the handle: no callback follows
  // This state's own reference while WinHTTP may still call back, dropped when it lets go: a
  // request closed in the middle of a step may report its end long after the exchange gave up.
  std::shared_ptr<Progress> held_by_winhttp;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (progress == nullptr) return;
  std::unique_lock lock(progress->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      progress->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      progress->completed = true;
      progress->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      progress->completed = true;
      progress->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last callback: the state may go once the lock is let go.
      std::shared_ptr<Progress> last = std::move(progress->held_by_winhttp);
      progress->closed = true;
      progress->changed.notify_all();
      lock.unlock();
      return;
    }
    default:
      return;
  }
  progress->changed.notify_all();
}

// How a kept connection the server has closed fails the exchange that meets it, before any answer.
bool KeptConnectionClosed(DWORD code) {
  return code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// Why the wait for a step ended before the step did.
enum class Stop { kNone, kCanceled, kDeadline, kTimedOut, kTooSlow };

// The bounds of one exchange: its end (the request's time-out or the context's deadline, the
// nearer one) and its lowest speed, measured on the body bytes of each window.
class Bounds {
 public:
  Bounds(const base::Context& ctx, const TransportRequest& request) : low_speed_(request.low_speed) {
    const Clock::time_point now = Clock::now();
    if (request.timeout.count() > 0) end_ = now + request.timeout;
    if (auto deadline = ctx.Deadline(); deadline && *deadline <= end_) {
      end_ = *deadline;
      deadline_binds_ = true;
    }
    if (low_speed_.bytes_per_second > 0) check_at_ = now + std::max(low_speed_.window, std::chrono::seconds(1));
  }

  void Received(std::size_t bytes) { received_ += bytes; }

  // kNone while the exchange may go on; moves the speed window along when it is due.
  Stop Check(Clock::time_point now) {
    if (now >= end_) return deadline_binds_ ? Stop::kDeadline : Stop::kTimedOut;
    if (now >= check_at_) {
      const auto window = std::max(low_speed_.window, std::chrono::seconds(1));
      if (received_ - received_at_check_ < low_speed_.bytes_per_second * static_cast<std::size_t>(window.count())) {
        return Stop::kTooSlow;
      }
      received_at_check_ = received_;
      check_at_ = now + window;
    }
    return Stop::kNone;
  }

  Clock::time_point NextLook() const { return std::min(end_, check_at_); }

  // The longest a single WinHTTP step may take on its own, for WinHTTP's own time-outs (the
  // waits here end the exchange first).
  DWORD StepMillis() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    const auto cap = std::chrono::milliseconds(std::numeric_limits<int>::max());
    return static_cast<DWORD>(std::clamp(left + std::chrono::seconds(5), std::chrono::milliseconds(1), cap).count());
  }

 private:
  LowSpeedLimit low_speed_;
  Clock::time_point end_ = Clock::time_point::max();
  Clock::time_point check_at_ = Clock::time_point::max();
  bool deadline_binds_ = false;
  std::size_t received_ = 0;
  std::size_t received_at_check_ = 0;
};

// One request handle and the state its callbacks share with the thread of the exchange.
class Exchange {
 public:
  Exchange(SharedSession session, HINTERNET connection, HINTERNET request)
      : session_(std::move(session)), connection_(connection), request_(request),
        progress_(std::make_shared<Progress>()) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { Close(); }

  HINTERNET handle() const { return request_; }
  const SharedSession& session() const { return session_; }
  const std::shared_ptr<Progress>& progress() { return progress_; }

  // From here on the callbacks report to this exchange, and closing waits for WinHTTP to let go.
  bool Watch() {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(progress_.get());
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) return false;
    constexpr DWORD kFlags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    progress_->held_by_winhttp = progress_;
    if (WinHttpSetStatusCallback(request_, OnStatus, kFlags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      progress_->held_by_winhttp.reset();
      return false;
    }
    return true;
  }

  // Starts a step by `start` (a WinHTTP call answering whether it began) and waits for its end.
  // The error is the step's own, or why the wait gave up; it is nothing when the step succeeded.
  template <typename Start>
  std::optional<base::Error> Step(Bounds& bounds, const base::Context& ctx, Start start) {
    bool canceled = false;
    {
      std::lock_guard lock(progress_->mu);
      progress_->completed = false;
      progress_->error = 0;
      progress_->bytes = 0;
      canceled = progress_->canceled;
    }
    // A cancellation that came between steps (from a sink, say) ends the exchange before the next
    // one: a step WinHTTP finishes at once would otherwise never look at it.
    if (canceled) {
      Close();
      return ctx.Err().value_or(base::Error(base::kCanceled));
    }
    if (!start()) {
      failed_code_ = GetLastError();
      return FailedWith(failed_code_);
    }
    Stop stop = Stop::kNone;
    {
      std::unique_lock lock(progress_->mu);
      while (!progress_->completed) {
        stop = progress_->canceled ? Stop::kCanceled : bounds.Check(Clock::now());
        if (stop != Stop::kNone) break;
        progress_->changed.wait_until(lock, bounds.NextLook());
      }
      // A cancellation is the exchange's answer whatever the step ended with meanwhile: WinHTTP
      // may end it with an error of its own before this thread has looked.
      if (progress_->canceled) stop = Stop::kCanceled;
      if (stop == Stop::kNone && progress_->error == 0) return std::nullopt;
      if (stop == Stop::kNone) {
        failed_code_ = progress_->error;
        return FailedWith(failed_code_);
      }
    }
    Close();
    switch (stop) {
      case Stop::kCanceled:
        return ctx.Err().value_or(base::Error(base::kCanceled));
      case Stop::kDeadline:
        return base::Error(base::kDeadlineExceeded);
      case Stop::kTooSlow:
        return Failed("transfer too slow");
      default:
        return Failed("timed out");
    }
  }

  // The WinHTTP error the last failed step ended with; 0 when it gave up for another reason.
  DWORD FailedCode() const { return failed_code_; }

  DWORD LastRead() {
    std::lock_guard lock(progress_->mu);
    return progress_->bytes;
  }

  // Closes the request; a step in flight ends with it, and WinHTTP reports that end to the state
  // it still holds, not to this exchange. Idempotent.
  void Close() {
    if (request_ != nullptr) {
      WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    if (connection_ != nullptr) {
      WinHttpCloseHandle(connection_);
      connection_ = nullptr;
    }
    session_.reset();
  }

 private:
  SharedSession session_;  // held while the exchange uses it
  HINTERNET connection_;
  HINTERNET request_;
  std::shared_ptr<Progress> progress_;
  DWORD failed_code_ = 0;
};

// The parts of a URL WinHTTP connects and asks with.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
  bool secure = false;
};

base::Result<Target> CrackUrl(const std::string& url) {
  auto wide = WidenUtf8(url);
  if (!wide) return Failed("invalid URL");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) return FailedWith(GetLastError());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return Failed("unsupported scheme");
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.object.empty()) target.object = L"/";
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

// "Name: value" lines of the final answer's head, in the order received.
std::vector<HeaderField> ParseHead(const std::string& head) {
  std::vector<HeaderField> fields;
  std::size_t start = head.find("\r\n");  // past the status line
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      fields.push_back({std::string(internal::TrimHeaderWhitespace(line.substr(0, colon))),
                        std::string(internal::TrimHeaderWhitespace(line.substr(colon + 1)))});
    }
    start = end;
  }
  return fields;
}

// The length the head announces, when it announces one the body is framed by.
std::optional<std::size_t> ContentLength(const std::vector<HeaderField>& headers) {
  if (FindHeader(headers, "Transfer-Encoding")) return std::nullopt;
  auto text = FindHeader(headers, "Content-Length");
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// How many bytes of the answer's body are read: the request's cap plus one, or for a 204 (whose
// body should be empty) its smaller limit.
std::size_t ReadLimit(const TransportRequest& request, int status) {
  if (status == 204) return std::max<std::size_t>(request.no_content_read_limit, 1);
  return request.max_response_bytes + 1;
}

// Where a test build sends an origin instead: "host:port:to_host:to_port" as the Linux build
// takes it. Only TestTransport and the test environment fill it.
struct Route {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring to_host;
  INTERNET_PORT to_port = 0;
};

std::optional<Route> ParseRoute(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  auto port = [](std::string_view digits) -> std::optional<INTERNET_PORT> {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<INTERNET_PORT>(value);
  };
  auto from = port(parts[1]);
  auto to = port(parts[3]);
  auto host = WidenUtf8(parts[0]);
  auto to_host = WidenUtf8(parts[2]);
  if (!from || !to || !host || !to_host) return std::nullopt;
  return Route{*host, *from, *to_host, *to};
}

// A session with the system's proxy settings (none for a test's direct routes), in asynchronous
// mode, following no redirect; null with the thread's last error set when WinHTTP cannot make one.
SharedSession OpenSession(bool direct) {
  // No agent name: like the libcurl transport, no User-Agent of the library's choosing.
  HINTERNET session = WinHttpOpen(nullptr, direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) return nullptr;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  return SharedSession(session, HandleCloser());
}

class WinHttpTransport final : public Transport {
 public:
  // `direct`: no proxy, for a test build's transport to a local fake.
  WinHttpTransport(std::vector<Route> routes, bool direct)
      : routes_(std::move(routes)), direct_(direct), keeps_connections_(!platform::WineVersion()) {}

  base::Result<TransportResponse> Do(const base::Context& ctx, const TransportRequest& request) const override {
    return Run(ctx, request, nullptr);
  }
  base::Result<TransportResponse> Stream(const base::Context& ctx, const TransportRequest& request,
                                         BodySink& sink) const override {
    return Run(ctx, request, &sink);
  }

 private:
  // `retry`: whether a kept connection found closed may be replaced by a fresh one, once.
  base::Result<TransportResponse> Run(const base::Context& ctx, const TransportRequest& request, BodySink* sink,
                                      bool retry = true) const;
  base::Result<std::unique_ptr<Exchange>> Open(const TransportRequest& request) const;

  // The session whose kept connections the exchanges that may be repeated share; made by the
  // first of them, and replaced when one of its connections must not carry another exchange.
  SharedSession Shared() const;
  void Retire(const SharedSession& session) const;

  const std::vector<Route> routes_;
  const bool direct_;
  // Whether exchanges that may be repeated leave their connections to the next ones: not under
  // Wine, whose pool every session of the process shares.
  const bool keeps_connections_;
  mutable std::mutex mu_;  // guards shared_
  mutable SharedSession shared_;
};

SharedSession WinHttpTransport::Shared() const {
  std::lock_guard lock(mu_);
  if (!shared_) shared_ = OpenSession(direct_);
  return shared_;
}

// WinHTTP cannot be told to close one connection; closing its session closes them all, once the
// exchanges still running on it are done.
void WinHttpTransport::Retire(const SharedSession& session) const {
  std::lock_guard lock(mu_);
  if (shared_ == session) shared_.reset();
}

base::Result<std::unique_ptr<Exchange>> WinHttpTransport::Open(const TransportRequest& request) const {
  ASSIGN_OR_RETURN(Target target, CrackUrl(request.url));
  std::wstring connect_host = target.host;
  INTERNET_PORT connect_port = target.port;
  std::optional<std::wstring> host_header;
  for (const Route& route : routes_) {
    if (CompareStringOrdinal(route.host.c_str(), -1, target.host.c_str(), -1, TRUE) == CSTR_EQUAL &&
        route.port == target.port) {
      connect_host = route.to_host;
      connect_port = route.to_port;
      const bool default_port = target.port == (target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
      host_header = target.host + (default_port ? L"" : L":" + std::to_wstring(target.port));
      break;
    }
  }
  // A request that is not safe to send twice never travels on a kept connection, which the server
  // may have closed meanwhile: WinHTTP would send it again on a new one. WinHTTP keeps connections
  // per session, so such a request goes out on a session of its own, whose connection closes
  // with it. Under Wine every exchange does.
  const bool reuse = keeps_connections_ && MayReuseConnection(request);
  SharedSession session = reuse ? Shared() : OpenSession(direct_);
  if (!session) return FailedWith(GetLastError());
  HINTERNET connection = WinHttpConnect(session.get(), connect_host.c_str(), connect_port, 0);
  if (connection == nullptr) return FailedWith(GetLastError());
  auto method = WidenUtf8(request.method);
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (target.secure ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET handle = method ? WinHttpOpenRequest(connection, method->c_str(), target.object.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags)
                            : nullptr;
  if (handle == nullptr) {
    DWORD code = method ? GetLastError() : static_cast<DWORD>(ERROR_WINHTTP_INVALID_URL);
    WinHttpCloseHandle(connection);
    return FailedWith(code);
  }
  auto exchange = std::make_unique<Exchange>(std::move(session), connection, handle);
  if (!exchange->Watch()) return FailedWith(GetLastError());

  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!reuse) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return FailedWith(GetLastError());
  }

  // The origin's own name goes in Host when a test route sends the request elsewhere.
  if (host_header) {
    const std::wstring line = L"Host: " + *host_header;
    if (!WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return FailedWith(GetLastError());
    }
  }
  std::wstring lines;
  for (const HeaderField& h : request.headers) lines += WidenBytes(h.name) + L": " + WidenBytes(h.value) + L"\r\n";
  if (!lines.empty() &&
      !WinHttpAddRequestHeaders(handle, lines.c_str(), static_cast<DWORD>(lines.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
    return FailedWith(GetLastError());
  }
  return exchange;
}

base::Result<std::string> QueryHead(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return FailedWith(GetLastError());
  std::wstring wide(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, wide.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return FailedWith(GetLastError());
  }
  wide.resize(size / sizeof(wchar_t));
  return NarrowHeaders(wide);
}

base::Result<TransportResponse> WinHttpTransport::Run(const base::Context& ctx, const TransportRequest& request,
                                                      BodySink* sink, bool retry) const {
  if (auto err = ctx.Err()) return *err;
  RETURN_IF_ERROR(ValidateHeaders(request.headers));
  if (request.method.empty() || request.url.empty()) return Failed("empty method or URL");
  Bounds bounds(ctx, request);
  ASSIGN_OR_RETURN(std::unique_ptr<Exchange> exchange, Open(request));
  HINTERNET handle = exchange->handle();

  const int connect_millis = static_cast<int>(std::min<DWORD>(bounds.StepMillis(), kMaxConnectTimeout.count()));
  const int step_millis = static_cast<int>(bounds.StepMillis());
  WinHttpSetTimeouts(handle, connect_millis, connect_millis, step_millis, step_millis);

  base::Context::Registration cancel = ctx.OnCancel([progress = exchange->progress()] {
    std::lock_guard lock(progress->mu);
    progress->canceled = true;
    progress->changed.notify_all();
  });

  Progress& progress = *exchange->progress();
  std::vector<char>& buffer = progress.buffer;
  buffer.resize(64 * 1024);
  BodySource* source = request.body_source;
  if (source != nullptr && source->size() > std::numeric_limits<DWORD>::max()) return Failed("body too large");
  if (request.body) progress.body = *request.body;
  const DWORD body_size = static_cast<DWORD>(source != nullptr ? source->size() : progress.body.size());
  void* body = request.body ? progress.body.data() : WINHTTP_NO_REQUEST_DATA;
  const DWORD first_piece = source != nullptr ? 0 : body_size;
  auto context = reinterpret_cast<DWORD_PTR>(&progress);
  auto failed = exchange->Step(bounds, ctx, [&] {
    return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, first_piece, body_size, context);
  });
  // A source's pieces follow the head one at a time, each written from the buffer WinHTTP may still
  // hold after a give-up.
  for (DWORD sent = 0; source != nullptr && !failed && sent < body_size;) {
    auto n = source->Read(std::span<char>(buffer.data(), std::min<std::size_t>(buffer.size(), body_size - sent)));
    if (!n.ok()) return n.error();
    if (*n == 0) return Failed("body ended early");
    const auto piece = static_cast<DWORD>(*n);
    failed = exchange->Step(bounds, ctx, [&] { return WinHttpWriteData(handle, buffer.data(), piece, nullptr); });
    bounds.Received(piece);
    sent += piece;
  }
  if (!failed) failed = exchange->Step(bounds, ctx, [&] { return WinHttpReceiveResponse(handle, nullptr); });
  if (failed) {
    // A kept connection the server closed while it sat idle fails the first exchange sent on it,
    // before any answer: as a reset, or, when the close arrives after the request went out, as
    // an answer that ended before its status line ("invalid answer", as Wine reads it). An
    // exchange that may be repeated goes once more, on fresh connections (libcurl does the same;
    // Wine's WinHTTP does not do it itself).
    if (retry && KeptConnectionClosed(exchange->FailedCode()) && MayReuseConnection(request) && !ctx.Err()) {
      Retire(exchange->session());
      exchange.reset();
      cancel = {};
      if (source != nullptr) RETURN_IF_ERROR(source->Rewind());
      return Run(ctx, request, sink, false);
    }
    return *failed;
  }

  TransportResponse response;
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return FailedWith(GetLastError());
  }
  response.status = static_cast<int>(status);
  ASSIGN_OR_RETURN(std::string head, QueryHead(handle));
  response.headers = ParseHead(head);
  if (sink != nullptr) RETURN_IF_ERROR(sink->Start(response.status, response.headers));

  const std::size_t limit = ReadLimit(request, response.status);
  std::size_t received = 0;
  while (received < limit) {
    const DWORD want = static_cast<DWORD>(std::min(buffer.size(), limit - received));
    if (auto failed = exchange->Step(bounds, ctx, [&] { return WinHttpReadData(handle, buffer.data(), want, nullptr); })) {
      return *failed;
    }
    const DWORD got = exchange->LastRead();
    if (got == 0) break;
    bounds.Received(got);
    if (sink != nullptr) {
      if (auto written = sink->Write(std::string_view(buffer.data(), got)); !written.ok()) return written.error();
    } else {
      response.body.append(buffer.data(), got);
    }
    received += got;
  }
  // One byte past the cap is all a reader needs to refuse the body; the rest is never read, and
  // closing the request with it unread closes its connection.
  response.over_cap = received >= limit;
  // An answer that can have no body (204, 304) yet announces one leaves bytes on its connection
  // that would be taken for the next answer.
  if ((response.status == 204 || response.status == 304) &&
      ((ContentLength(response.headers).value_or(0) > 0) || FindHeader(response.headers, "Transfer-Encoding"))) {
    Retire(exchange->session());
  }
  // WinHTTP ends a body whose connection closed early as if it were complete.
  if (!response.over_cap && response.status != 204 && response.status != 304 && request.method != "HEAD") {
    if (auto announced = ContentLength(response.headers); announced && received < *announced) {
      return Failed("answer cut short");
    }
  }
  exchange->Close();
  return response;
}

std::vector<Route> ParseRoutes(const std::vector<std::string>& texts) {
  std::vector<Route> routes;
  for (const std::string& text : texts) {
    if (auto route = ParseRoute(text)) routes.push_back(std::move(*route));
  }
  return routes;
}

}  // namespace

#ifdef MORVANE_TEST_HOOKS
// End-to-end tests run the real program against a fake service under the build's canonical
// origin: MORVANE_TEST_CONNECT_TO ("host:port:to_host:to_port") says where that origin really is.
// MORVANE_TEST_CA_FILE has no meaning here: WinHTTP trusts only the system's store, so a test
// that needs a certificate authority adds it there.
static std::vector<Route> RoutesFromEnvironment() {
  auto connect_to = platform::Getenv("MORVANE_TEST_CONNECT_TO");
  if (!connect_to || connect_to->empty()) return {};
  return ParseRoutes({*connect_to});
}
#endif

void PrepareDefaultTransport() { DefaultTransport(); }

std::shared_ptr<const Transport> DefaultTransport() {
  // Never destroyed, as on the other systems: the process's end closes its connections.
#ifdef MORVANE_TEST_HOOKS
  static const auto* transport = [] {
    std::vector<Route> routes = RoutesFromEnvironment();
    const bool direct = !routes.empty();
    return new std::shared_ptr<const Transport>(std::make_shared<WinHttpTransport>(std::move(routes), direct));
  }();
#else
  static const auto* transport =
      new std::shared_ptr<const Transport>(std::make_shared<WinHttpTransport>(std::vector<Route>{}, false));
#endif
  return *transport;
}

#ifdef MORVANE_TEST_HOOKS
std::shared_ptr<const Transport> TestTransport(TestTransportConfig config) {
  std::vector<std::string> texts;
  for (const auto& r : config.routes) {
    texts.push_back(r.host + ":" + std::to_string(r.port) + ":" + r.to_host + ":" + std::to_string(r.to_port));
  }
  return std::make_shared<WinHttpTransport>(ParseRoutes(texts), true);
}
#endif

}  // namespace apiclient
