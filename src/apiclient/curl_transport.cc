// The transport over libcurl. An exchange runs on an easy handle of its own, so one transport
// object may be used from any number of threads at once; between exchanges the transport keeps
// up to kConnectionPoolSize idle handles, each with the one connection it last used, and its
// handles share TLS sessions and DNS answers, so that a new connection resumes a session instead
// of a full handshake. (libcurl cannot share one connection cache between threads that run at
// once; kept handles give each thread its own.) libcurl (and the dozens of libraries it needs) is
// loaded on the first exchange, or earlier by PrepareDefaultTransport, rather than at every start
// of the program; when it cannot be loaded every exchange fails as one that reached no service.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/text_rules.h"
#include "apiclient/transport.h"
#include "platform/descriptors.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/shared_library.h"

namespace apiclient {
namespace {

// The functions of libcurl this file calls, looked up once.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
};

base::Result<Curl> LoadCurl() {
  ASSIGN_OR_RETURN(platform::SharedLibrary library, platform::SharedLibrary::Load(MORVANE_LIBCURL_PATH));
  Curl curl;
  for (base::Status resolved : {library.Resolve("curl_global_init", curl.global_init),
                                library.Resolve("curl_easy_init", curl.easy_init),
                                library.Resolve("curl_easy_reset", curl.easy_reset),
                                library.Resolve("curl_easy_setopt", curl.easy_setopt),
                                library.Resolve("curl_easy_perform", curl.easy_perform),
                                library.Resolve("curl_easy_getinfo", curl.easy_getinfo),
                                library.Resolve("curl_easy_cleanup", curl.easy_cleanup),
                                library.Resolve("curl_easy_strerror", curl.easy_strerror),
                                library.Resolve("curl_slist_append", curl.slist_append),
                                library.Resolve("curl_slist_free_all", curl.slist_free_all),
                                library.Resolve("curl_share_init", curl.share_init),
                                library.Resolve("curl_share_setopt", curl.share_setopt),
                                library.Resolve("curl_share_cleanup", curl.share_cleanup)}) {
    RETURN_IF_ERROR(resolved);
  }
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return base::Error::Tagged(kTransportFailed, "HTTP transport failed: library initialisation failed");
  }
  return curl;
}

// libcurl, loaded and initialised by the first caller; every later caller gets the same outcome.
base::Result<const Curl*> LoadedCurl() {
  static const base::Result<Curl> loaded = LoadCurl();
  if (!loaded.ok()) return base::Error::Tagged(kTransportFailed, "HTTP transport failed: " + loaded.error().message());
  return &*loaded;
}

// Only ever called for handles and lists libcurl made, so libcurl is loaded.
const Curl& Lib() { return **LoadedCurl(); }

struct EasyCleanup {
  void operator()(CURL* handle) const { Lib().easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { Lib().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// The handles a transport keeps between exchanges, and the share of TLS sessions and DNS answers
// among all of its handles. Safe from any thread.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    // Every handle that used the share is gone before it: exchanges end before their transport.
    idle_.clear();
    if (share_ != nullptr) Lib().share_cleanup(share_);
  }

  // A handle for one exchange: the most recently used idle one, else a new one.
  EasyHandle Take() {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      EasyHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
    EasyHandle handle(Lib().easy_init());
    if (handle && Share() != nullptr) Lib().easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    return handle;
  }

  // Takes a handle back after its exchange with every option reset (its connection, TLS sessions
  // and share stay); past kConnectionPoolSize idle handles it is closed instead.
  void Give(EasyHandle handle) {
    if (!handle) return;
    Lib().easy_reset(handle.get());
    std::lock_guard lock(mu_);
    // A handle the pool has no room for closes its connection as it goes.
    if (idle_.size() < kConnectionPoolSize) idle_.push_back(std::move(handle));
  }

 private:
  // Made with the first handle; without one (out of memory) every handle keeps its own sessions.
  CURLSH* Share() {
    if (share_ != nullptr || share_failed_) return share_;
    CURLSH* share = Lib().share_init();
    bool ok = share != nullptr && Lib().share_setopt(share, CURLSHOPT_LOCKFUNC, Lock) == CURLSHE_OK &&
              Lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, Unlock) == CURLSHE_OK &&
              Lib().share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      if (share != nullptr) Lib().share_cleanup(share);
      share_failed_ = true;
      return nullptr;
    }
    share_ = share;
    return share_;
  }

  static std::mutex& LockOf(void* pool, curl_lock_data data) {
    auto& locks = static_cast<HandlePool*>(pool)->locks_;
    return locks[static_cast<std::size_t>(data) % locks.size()];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) { LockOf(pool, data).lock(); }
  static void Unlock(CURL*, curl_lock_data data, void* pool) { LockOf(pool, data).unlock(); }

  std::mutex mu_;  // guards idle_, share_ and share_failed_
  std::vector<EasyHandle> idle_;
  CURLSH* share_ = nullptr;
  bool share_failed_ = false;
  // One lock for each kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// A handle taken from the pool for one exchange and given back when it ends.
