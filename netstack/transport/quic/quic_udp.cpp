/*
 * Sends and receives UDP datagrams in batches to save system calls. The sender gathers datagrams
 * for one destination in a single buffer, then hands them over as one segmented send or, failing
 * that, as a multi-message call. Callers obtain space with room(), write into it and commit() the
 * actual length, or use add() for all three. The receiver does the reverse, splitting merged
 * buffers back into single datagrams before passing them to the handler.
 */
#include "netstack/transport/quic/quic_udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace netstack::quic {
namespace {

// Repeats a call that a signal interrupted. Any other failure is returned with errno intact for
// the caller to inspect.
ssize_t retry_eintr(auto&& call) {
  ssize_t r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void UdpBatchSender::add(std::span<const std::uint8_t> datagram, const UdpEndpoint& to) {
  auto space = room(datagram.size());
  std::memcpy(space.data(), datagram.data(), datagram.size());
  commit(datagram.size(), to);
}

// Hands out space directly behind the queued bytes and flushes first if the request might not fit.
// The span is good only until the next call that sends or grows the buffer, so it should be
// followed straight away by commit().
std::span<std::uint8_t> UdpBatchSender::room(std::size_t max) {
  if (!sizes_.empty() && used_ + max > kMaxBytes) flush();
  if (buf_.size() < used_ + max) buf_.resize(used_ + max);
  return {buf_.data() + used_, max};
}

void UdpBatchSender::commit(std::size_t len, const UdpEndpoint& to) {
  if (len > kMaxBytes) {
    // Too large to batch: alone (nothing else is queued, see room()).
    ++send_calls_;
    retry_eintr([&] { return ::sendto(fd_, buf_.data() + used_, len, 0, to.data(), to.size()); });
    return;
  }
  if (!sizes_.empty()) {
    // With segmentation, the datagrams in a batch must have equal sizes except for a shorter last
    // one. After 1200, 1200 and 800 nothing more can join, because the last size differs from the
    // first; a 1300 after a 1200 can't join either.
    const bool joins = to == to_ && sizes_.size() < kMaxDatagrams && used_ + len <= kMaxBytes &&
                       (!gso_ || (len <= sizes_.front() && sizes_.back() == sizes_.front()));
    if (!joins) {
      // The new datagram was written behind the old batch. Flushing resets used_ to zero, so its
      // offset is saved first and its bytes are then moved to the front. The two ranges can
      // overlap, hence memmove.
      const std::size_t at = used_;
      flush();
      std::memmove(buf_.data(), buf_.data() + at, len);
    }
  }
  if (sizes_.empty()) to_ = to;
  used_ += len;
  sizes_.push_back(static_cast<std::uint16_t>(len));
}

void UdpBatchSender::flush() {
  if (sizes_.empty()) return;
  if (sizes_.size() == 1) {
    ++send_calls_;
    retry_eintr([&] { return ::sendto(fd_, buf_.data(), used_, 0, to_.data(), to_.size()); });
  } else if (!gso_ || !send_segmented()) {
    send_each();
  }
  used_ = 0;
  sizes_.clear();
}

// True when the batch was dealt with (sent, or dropped on a full buffer);
// false when segmentation failed and the datagrams must go one by one.
bool UdpBatchSender::send_segmented() {
  iovec iov{buf_.data(), used_};
  msghdr msg{};
  msg.msg_name = to_.data();
  msg.msg_namelen = static_cast<socklen_t>(to_.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel cuts the buffer into pieces of this size, and the last piece takes what remains:
  // 3200 bytes with a segment of 1200 leave as 1200, 1200 and 800.
  const std::uint16_t segment = sizes_.front();
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  ++send_calls_;
  if (retry_eintr([&] { return ::sendmsg(fd_, &msg, 0); }) >= 0) return true;
  // A full send buffer says nothing about segmentation support, and sending the pieces singly
  // would meet the same full buffer.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
  // The kernel or the device cannot segment (or the send failed for another
  // reason): one by one, and no more segmentation if that works.
  return false;
}

void UdpBatchSender::send_each() {
  std::array<mmsghdr, kMaxDatagrams> msgs{};
  std::array<iovec, kMaxDatagrams> iovs{};
  const std::size_t n = sizes_.size();
  std::size_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{buf_.data() + off, sizes_[i]};
    off += sizes_[i];
    msgs[i].msg_hdr.msg_name = to_.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < n) {
    ++send_calls_;
    // The call may accept only part of the batch. If it takes 3 of 5, done becomes 3 and the next
    // round starts at the fourth. An error concerns the first message not yet sent.
    const ssize_t r = retry_eintr([&] { return ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0); });
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;  // dropped; loss recovery resends
      ++done;  // this datagram cannot go; try the rest
      continue;
    }
    // With gso_ set, this point is reached only after a segmented send failed. Success from the
    // very first datagram puts the blame on segmentation; if that one had failed too, done would
    // be 1 and gso_ would stay on.
    if (done == 0 && r > 0 && gso_) gso_ = false;  // plain sends work where segmentation did not
    done += static_cast<std::size_t>(r);
  }
}

