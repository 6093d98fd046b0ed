// Batched datagram I/O on a non-blocking UDP socket (Linux).
//
// Sending: datagrams to one destination are gathered and leave in one
// sendmsg with UDP_SEGMENT (generic segmentation offload) while they have
// equal sizes (the last may be shorter); without it, or where the kernel
// refuses it, they leave in one sendmmsg. A full socket buffer drops what did
// not fit, as a single send would.
//
// Receiving: one recvmmsg reads several datagrams; with UDP_GRO on, each
// may hold several datagrams of one sender coalesced by the kernel, which
// are handed out one by one again.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace netstack::quic {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

class UdpBatchSender {
 public:
  // Most datagrams gathered into one send.
  static constexpr std::size_t kMaxDatagrams = 64;
  // Most bytes gathered into one send (a UDP datagram's payload limit).
  static constexpr std::size_t kMaxBytes = 65000;

  // `fd` stays owned by the caller; `gso` false never tries UDP_SEGMENT.
  explicit UdpBatchSender(int fd, bool gso = true) : fd_(fd), gso_(gso) {}

  // Queues a datagram; sends what is queued first when it cannot join it.
  void add(std::span<const std::uint8_t> datagram, const UdpEndpoint& to);
  // The same in two steps, for writers that build the datagram in place:
  // room for one of up to `max` bytes, then commit() of the `len` bytes
  // written at its start.
  std::span<std::uint8_t> room(std::size_t max);
  void commit(std::size_t len, const UdpEndpoint& to);
  // Sends everything queued.
  void flush();

  bool gso() const { return gso_; }
  // Send calls made so far (for benchmarks and tests).
  std::uint64_t send_calls() const { return send_calls_; }

 private:
  bool send_segmented();
  void send_each();

  int fd_;
  bool gso_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;  // bytes of buf_ queued
  std::vector<std::uint16_t> sizes_;
  UdpEndpoint to_;
  std::uint64_t send_calls_ = 0;
};

class UdpBatchReceiver {
 public:
  // Datagrams (or coalesced runs of them) read by one call.
  static constexpr std::size_t kMessages = 8;
  static constexpr std::size_t kMessageBytes = 65536;

  // Turns UDP_GRO on for `fd` when `gro` and the kernel has it.
  explicit UdpBatchReceiver(int fd, bool gro = true);

  using Handler = std::function<void(std::span<const std::uint8_t>, const UdpEndpoint& from)>;
  // Reads what is queued (one recvmmsg) and hands every datagram to
  // `on_datagram`. Returns the number of messages read; 0 when nothing was
  // queued or the read failed (errno tells).
  std::size_t receive(const Handler& on_datagram);

  bool gro() const { return gro_; }

 private:
  int fd_;
  bool gro_ = false;
  std::vector<std::uint8_t> buf_;  // allocated by the first receive
};

}  // namespace netstack::quic
