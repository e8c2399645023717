// A server under test on its line transport, served on its own thread until the test finishes
// it, so no call is cut short by the end of input. The test sends lines; every line the server
// writes is kept both as written and as a parsed message (a line that is not JSON is kept as a
// JSON string), in wire order. A request waits, within the bounded wait, for the message that
// answers its id.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "jsonio/value.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace support {

// A line reader fed by the test, blocking like a pipe until a line arrives or it is closed.
class QueueReader final : public mcp::LineReader {
 public:
  void Push(std::string line);
  void Close();
  Outcome Read(std::string& line) override;
  void Interrupt() override { Close(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

class LiveServer {
 public:
  // Sees each message as it arrives, before it is kept; it may answer the server through Send.
  using MessageHook = std::function<void(LiveServer&, const jsonio::Value&)>;

  explicit LiveServer(mcp::Server& server, MessageHook on_message = {},
                      base::Context ctx = base::Context::Background());
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  void Send(std::string line);
  // Ends the input and waits for the server to stop; what Serve answered.
  base::Status Finish();

  // The line written at `index`, waiting for it; "<nothing written>" when the wait ran out.
  std::string WaitLine(std::size_t index);
  std::vector<std::string> Lines();
  std::vector<jsonio::Value> Messages();

  // Sends a request and waits for its answer: the message with that id and no method. Null when
  // none arrives within the bound (the test has then failed).
  jsonio::Value Request(std::string_view id_json, std::string_view method, std::string_view params_json);
  // The initialize request (id 0) with the given client capabilities.
  jsonio::Value Initialize(std::string_view capabilities_json = "{}");
  // The `result` of a tools/call with the given raw arguments text (the whole answer when it
  // has none), under the next request id; when no answer arrives, a string naming the request.
  jsonio::Value Call(std::string_view tool, std::string_view arguments_json);
  // The `tools` of tools/list, or null.
  jsonio::Value ListTools();

 private:
  class Writer final : public mcp::LineWriter {
   public:
    explicit Writer(LiveServer& live) : live_(live) {}
    void WriteLine(std::string_view line) override { live_.Received(line); }

   private:
    LiveServer& live_;
  };

  void Received(std::string_view line);

  MessageHook on_message_;
  QueueReader reader_;
  Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<jsonio::Value> messages_;
  int last_id_ = 0;
  base::Status status_;
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace support
