// App bundles against the fake: preparing a version's bundle and downloading each file by its
// digest, the manifest hash against golden vectors, the bundle path rule as a table, the
// preparation answer rules and the fault tables of both endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "artifact_fixture.h"
#include "support/status.h"

namespace apiclient {
namespace {

using fakeservice::Fault;
using nlohmann::json;
using testing::FakeServiceTest;
using testing::kTask;
using testing::CollectingSink;
using testing::Outcome;

// These ids are used both as text, for the fake's set-up and the request paths, and in parsed form
// through Input(). Keep them valid lower-case UUIDs, or the .value() calls there have nothing to
// return.
const std::string kApp = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
const std::string kVersion = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
// Built from the two constants above during static initialisation, which runs top to bottom within
// a file, so it must stay below them. Tests append "/prepare" or "/blobs/" plus a digest to name
// the path a fault applies to.
const std::string kPrefix = "/api/apps/" + kApp + "/versions/" + kVersion + "/bundle";

// Gives each test one app version of three small files, bound to a task that the signed-in user
// can see. Prepare() asks for that bundle with the authenticated client; Input() supplies the same
// ids to tests that call the client themselves.
class BundleTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    // Must come first, because the lines below already use fake_ and installation_.
    FakeServiceTest::SetUp();
    // The service prepares a bundle only for a task the user sees, bound to that app version.
    team_ = fake_.AddTeam("Team", {installation_.user_id});
    task_ = fake_.AddTask(team_, "Task", installation_.user_id);
    // The paths are in ascending byte order, as the manifest rule demands: "a<" sorts before "ap"
    // because '<' is 0x3C and 'p' is 0x70. The first path also holds characters that the manifest
    // hash writes as escapes, so a plain Prepare() succeeds only when client and fake escape them
    // alike.
    fake_.Control("add_app_version", {{"app_id", kApp},
                                      {"task_public_id", task_},
                                      {"version_id", kVersion},
                                      {"entry", "index.html"},
                                      {"files", json::array({{{"path", "a<b&c.css"}, {"content", "p{}"}, {"mime", "text/css"}},
                                                             {{"path", "app.js"}, {"content", "run();"}, {"mime", "text/javascript"}},
                                                             {{"path", "index.html"}, {"content", "<h1>app</h1>"}, {"mime", "text/html"}}})}});
  }
  // Built afresh on each call, so a test may change its copy without affecting others.
  AppBundlePrepareInput Input() const {
    return {uuid::Parse(team_).value(), task_, uuid::Parse(kApp).value(), uuid::Parse(kVersion).value()};
  }
  // Both ids are kept as the fake returned them, since the request body is compared with them as
  // text.
  std::string team_;
  std::string task_;
  base::Result<AppBundlePrepareResult> Prepare() { return client().PrepareAppBundle(ctx_, Input()); }
};

TEST_F(BundleTest, PrepareAndDownloadEveryFile) {
  auto bundle = Prepare();
  ASSERT_OK(bundle);
  // Copied right after the call, because back() is only the preparation request until the next
  // exchange.
  auto sent = fake_.Requests().back();
  // Compared as exact text, which also fixes the key order and the lack of spaces. The app and
  // version ids belong to the path and must not appear here.
  EXPECT_EQ(sent.body, R"({"team_id":")" + team_ + R"(","task_public_id":")" + task_ + "\"}");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_FALSE(sent.HasHeader("Idempotency-Key"));
  EXPECT_EQ(bundle->entry, "index.html");
  // Fatal on a mismatch, because files[0] is read after the loop.
  ASSERT_EQ(bundle->manifest.files.size(), 3u);

  for (const auto& f : bundle->manifest.files) {
    // A new sink per file; a shared one would run the files together and the digest would match
    // only for the first.
    CollectingSink sink;
    ASSERT_EQ(Outcome(client().DownloadAppBundleBlob(ctx_, Input().app_id, Input().version_id, f.sha256, bundle->download_token, sink)), "ok");
    EXPECT_EQ(crypto::Sha256Hex(sink.bytes), f.sha256);
    EXPECT_EQ(static_cast<std::int64_t>(sink.bytes.size()), f.size);
    auto download = fake_.Requests().back();
    EXPECT_EQ(download.Header("Accept"), "application/octet-stream");
    EXPECT_EQ(download.Header("X-Voraveva-Bundle-Token"), bundle->download_token);
  }
  // The token is good for ten minutes on the service's clock.
  fake_.Advance(std::chrono::minutes(11));
  // Eleven minutes is past the ten-minute life. Digest and token are ones that worked in the loop,
  // so only the clock can explain the refusal.
  CollectingSink late;
  EXPECT_EQ(Outcome(client().DownloadAppBundleBlob(ctx_, Input().app_id, Input().version_id, bundle->manifest.files[0].sha256,
                                                   bundle->download_token, late)),
            "403 invalid_bundle_token");
  EXPECT_TRUE(late.bytes.empty());
}

