#include "daemonruntime/runtime.h"

#include <gtest/gtest.h>

#include "credentialstore/memory_backend.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "watchdaemon/errors.h"

namespace daemonruntime {
namespace {

// 32 bytes of standard base64 with padding.
constexpr char kKeyA[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr char kKeyB[] = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

TEST(DecodeKeyring, AcceptsCurrentAndPreviousKeys) {
  auto ring = DecodeKeyring("launch-abcdefgh", kKeyA, "launch-zyxwvuts", kKeyB);
  ASSERT_OK(ring);
  EXPECT_EQ(ring->size(), 2u);
  EXPECT_EQ(DecodeKeyring("launch-abcdefgh", kKeyA, "", "")->size(), 1u);
}

TEST(DecodeKeyring, RefusesMalformedSettings) {
  struct Case {
    const char* name;
    const char *current_id, *current_key, *previous_id, *previous_key;
  };
  const std::string short_key = "AAAA";
  const Case cases[] = {
      {"empty current id", "", kKeyA, "", ""},
      {"padded id", " launch-abcdefgh", kKeyA, "", ""},
      {"empty current key", "launch-abcdefgh", "", "", ""},
      {"previous id without key", "launch-abcdefgh", kKeyA, "launch-zyxwvuts", ""},
      {"previous equals current", "launch-abcdefgh", kKeyA, "launch-abcdefgh", kKeyB},
      {"key of 3 bytes", "launch-abcdefgh", short_key.c_str(), "", ""},
      {"unpadded key", "launch-abcdefgh", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "", ""},
      {"url-safe key", "launch-abcdefgh", "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw=", "", ""},
      {"key with trailing space", "launch-abcdefgh", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo= ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeKeyring(c.current_id, c.current_key, c.previous_id, c.previous_key).ok()) << c.name;
  }
}

Config ValidConfig() {
  Config config;
  config.host = credentialstore::Host::kDudorazed;
  config.server_origin = "https://api.morvane.test";
  config.app_origin = "https://app.morvane.test";
  config.current_key_id = "launch-abcdefgh";
  config.current_public_key_base64 = kKeyA;
  config.credentials = *credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                         std::make_shared<credentialstore::MemoryBackend>());
  // An absolute directory as this system writes one.
  config.app_directory = platform::NativePolicy().IsAbsolute("/home/u/.local/state/Morvane")
                             ? "/home/u/.local/state/Morvane"
                             : "C:\\Users\\u\\AppData\\Local\\Morvane";
  return config;
}

TEST(New, ValidatesTheConfiguration) {
  EXPECT_TRUE(New(ValidConfig()).ok());
  struct Case {
    const char* name;
    void (*breach)(Config&);
  };
  const Case cases[] = {
      {"plain http origin", [](Config& c) { c.server_origin = "http://127.0.0.1:8080"; }},
      {"app origin with slash", [](Config& c) { c.app_origin += "/"; }},
      {"no credentials", [](Config& c) { c.credentials = nullptr; }},
      {"no key", [](Config& c) { c.current_public_key_base64.clear(); }},
      {"relative app directory", [](Config& c) { c.app_directory = "state/Morvane"; }},
      {"unclean legacy directory", [](Config& c) { c.legacy_app_directory = "/home/u/../u/Morvane"; }},
      {"codex with legacy directory", [](Config& c) {
         c.host = credentialstore::Host::kCodex;
         c.legacy_app_directory = "/home/u/Morvane";
       }},
  };
  for (const Case& c : cases) {
    Config config = ValidConfig();
    c.breach(config);
    auto runner = New(config);
    ASSERT_FALSE(runner.ok()) << c.name;
    EXPECT_TRUE(runner.error().Is(kErrInvalidConfiguration)) << c.name;
  }
}

TEST(Disabled, FailsEveryRunAndPreflight) {
  Runner runner = Disabled();
  watchdaemon::Request request;
  request.loopback_only = true;
  EXPECT_TRUE(runner.Run(base::Context::Background(), request, nullptr).error().Is(watchdaemon::kErrInvalidConfiguration));
  EXPECT_TRUE(runner.Preflight().error().Is(watchdaemon::kErrInvalidConfiguration));
}

TEST(Runner, PreflightProvesTheAppDirectoryWritable) {
  support::TempDir scratch;
  Config config = ValidConfig();
  config.app_directory = scratch.Join("Morvane");
  auto runner = New(config);
  ASSERT_TRUE(runner.ok());
  EXPECT_TRUE(runner->Preflight().ok());
  EXPECT_TRUE(platform::ReadDir(config.app_directory)->empty());

  // A regular file where the directory should be cannot become the app directory.
  support::WriteFile(scratch.Join("file"), "x");
  config.app_directory = scratch.Join("file");
  EXPECT_TRUE(New(config)->Preflight().error().Is(watchdaemon::kErrAppDirectoryCreate));
}

}  // namespace
}  // namespace daemonruntime