class PooledHandle {
 public:
  explicit PooledHandle(HandlePool& pool) : pool_(pool), handle_(pool.Take()) {}
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  ~PooledHandle() { pool_.Give(std::move(handle_)); }
  CURL* get() const { return handle_.get(); }
  // Closes the handle and its connection instead of giving it back.
  void Discard() { handle_.reset(); }

 private:
  HandlePool& pool_;
  EasyHandle handle_;
};

// State shared with libcurl's callbacks for one exchange.
struct Transfer {
  CURL* handle = nullptr;
  const base::Context* ctx = nullptr;
  BodySink* sink = nullptr;
  const TransportRequest* request = nullptr;
  std::size_t cap_plus_one = 0;  // set from the status by the first body bytes
  std::size_t received = 0;
  bool over_cap = false;
  bool head_delivered = false;
  std::optional<base::Error> sink_error;
  std::optional<base::Error> source_error;  // what the body source answered instead of bytes
  TransportResponse response;
};

int Status(CURL* handle) {
  long code = 0;
  Lib().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every status line (an interim 1xx included) starts a fresh header block.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back({std::string(internal::TrimHeaderWhitespace(line.substr(0, colon))),
                                   std::string(internal::TrimHeaderWhitespace(line.substr(colon + 1)))});
  }
  return line.size();
}

bool DeliverHead(Transfer& t) {
  if (t.head_delivered || t.sink == nullptr) return true;
  t.head_delivered = true;
  if (auto s = t.sink->Start(Status(t.handle), t.response.headers); !s.ok()) {
    t.sink_error = s.error();
    return false;
  }
  return true;
}

// How many bytes of the answer's body are read: the request's cap plus one, or for a 204 (whose
// body should be empty) its smaller limit.
std::size_t ReadLimit(const TransportRequest& request, int status) {
  if (status == 204) return std::max<std::size_t>(request.no_content_read_limit, 1);
  return request.max_response_bytes + 1;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  if (!DeliverHead(*t)) return 0;
  if (t->cap_plus_one == 0) t->cap_plus_one = ReadLimit(*t->request, Status(t->handle));
  size_t take = std::min(total, t->cap_plus_one - t->received);
  if (t->sink != nullptr) {
    if (auto s = t->sink->Write(std::string_view(data, take)); !s.ok()) {
      t->sink_error = s.error();
      return 0;
    }
  } else {
    t->response.body.append(data, take);
  }
  t->received += take;
  if (t->received >= t->cap_plus_one) {
    // One byte past the cap is all a reader needs to refuse the body; the rest is never read.
    t->over_cap = true;
    return 0;
  }
  return total;
}