// The manifest hash is the SHA-256 of one exact JSON text: no spaces, and the keys path, size,
// sha256 and mime in that order. The expected texts are written out by hand, so a change in the
// serialiser shows up here instead of changing both sides.
TEST(AppBundleManifestHash, GoldenVectors) {
  const std::string d(64, 'a');
  struct Case {
    task::AppBundleManifest manifest;
    std::string json;
  } cases[] = {
      {{{{"index.html", 5, d, "text/html"}}}, R"({"files":[{"path":"index.html","size":5,"sha256":")" + d + R"(","mime":"text/html"}]})"},
      {{{{"a<b&c>.html", 0, d, "text/html"}, {"b.js", 20'971'520, d, "text/javascript; charset=\"utf-8\""}}},
       R"({"files":[{"path":"a\u003cb\u0026c\u003e.html","size":0,"sha256":")" + d +
           R"(","mime":"text/html"},{"path":"b.js","size":20971520,"sha256":")" + d +
           R"(","mime":"text/javascript; charset=\"utf-8\""}]})"},
      {{{{"x", 1, d, "a\x7f\u2028\u00e9\b\x01"}}},
       R"({"files":[{"path":"x","size":1,"sha256":")" + d + "\",\"mime\":\"a\x7f\\u2028\u00e9\\b\\u0001\"}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppBundleManifestHash(c.manifest).value(), crypto::Sha256Hex(c.json)) << c.json;
}

// Every file gets the same well-formed digest, because the answer rules look at the manifest alone
// and no content is fetched.
json File(const std::string& path, std::int64_t size, const std::string& mime = "text/plain") {
  return {{"path", path}, {"size", size}, {"sha256", std::string(64, 'b')}, {"mime", mime}};
}

// A preparation answer with a correct hash unless `hash` is given.
std::string Answer(json files, const std::string& entry, const std::function<void(json&)>& change = {}) {
  // The manifest is rebuilt as a struct so that the client's own hash function can supply the
  // matching hash. A case about another rule then cannot fail on the hash first.
  task::AppBundleManifest m;
  for (const auto& f : files) m.files.push_back({f["path"], f["size"], f["sha256"], f["mime"]});
  json a = {{"manifest", {{"files", files}}},
            {"manifest_hash", AppBundleManifestHash(m).value()},
            {"entry", entry},
            {"download_token", std::string(43, 'k')},
            {"expires_at", "2026-08-13T10:00:00Z"}};
  // Runs after the hash is taken, so an edit inside the manifest does not refresh it. The test is
  // needed because calling an empty std::function throws.
  if (change) change(a);
  return a.dump();
}

