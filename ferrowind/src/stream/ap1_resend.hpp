#pragma once

// What an AirPlay 1 stream asks its sender to send again. A sender keeps the packets it sent
// and answers a request on its control port with each packet asked for; the receiver asks for
// the packets its window waits on, while the window can still play them. Bounded: a packet is
// asked for at most twice, the second time only after the first had time to be answered; a
// request names at most the window's 32 packets; at most 50 requests leave a stream in any
// second. Nothing here sends, waits or logs: the receiving task sends what is due.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stream/ap1_reorder.hpp"

namespace ferrowind::stream {

inline constexpr std::size_t kResendRequestSize = 8;
inline constexpr std::size_t kResendRequestsPerSecond = 50;
inline constexpr std::uint8_t kResendAsksPerPacket = 2;

struct ResendRequest {
  // The request's own number, counted per stream.
  std::uint16_t number = 0;
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  friend bool operator==(const ResendRequest&, const ResendRequest&) = default;
};

// 0x80, 0xD5 (marker bit and type 0x55), then the number, the first sequence number and the
// count, each 16 bits big-endian.
std::array<std::uint8_t, kResendRequestSize> resend_request_datagram(const ResendRequest& request);

// The time the window's 32 packets stand for. A quarter of it is the wait before a packet is
// asked for again.
std::chrono::steady_clock::duration window_duration(const RtpReorderBuffer& window);

class ResendRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // `retry_after`: how long a request is given to be answered before its packets are asked
  // for again.
  explicit ResendRequests(Clock::duration retry_after) : retry_after_(retry_after) {}

  // The requests due now for the runs of packets the window waits on: the numbers between its
  // read position and the newest packet it holds for which it holds nothing. Valid until the
  // next call.
  std::span<const ResendRequest> due(const RtpReorderBuffer& window, Clock::time_point now);

  // When the window, waiting on its first missing packet, is next to be looked at: when that
  // packet is due to be asked for again, or when its last request has had its time and it is
  // let go. None while the window waits on nothing.
  std::optional<Clock::time_point> next_wake(const RtpReorderBuffer& window, Clock::time_point now) const;
  // The window's first missing packet was asked for as often as it is asked, and the last
  // request has had its time: the window plays on past it.
  bool gave_up(const RtpReorderBuffer& window, Clock::time_point now) const;

  std::uint64_t requests_sent() const { return requests_sent_; }
  std::uint64_t packets_asked() const { return packets_asked_; }
  // Runs left unasked for a while because the stream had sent its 50 requests of the second.
  std::uint64_t held_back() const { return held_back_; }

 private:
  struct Asked {
    std::uint16_t seq = 0;
    std::uint8_t times = 0;
    Clock::time_point at{};
  };

  bool is_due(std::uint16_t seq, Clock::time_point now) const;
  // The record of the window's first packet when the window waits on it; `asked` tells whether
  // it was asked for since it went missing.
  const Asked* waited_on(const RtpReorderBuffer& window, bool& asked) const;
  // Records the request for `count` packets from `first`, unless the second's requests are spent.
  bool ask(std::uint16_t first, std::uint16_t count, Clock::time_point now);

  Clock::duration retry_after_;
  // By the low five bits of the sequence number, as the window's slots.
  std::array<Asked, kReorderSlots> asked_{};
  // When the last 50 requests left, oldest at sent_next_ once the ring is full.
  std::array<Clock::time_point, kResendRequestsPerSecond> sent_at_{};
  std::size_t sent_next_ = 0;
  std::size_t sent_count_ = 0;
  std::array<ResendRequest, kReorderSlots> due_{};
  std::size_t due_count_ = 0;
  std::uint16_t next_number_ = 0;
  std::uint64_t requests_sent_ = 0;
  std::uint64_t packets_asked_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace ferrowind::stream
