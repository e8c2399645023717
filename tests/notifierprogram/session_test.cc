// One pipe session over an in-memory stream: what the notifier requires of the client before it
// answers, which answer each outcome of the service gives, and what a configure leaves on disk.
#include "notifierprogram/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/protocol.h"
#include "nativenotifier/state_file.h"
#include "notifierprogram/pipe_server.h"
#include "platform/file.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "support/status.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "uuid/uuid.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

// Writes the client's frames into a MemoryStream, runs one ServeShowSession over it and decodes
// what came back. A session takes a hello, acknowledges it, then takes one request, which
// FakeService answers as scripted, while the enabled state is kept in a real temporary folder.
// Each new exchange needs a new MemoryStream, since the old one keeps its output. The pipe test at
// the end uses a real pipe and a second thread instead.
constexpr char kSessionOrigin[] = "https://morvane.example.com";
constexpr char kRelease[] = "1.0.0-test";
// Parentheses give 64 copies of 'a', the length of a SHA-256 in hex. Braces would make a string of
// two characters instead.
const std::string kDigest(64, 'a');

// The client's frames to read, and what the notifier wrote.
class MemoryStream final : public nn::ByteStream {
 public:
  void Send(const nn::Message& message) { Frame(nn::EncodeMessage(message).value()); }
  // Puts the payload's length in front as four bytes, highest first: 300 bytes give 00 00 01 2C.
  // It takes raw text so that a test can send a payload Send would not produce, such as an
  // overlong hello.
  void Frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    input_ += static_cast<char>(n >> 24);
    input_ += static_cast<char>(n >> 16);
    input_ += static_cast<char>(n >> 8);
    input_ += static_cast<char>(n);
    input_ += payload;
  }
  // Hands out as much as fits and is left. Once the input is used up it returns 0, which the
  // session sees as the end of the stream and not as an error.
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), input_.size() - at_);
    std::memcpy(buffer.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    output_ += data;
    return data.size();
  }
  // The messages written, decoded.
  std::vector<nn::Message> Written() {
    // Reads the output back through a second stream, leaving output_ as it is, so it can be called
    // repeatedly. The value() calls insist that the notifier wrote whole, valid frames.
    std::vector<nn::Message> messages;
    MemoryStream replay;
    replay.input_ = output_;
    while (replay.at_ < replay.input_.size()) messages.push_back(nn::DecodeMessage(nn::ReadFrame(replay).value()).value());
    return messages;
  }

 private:
  std::string input_;
  // Position of the next unread byte. It never passes the end of input_, which keeps the unsigned
  // subtraction in Read from wrapping.
  std::size_t at_ = 0;
  std::string output_;
};

// One object implements both interfaces because ServeShowSession is given a single service
// pointer, through which a show and a configure must both be reachable.
class FakeService final : public DisplayService, public ConfigurationService {
 public:
  nn::ShowOutcome Show(const base::Context&, const nn::ShowRequest&) override { return answer; }
  base::Status Configure(const base::Context&, const nn::ConfigureRequest&) override {
    ++configured;
    return configure;
  }
  nn::ShowOutcome answer;
  base::Status configure = base::Ok();
  int configured = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  // The folder must exist before the store is made for it. config_ then holds a pointer to store_,
  // so both must stay members of the same fixture and store_ must not move.
  SessionTest() {
    EXPECT_OK(platform::Mkdir(scratch_.Join("app"), 0700));
    store_ = nn::NewWindowsEnabledStateStoreForProfile(profile_, scratch_.Join("app")).value();
    config_ = {profile_, kRelease, kDigest, std::string(profile_.windows_aumid), kSessionOrigin, &store_};
    service_.answer = {Displayed(), std::nullopt};
  }

  // Agrees with config_ on release, digest and origin, so it is acknowledged as it stands; tests
  // change one field to have it refused.
  nn::Hello Hello() const {
    nn::Hello hello;
    hello.daemon_release = kRelease;
    hello.helper_release = kRelease;
    hello.helper_sha256 = kDigest;
    hello.boot_id = std::string(32, 'b');
    hello.app_origin = kSessionOrigin;
    return hello;
  }
  static nn::ShowRequest Show(std::string target = std::string(kSessionOrigin) + "/notifications") {
    nn::ShowRequest show;
    show.request_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    show.template_name = std::string(nn::kTemplateTeamInvite);
    show.target = std::move(target);
    return show;
  }
  static nn::ShowResult Displayed() {
    nn::ShowResult result;
    result.request_id = Show().request_id;
    result.displayed = true;
    result.proof = std::string(nn::kProofPlatformHistory);
    return result;
  }
  // Serves two ways: written to the store, it lets a show through; encoded, it is what a
  // successful switch-on must leave in the file.
  nn::State Enabled() const {
    nn::State state;
    state.platform_identity = std::string(profile_.windows_aumid);
    state.helper_release = kRelease;
    state.helper_sha256 = kDigest;
    return state;
  }
  base::Status Serve() { return ServeShowSession(base::Context::Background(), stream_, config_, &service_); }