// The next bytes of a body given by a source; an error aborts the transfer before the body is
// complete.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->request->body_source->Read(std::span<char>(buffer, size * count));
  if (!n.ok()) {
    t->source_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl sends a request again from its first byte when a kept connection turns out closed; a
// source goes back to its start, and nowhere else.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto rewound = t->request->body_source->Rewind(); !rewound.ok()) {
    t->source_error = rewound.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Where a test build sends canonical origins instead, and what it trusts there. Only
// TestTransport and the test environment fill it, and both exist only in builds with the test
// hooks.
struct TestSettings {
  std::string ca_file;
  std::vector<std::string> connect_to;  // "host:port:to_host:to_port"
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::optional<TestSettings> test) : test_(std::move(test)) {}

  base::Result<TransportResponse> Do(const base::Context& ctx, const TransportRequest& request) const override {
    return Run(ctx, request, nullptr);
  }
  base::Result<TransportResponse> Stream(const base::Context& ctx, const TransportRequest& request,
                                         BodySink& sink) const override {
    return Run(ctx, request, &sink);
  }

 private:
  base::Result<TransportResponse> Run(const base::Context& ctx, const TransportRequest& request, BodySink* sink) const;

  std::optional<TestSettings> test_;
  mutable HandlePool pool_;
};

// The caller's headers in order, and nothing of libcurl's own choosing: its default Accept,
// Expect and form Content-Type are removed, and it never adds Accept-Encoding.
HeaderList BuildHeaders(const TransportRequest& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = Lib().slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!FindHeader(request.headers, "Accept")) ok = ok && append("Accept:");
  if (!FindHeader(request.headers, "Content-Type")) ok = ok && append("Content-Type:");
  ok = ok && append("Expect:");
  HeaderList owned(list);
  if (!ok) return nullptr;
  return owned;
}

long Millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(1, d.count())); }

// The exchange's total bound: the request's time-out, cut to what is left of the context's
// deadline; nothing when neither sets one. `deadline_binds` tells whether the deadline is the
// nearer of the two.
std::optional<std::chrono::milliseconds> TotalBound(const base::Context& ctx, const TransportRequest& request,
                                                    bool& deadline_binds) {
  std::optional<std::chrono::milliseconds> bound;
  if (request.timeout.count() > 0) bound = request.timeout;
  deadline_binds = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    deadline_binds = !bound || left <= *bound;
    bound = bound ? std::min(*bound, left) : left;
  }
  return bound;
}

