// The kernel keeps the user that made each socket. One request over NETLINK_SOCK_DIAG names the
// client's socket by the connection's four addresses and ports (the accepted socket's peer as its
// source, its own address as its destination) and gets that socket's record back: a lookup, not a
// walk through every connection of the system, so a flood of connections costs one request each.
// The record of a socket its owner has closed carries no inode and user: such a client is unknown,
// as is every connection when the diagnostics cannot be asked.
#include "platform/posix/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/system_error.h"

namespace platform::posix {
namespace {

// The loopback interface, which the kernel numbers 1 in every network namespace. Named in the
// lookup, it also finds a client socket bound to that interface; one bound to no interface is
// found either way.
constexpr std::uint32_t kLoopbackInterface = 1;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A netlink socket closed when it goes.
struct DiagSocket {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PeerOwner OwnerOfLoopbackPeer(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return PeerOwner::kUnknown;
  }
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return PeerOwner::kUnknown;
  }

  DiagSocket diag;
  if (diag.fd < 0) return PeerOwner::kUnknown;
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_if = kLoopbackInterface;
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (RetryOnEintr([&] {
        return ::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      }) != static_cast<ssize_t>(sizeof message)) {
    return PeerOwner::kUnknown;
  }
  // The kernel answers a lookup before the request's send returns.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = RetryOnEintr([&] { return ::recv(diag.fd, answer, sizeof answer, MSG_DONTWAIT); });
  if (n < 0) return PeerOwner::kUnknown;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // One record, or an error (none such).
  if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_len > static_cast<std::size_t>(n)) {
    return PeerOwner::kUnknown;
  }
  const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (record->id.idiag_sport != peer.sin_port || record->id.idiag_dport != local.sin_port || record->idiag_inode == 0) {
    return PeerOwner::kUnknown;
  }
  return record->idiag_uid == ::geteuid() ? PeerOwner::kCurrentUser : PeerOwner::kOtherUser;
}

}  // namespace platform::posix
