// Named pipes with CreateNamedPipeW and an owner-only access list: not written yet. Creating a
// server or opening a pipe answers kUnsupported, so no connection exists to call the rest on.
#include "platform/named_pipe.h"

#include <utility>

#include "platform/error.h"
#include "platform/windows/system_error.h"

namespace platform {

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : socket_(std::move(other.socket_)),
      peer_(std::move(other.peer_)),
      instance_(std::move(other.instance_)),
      instance_path_(std::move(other.instance_path_)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    base::ConsumeError(Close());
    socket_ = std::move(other.socket_);
    peer_ = std::move(other.peer_);
    instance_ = std::move(other.instance_);
    instance_path_ = std::move(other.instance_path_);
  }
  return *this;
}

PipeConnection::~PipeConnection() { base::ConsumeError(Close()); }

base::Result<std::size_t> PipeConnection::Read(std::span<char>) { return windows::NotYetSupported("read pipe"); }

base::Result<std::size_t> PipeConnection::Write(std::string_view) { return windows::NotYetSupported("write pipe"); }

void PipeConnection::Shutdown() {}

base::Status PipeConnection::Close() { return socket_.Close(); }

base::Result<PipeConnection> OpenPipe(const std::string& name) {
  if (!IsPipeName(name)) return windows::PathError("open pipe", name, kInvalidArgument);
  return windows::NotYetSupported("open pipe " + name);
}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : socket_(std::move(other.socket_)),
      socket_path_(std::move(other.socket_path_)),
      instance_(std::move(other.instance_)),
      instance_path_(std::move(other.instance_path_)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    Release();
    socket_ = std::move(other.socket_);
    socket_path_ = std::move(other.socket_path_);
    instance_ = std::move(other.instance_);
    instance_path_ = std::move(other.instance_path_);
  }
  return *this;
}

PipeServer::~PipeServer() { Release(); }

void PipeServer::Release() { base::ConsumeError(socket_.Close()); }

base::Result<PipeServer> PipeServer::Create(const std::string& name) {
  if (!IsPipeName(name)) return windows::PathError("create pipe", name, kInvalidArgument);
  return windows::NotYetSupported("create pipe " + name);
}

base::Result<PipeConnection> PipeServer::Accept() { return windows::NotYetSupported("accept pipe client"); }

}  // namespace platform