UdpBatchReceiver::UdpBatchReceiver(int fd, bool gro) : fd_(fd) {
  if (gro) {
    const int one = 1;
    // gro_ is true only if the kernel accepted the option.
    gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
}

// Returns the number of kernel messages, not of datagrams: a merged message counts once and a
// skipped one still counts. Zero means either nothing waiting or an error. The handler's spans
// point into buf_, which the next call overwrites.
std::size_t UdpBatchReceiver::receive(const Handler& on_datagram) {
  if (buf_.empty()) buf_.resize(kMessages * kMessageBytes);
  std::array<mmsghdr, kMessages> msgs{};
  std::array<iovec, kMessages> iovs{};
  std::array<sockaddr_storage, kMessages> addrs{};
  // The alignment matters because the CMSG macros read this storage as cmsghdr structures.
  struct alignas(cmsghdr) Control {
    std::array<char, CMSG_SPACE(sizeof(int)) + 64> bytes;
  };
  std::array<Control, kMessages> controls{};
  // The headers are rebuilt on each call because the kernel overwrites the name and control
  // lengths with what it actually used.
  for (std::size_t i = 0; i < kMessages; ++i) {
    iovs[i] = iovec{buf_.data() + i * kMessageBytes, kMessageBytes};
    auto& h = msgs[i].msg_hdr;
    h.msg_name = &addrs[i];
    h.msg_namelen = sizeof addrs[i];
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].bytes.data();
    h.msg_controllen = controls[i].bytes.size();
  }
  const int n = static_cast<int>(
      retry_eintr([&] { return ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(kMessages), MSG_DONTWAIT, nullptr); }));
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[i].msg_hdr;
    const std::size_t len = msgs[i].msg_len;
    if ((h.msg_flags & MSG_TRUNC) || len == 0) continue;
    // Without a UDP_GRO control message the buffer is one datagram, so the segment defaults to the
    // full length and the loop below runs once.
    std::size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        if (gso > 0) segment = static_cast<std::size_t>(gso);
      }
    }
    UdpEndpoint from;
    // Guards the copy that follows: an address longer than the endpoint can hold is skipped.
    if (h.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), h.msg_name, h.msg_namelen);
    from.resize(h.msg_namelen);
    const std::uint8_t* base = buf_.data() + static_cast<std::size_t>(i) * kMessageBytes;
    // For len = 3000 and a segment of 1200 the handler gets 1200, 1200 and 600 bytes, all with the
    // same sender address.
    for (std::size_t off = 0; off < len; off += segment) {
      on_datagram(std::span<const std::uint8_t>(base + off, std::min(segment, len - off)), from);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace netstack::quic