  nn::Profile profile_ = nn::ProfileForHost("dudorazed").value();
  support::TempDir scratch_;
  nn::WindowsEnabledStateStore store_;
  SessionConfig config_;
  FakeService service_;
  MemoryStream stream_;
};

// A hello the notifier does not answer: another build, another origin, too long, or no hello.
TEST_F(SessionTest, OnlyTheExpectedClientIsAcknowledged) {
  std::vector<std::function<void(MemoryStream&, nn::Hello&)>> refused = {
      [](MemoryStream&, nn::Hello& h) { h.helper_sha256 = std::string(64, 'c'); },
      [](MemoryStream&, nn::Hello& h) { h.helper_release = "1.0.1-test"; },
      [](MemoryStream&, nn::Hello& h) { h.app_origin = "https://elsewhere.example"; },
      [](MemoryStream& s, nn::Hello& h) { s.Frame(nn::EncodeMessage(h).value() + std::string(1024, ' ')); },
      [](MemoryStream& s, nn::Hello&) { s.Send(Show()); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    stream_ = MemoryStream();
    nn::Hello hello = Hello();
    refused[i](stream_, hello);
    // A correct hello follows in every round. In the last two cases a bad frame already stands
    // before it, which shows that the first frame decides and a later good one does not make up
    // for it.
    stream_.Send(hello);
    EXPECT_TRUE(Serve().error().Is(nn::kErrUnavailable)) << i;
    EXPECT_TRUE(stream_.Written().empty()) << i;
  }
}

TEST_F(SessionTest, AShowIsAnsweredOnlyWhileEnabledForThisBuildAndOrigin) {
  // No state file, then one of an older release: acknowledged, then nothing.
  stream_.Send(Hello());
  stream_.Send(Show());
  EXPECT_FALSE(Serve().ok());
  // The one message is the acknowledgement: the hello was accepted, and the show after it got no
  // reply.
  ASSERT_EQ(stream_.Written().size(), 1u);
  auto ack = std::get<nn::HelloAck>(stream_.Written()[0]);
  EXPECT_EQ(ack.boot_id, Hello().boot_id);
  EXPECT_EQ(ack.identity, profile_.windows_aumid);

  nn::State older = Enabled();
  older.helper_release = "0.9.0-test";
  ASSERT_OK(store_.Write(older));
  stream_ = MemoryStream();
  stream_.Send(Hello());
  stream_.Send(Show());
  EXPECT_FALSE(Serve().ok());
  EXPECT_EQ(stream_.Written().size(), 1u);

  // The stored state is now right for this build, so the foreign origin of the target is the one
  // thing left to refuse.
  ASSERT_OK(store_.Write(Enabled()));
  stream_ = MemoryStream();
  stream_.Send(Hello());
  stream_.Send(Show("https://elsewhere.example/notifications"));
  EXPECT_FALSE(Serve().ok());
  EXPECT_EQ(stream_.Written().size(), 1u);
}

TEST_F(SessionTest, TheServicesOutcomeDecidesTheAnswer) {
  ASSERT_OK(store_.Write(Enabled()));
  nn::ShowResult unconfirmed = nn::NotDisplayed(Show().request_id, nn::kCodeDeliveryUnconfirmed);
  // Claims to be displayed but gives no proof, which the session must not pass on.
  nn::ShowResult unusable = Displayed();
  unusable.proof = "";
  struct Case {
    nn::ShowOutcome answer;
    bool ok;
    std::optional<nn::ShowResult> reply;
  };
  // With an error, a result that says "not displayed" is sent as it is, while one that claims
  // "displayed" is replaced by a platform rejection. Without an error, the result must be
  // displayed and carry a proof; otherwise the session fails and sends nothing.
  const std::vector<Case> cases = {
      {{Displayed(), std::nullopt}, true, Displayed()},
      {{unconfirmed, base::Error(nn::kErrUnavailable)}, true, unconfirmed},
      {{Displayed(), base::Error(nn::kErrUnavailable)}, true,
       nn::NotDisplayed(Show().request_id, nn::kCodePlatformRejected)},
      {{unconfirmed, std::nullopt}, false, std::nullopt},
      {{unusable, std::nullopt}, false, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    stream_ = MemoryStream();
    stream_.Send(Hello());
    stream_.Send(Show());
    service_.answer = cases[i].answer;
    EXPECT_EQ(Serve().ok(), cases[i].ok) << i;
    auto written = stream_.Written();
    // The acknowledgement comes first, so a reply makes two messages and its absence leaves one.
    ASSERT_EQ(written.size(), cases[i].reply ? 2u : 1u) << i;
    if (cases[i].reply) {
      EXPECT_EQ(std::get<nn::ShowResult>(written[1]), *cases[i].reply) << i;
    }
  }
}

TEST_F(SessionTest, AConfigureIsCarriedOutWithoutAnAnswer) {
  nn::ConfigureRequest configure;
  configure.request_id = "0d5f1c4e-8b7a-4c3e-9f21-6a5b4c3d2e1f";
  configure.enabled = true;
  configure.foreground_consent = true;
  stream_.Send(Hello());
  stream_.Send(configure);
  ASSERT_OK(Serve());
  // Just the acknowledgement: the client learns the outcome of a configure in another way than by
  // a message on this stream.
  EXPECT_EQ(stream_.Written().size(), 1u);
  EXPECT_EQ(platform::ReadFileNoFollow(store_.path(), 4096).value(), nn::EncodeState(Enabled()));

  configure.enabled = false;
  for (int round = 0; round < 2; ++round) {  // the second finds nothing to remove
    stream_ = MemoryStream();
    stream_.Send(Hello());
    stream_.Send(configure);
    ASSERT_OK(Serve());
    // The store's folder goes along with the file. The Write further down succeeds all the same,
    // so the store makes the folder again when needed.
    EXPECT_TRUE(platform::Lstat(store_.directory()).error().Is(platform::kNotExist));
  }

  // A refused configuration leaves the file alone; a second hello is no request.
  ASSERT_OK(store_.Write(Enabled()));
  service_.configure = base::Error(nn::kErrUnavailable);
  stream_ = MemoryStream();
  stream_.Send(Hello());
  stream_.Send(configure);
  EXPECT_TRUE(Serve().error().Is(nn::kErrUnavailable));
  // Load must still succeed for this identity, which shows that the refused switch-off left a
  // usable state and not merely some file.
  EXPECT_OK(store_.Load(profile_.windows_aumid));
  stream_ = MemoryStream();
  stream_.Send(Hello());
  stream_.Send(Hello());
  EXPECT_FALSE(Serve().ok());
}

// The pipe is kept only for the process that started the notifier: another process of the same
// user reaching it first is turned away unanswered, and the notifier waits for nobody else.
TEST(PipeServerTest, KeepsOnlyTheClientThatStartedTheNotifier) {
  const nn::Profile profile = nn::ProfileForHost("dudorazed").value();
  for (bool started_by_client : {true, false}) {
    SCOPED_TRACE(started_by_client ? "the client started it" : "a stranger");
    // A version 4 UUID in text form has 36 characters, four of them hyphens; without those, 32 hex
    // digits remain, the length Hello uses for its boot id. A new one per round gives each round
    // its own pipe name.
    std::string boot_id = uuid::NewV4().value().String();
    std::erase(boot_id, '-');
    // Any other process id: the notifier compares ids only.
    const std::int64_t parent = platform::CurrentProcessId() + (started_by_client ? 0 : 1);
    std::optional<base::Result<platform::PipeConnection>> accepted;
    // Accepting waits for a client, so it needs its own thread while this one connects. `accepted`
    // is read after join() alone, so it needs no lock.
    std::thread serve([&] { accepted.emplace(AcceptPipeForProfile(profile, boot_id, parent)); });
    const std::string name = nn::PipeNameForProfile(profile, boot_id).value();
    // A Result holds either a value or an error, so it starts with an error until OpenPipe
    // replaces it.
    base::Result<platform::PipeConnection> client = base::Error::New("not reached");
    // The pipe appears at some point after the thread starts, so opening is retried. This is an
    // EXPECT because an ASSERT would return past the join, and destroying a running std::thread
    // ends the whole program.
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          client = platform::OpenPipe(name);
          return client.ok();
        },
        "the notifier's pipe"));
    serve.join();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->ok(), started_by_client);
    if (started_by_client) continue;
    EXPECT_TRUE(accepted->error().Is(nn::kErrUnavailable));
    char buffer[4];
    auto n = client->Read(buffer);
    // Whether the closed pipe shows up as a read error or as an end of stream does not matter, as
    // long as no byte arrives.
    EXPECT_TRUE(!n.ok() || *n == 0);
  }
}

}  // namespace
}  // namespace notifierprogram