TEST_F(BundleTest, PrepareAnswerRules) {
  const std::string prepare = "invalid app bundle prepare response";
  const std::string manifest = "invalid app bundle manifest";
  const std::string not_holdable = "bundle names a file this system cannot hold";
  json one = json::array({File("index.html", 1)});
  json many = json::array();
  // Counting from 1000 keeps all names the same length, f1000 to f2000, so they ascend as text.
  // With f2 after f10 the order rule would be broken as well as the limit of files.
  for (int i = 0; i < 1001; ++i) many.push_back(File("f" + std::to_string(1000 + i), 1));
  // Five files of exactly 20 MiB make 100 MiB, or 104,857,600 bytes, and the sixth adds one byte.
  // No single file is over its own limit, so only the total can be refused.
  json too_big = json::array({File("a", 20'971'520), File("b", 20'971'520), File("c", 20'971'520), File("d", 20'971'520),
                              File("e", 20'971'520), File("f", 1)});
  // Each body breaks one rule and keeps the others. The token with "=" still has 43 characters,
  // the case twins are in ascending order, and the 8 MiB of padding is spaces, which JSON allows.
  // In the repeated-key case substr(1) drops the opening brace so that a second "entry" can go in
  // front. The device names are those Windows reserves, and aux.tar.gz shows that an extension
  // does not free one.
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"as sent", Answer(one, "index.html"), "ok"},
      {"extra key", Answer(one, "index.html", [](json& a) { a["note"] = 1; }), prepare},
      {"extra manifest key", Answer(one, "index.html", [](json& a) { a["manifest"]["count"] = 1; }), prepare},
      {"extra file key", Answer(one, "index.html", [](json& a) { a["manifest"]["files"][0]["url"] = "x"; }), prepare},
      {"second value", Answer(one, "index.html") + " {}", prepare},
      {"repeated key, last counts", R"({"entry":"x.html",)" + Answer(one, "index.html").substr(1), "ok"},
      {"no files", Answer(json::array(), "index.html"), prepare},
      {"1,001 files", Answer(many, "f1000"), prepare},
      {"token with =", Answer(one, "index.html", [](json& a) { a["download_token"] = std::string(42, 'k') + "="; }), prepare},
      {"zero expiry", Answer(one, "index.html", [](json& a) { a["expires_at"] = "0001-01-01T00:00:00Z"; }), prepare},
      {"entry outside the rule", Answer(one, "index.html", [](json& a) { a["entry"] = "../index.html"; }), prepare},
      {"upper-case hash", Answer(one, "index.html", [](json& a) { a["manifest_hash"] = std::string(64, 'A'); }), prepare},
      {"file of 20 MiB + 1", Answer(json::array({File("a", 20'971'521)}), "a"), manifest},
      {"100 MiB + 1 in all", Answer(too_big, "a"), manifest},
      {"case twins", Answer(json::array({File("app/Index.html", 1), File("app/index.html", 1)}), "app/index.html"), manifest},
      {"descending", Answer(json::array({File("b", 1), File("a", 1)}), "a"), manifest},
      {"device file", Answer(json::array({File("aux.tar.gz", 1), File("index.html", 1)}), "index.html"), not_holdable},
      {"device entry", Answer(json::array({File("con.html", 1)}), "con.html"), not_holdable},
      {"name ending in a dot", Answer(json::array({File("dot.", 1), File("index.html", 1)}), "index.html"), not_holdable},
      {"blank mime", Answer(json::array({File("index.html", 1, " text/html")}), "index.html"), manifest},
      {"entry differs in case", Answer(one, "Index.html"), "invalid app bundle entry"},
      {"hash of something else", Answer(one, "index.html", [](json& a) { a["manifest_hash"] = std::string(64, 'c'); }),
       "invalid app bundle manifest hash"},
      {"over 8 MiB", Answer(one, "index.html") + std::string(8'388'608, ' '), prepare},
  };
  for (const auto& c : cases) {
    // Faults are not cleared in this loop, so each case relies on the newest one being served.
    fake_.InjectFault("POST", kPrefix + "/prepare", Fault::Raw(200, c.body));
    EXPECT_EQ(Outcome(Prepare()), c.expected) << c.name;
  }
}

