// Test doubles of the line transport: a reader fed line by line from the test, and a writer
// whose lines the test can wait for. Both block like a pipe, so a test can drive a live server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/transport.h"

namespace mcp::testing {

class QueueReader final : public LineReader {
 public:
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Outcome Read(std::string& line) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !lines_.empty(); });
    if (lines_.empty()) return Outcome::kEnd;
    line = std::move(lines_.front());
    lines_.pop_front();
    return Outcome::kLine;
  }
  void Interrupt() override { Close(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

class CaptureWriter final : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The line at `index`, waiting for it to be written; a guard against hanging, not a timing.
  std::string Wait(size_t index) {
    std::unique_lock lock(mu_);
    bool arrived = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() > index; });
    return arrived ? lines_[index] : std::string("<nothing written>");
  }
  // Tests read what the server wrote with an independent JSON library.
  nlohmann::ordered_json WaitJson(size_t index) { return nlohmann::ordered_json::parse(Wait(index)); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace mcp::testing