void SetMethodAndBody(CURL* handle, const TransportRequest& request, Transfer& t) {
  if (request.body_source != nullptr) {
    // An upload names its length first and is read from the source as it is sent.
    Lib().easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    Lib().easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size()));
    Lib().easy_setopt(handle, CURLOPT_READFUNCTION, OnRead);
    Lib().easy_setopt(handle, CURLOPT_READDATA, &t);
    Lib().easy_setopt(handle, CURLOPT_SEEKFUNCTION, OnSeek);
    Lib().easy_setopt(handle, CURLOPT_SEEKDATA, &t);
    if (request.method != "PUT") Lib().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body.has_value()) {
    Lib().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    Lib().easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") Lib().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    Lib().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    Lib().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// An answer that can have no body (204, 304) yet announces one: libcurl reads none of it, and what
// is left would be taken for the next answer on the connection.
bool BodyLeftUnread(const TransportResponse& response) {
  if (response.status != 204 && response.status != 304) return false;
  auto length = response.Header("Content-Length");
  return (length && *length != "0") || response.Header("Transfer-Encoding");
}

// libcurl names no cause for a descriptor it could not have (a CA file it could not open, a socket
// it could not make): a table full right after the failure is taken for it.
base::Error Failed(CURLcode code) {
  std::string message = std::string(kTransportFailed.text) + ": " + Lib().easy_strerror(code);
  if (platform::DescriptorsExhausted()) {
    return base::Error::Join(kTransportFailed, base::Error::Tagged(platform::kExhausted, std::move(message)));
  }
  return base::Error::Tagged(kTransportFailed, std::move(message));
}

base::Result<TransportResponse> CurlTransport::Run(const base::Context& ctx, const TransportRequest& request,
                                                   BodySink* sink) const {
  if (auto err = ctx.Err()) return *err;
  RETURN_IF_ERROR(ValidateHeaders(request.headers));
  if (request.method.empty() || request.url.empty()) {
    return base::Error::Tagged(kTransportFailed, "HTTP transport failed: empty method or URL");
  }
  ASSIGN_OR_RETURN(const Curl* curl, LoadedCurl());
  bool deadline_binds = false;
  const std::optional<std::chrono::milliseconds> bound = TotalBound(ctx, request, deadline_binds);

  PooledHandle easy(pool_);
  HeaderList headers = BuildHeaders(request);
  HeaderList routes;
  if (!easy.get() || !headers) return base::Error::Tagged(kTransportFailed, "HTTP transport failed: out of memory");
  CURL* h = easy.get();

  Transfer t;
  t.handle = h;
  t.ctx = &ctx;
  t.sink = sink;
  t.request = &request;

  curl->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A kept handle holds the one connection it used last.
  curl->easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  if (!MayReuseConnection(request)) curl->easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  SetMethodAndBody(h, request, t);
  // Zero is libcurl's "no total bound".
  curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, bound ? Millis(*bound) : 0L);
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(std::min(bound.value_or(kMaxConnectTimeout), kMaxConnectTimeout)));
  if (request.low_speed.bytes_per_second > 0) {
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed.bytes_per_second));
    curl->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, request.low_speed.window.count())));
  }
  curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (test_) {
    curl_slist* list = nullptr;
    for (const auto& route : test_->connect_to) {
      if (curl_slist* next = curl->slist_append(list, route.c_str())) list = next;
    }
    routes.reset(list);
    curl->easy_setopt(h, CURLOPT_CONNECT_TO, routes.get());
    curl->easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!test_->ca_file.empty()) curl->easy_setopt(h, CURLOPT_CAINFO, test_->ca_file.c_str());
  }

  CURLcode rc = curl->easy_perform(h);
  if (t.sink_error) return *t.sink_error;
  if (t.source_error) {
    // The request was cut short on its connection, which goes with it.
    easy.Discard();
    return *t.source_error;
  }
  if (rc == CURLE_WRITE_ERROR && t.over_cap) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return *err;
    // libcurl's clock may fire a moment before the context's own deadline passes.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds) return base::Error(base::kDeadlineExceeded);
    return Failed(rc);
  }
  if (!DeliverHead(t)) return *t.sink_error;
  t.response.status = Status(h);
  t.response.over_cap = t.over_cap;
  if (BodyLeftUnread(t.response)) easy.Discard();
  return std::move(t.response);
}

}  // namespace

#ifdef MORVANE_TEST_HOOKS
// End-to-end tests run the real program against a fake service under the build's canonical
// origin: MORVANE_TEST_CONNECT_TO ("host:port:to_host:to_port") says where that origin really
// is and MORVANE_TEST_CA_FILE which certificate authority to trust there. Read once, in test
// builds only.
std::optional<TestSettings> TestSettingsFromEnvironment() {
  auto connect_to = platform::Getenv("MORVANE_TEST_CONNECT_TO");
  if (!connect_to || connect_to->empty()) return std::nullopt;
  return TestSettings{platform::Getenv("MORVANE_TEST_CA_FILE").value_or(""), {*connect_to}};
}
#endif

void PrepareDefaultTransport() {
  // Every exchange asks again and reports the failure as its own.
  base::ConsumeError(LoadedCurl());
}

std::shared_ptr<const Transport> DefaultTransport() {
  // Never destroyed: a static destructor would close its kept connections after the TLS library
  // may already have cleaned up at exit. The system closes them with the process.
#ifdef MORVANE_TEST_HOOKS
  static const auto* transport =
      new std::shared_ptr<const Transport>(std::make_shared<CurlTransport>(TestSettingsFromEnvironment()));
#else
  static const auto* transport = new std::shared_ptr<const Transport>(std::make_shared<CurlTransport>(std::nullopt));
#endif
  return *transport;
}

#ifdef MORVANE_TEST_HOOKS
std::shared_ptr<const Transport> TestTransport(TestTransportConfig config) {
  TestSettings settings;
  settings.ca_file = std::move(config.ca_file);
  for (const auto& r : config.routes) {
    settings.connect_to.push_back(r.host + ":" + std::to_string(r.port) + ":" + r.to_host + ":" +
                                  std::to_string(r.to_port));
  }
  return std::make_shared<CurlTransport>(std::move(settings));
}
#endif

}  // namespace apiclient