TEST_F(BundleTest, FaultTables) {
  // A real preparation, made before any fault is set, supplies a valid digest and token for the
  // blob cases.
  auto bundle = Prepare().value();
  // A small file limit lets the boundary be tested with short bodies. Only the blob calls use this
  // client.
  const Client limited = WithFileLimit(kSmallFileLimit);
  const std::string digest = bundle.manifest.files[0].sha256;
  const std::string blob = kPrefix + "/blobs/" + digest;
  // The blob at the limit is all 'x', which is not the content behind the digest, and still gives
  // "ok": the download does not compare bytes with the digest, so a caller must hash them itself.
  // A success status other than 200 is refused too, and an error code nested in an "error" object
  // is reported as unknown_error.
  struct Case {
    const char* name;
    std::string path;
    Fault fault;
    std::string expected;
  } cases[] = {
      {"prepare refused", kPrefix + "/prepare", Fault::Status(404, "not_found"), "404 not_found"},
      {"prepare envelope error", kPrefix + "/prepare", Fault::Raw(409, R"({"error":{"code":"conflict"}})"), "409 unknown_error"},
      {"prepare 201", kPrefix + "/prepare", Fault::Raw(201, "{}"), "201 unknown_error"},
      {"prepare redirect", kPrefix + "/prepare", Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
      {"prepare cut", kPrefix + "/prepare", Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
      {"prepare trailing", kPrefix + "/prepare", Fault::Of(Fault::Kind::kTrailingData), "invalid app bundle prepare response"},
      {"prepare extra key", kPrefix + "/prepare", Fault::Of(Fault::Kind::kExtraKey), "invalid app bundle prepare response"},
      {"prepare repeated key", kPrefix + "/prepare", Fault::Of(Fault::Kind::kDuplicateKey), "ok"},
      {"blob refused", blob, Fault::Status(410, "expired"), "410 expired"},
      {"blob redirect", blob, Fault::Of(Fault::Kind::kRedirect), "302 redirected"},
      {"blob 204", blob, Fault::Raw(204, ""), "204 unknown_error"},
      {"blob cut", blob, Fault::Of(Fault::Kind::kCutBody), "Voraveva API request failed"},
      {"blob at the limit", blob, Fault::Raw(200, std::string(kSmallFileLimit, 'x'), "application/octet-stream"), "ok"},
      {"blob over the limit", blob, Fault::Raw(200, std::string(kSmallFileLimit + 1, 'x'), "application/octet-stream"),
       "invalid app bundle blob response"},
  };
  for (const auto& c : cases) {
    fake_.InjectFault(c.path == blob ? "GET" : "POST", c.path, c.fault);
    std::string outcome;
    CollectingSink sink;
    if (c.path == blob) {
      outcome = Outcome(limited.DownloadAppBundleBlob(ctx_, Input().app_id, Input().version_id, digest, bundle.download_token, sink));
    } else {
      outcome = Outcome(Prepare());
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    // A refused answer reaches the sink not at all; a stream that breaks off may have given it
    // part of the file, which the caller drops on the error.
    if (c.expected != "ok" && c.expected != "Voraveva API request failed") {
      // For the blob over the limit this means that not even the bytes within the limit were
      // handed on before the refusal.
      EXPECT_TRUE(sink.bytes.empty()) << c.name;
    }
    // Several cases share a path, so a fault left over could answer the next one.
    fake_.ClearFaults();
  }
}

TEST_F(BundleTest, BadInputsAreRefusedBeforeSending) {
  // Leaves the final check to count only what the table below sends.
  fake_.ClearRequests();
  auto input = Input();
  CollectingSink sink;
  const std::string token(43, 'k');
  const std::string digest(64, 'a');
  // Every lambda spoils one argument and takes the rest from the valid values above; the nil cases
  // change a copy, so `input` stays good. An empty {} makes the nil UUID.
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"nil team", [&] { auto in = input; in.team_id = {}; return Outcome(client().PrepareAppBundle(ctx_, in)); }, "invalid app bundle input"},
      {"nil version", [&] { auto in = input; in.version_id = {}; return Outcome(client().PrepareAppBundle(ctx_, in)); }, "invalid app bundle input"},
      {"artifact as task", [&] { auto in = input; in.task_public_id = "a_AAAAAAAAAAAAAAAA"; return Outcome(client().PrepareAppBundle(ctx_, in)); }, "invalid app bundle input"},
      {"anonymous prepare", [&] { return Outcome(anonymous().PrepareAppBundle(ctx_, input)); }, "authenticated Task API client is required"},
      {"token with =", [&] { return Outcome(client().DownloadAppBundleBlob(ctx_, input.app_id, input.version_id, digest, std::string(42, 'k') + "=", sink)); }, "invalid app bundle blob input"},
      {"upper-case digest", [&] { return Outcome(client().DownloadAppBundleBlob(ctx_, input.app_id, input.version_id, std::string(64, 'A'), token, sink)); }, "invalid app bundle blob input"},
      {"nil app", [&] { return Outcome(client().DownloadAppBundleBlob(ctx_, {}, input.version_id, digest, token, sink)); }, "invalid app bundle blob input"},
      {"anonymous download", [&] { return Outcome(anonymous().DownloadAppBundleBlob(ctx_, input.app_id, input.version_id, digest, token, sink)); }, "authenticated app bundle client is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // The messages alone would not show that the refusal came before the exchange; this does.
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace apiclient
