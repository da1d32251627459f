/*
 * Works out which runs of missing packets to ask for again, and writes each request as an 8-byte
 * datagram. due() scans the window from its read position, joins neighbouring missing numbers into
 * runs and passes each to ask(), which applies the rate limit and records the attempt per sequence
 * number. Those records then decide when a number is due again, when next_wake() wants another
 * look and when gave_up() lets the first hole go. They are indexed like the window's slots, so a
 * record counts only while its stored number matches.
 */
#include "stream/ap1_resend.hpp"

#include <algorithm>

#include "util/big_endian.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::uint8_t kRequestHeader0 = 0x80;
constexpr std::uint8_t kRequestHeader1 = 0xD5;

}  // namespace

std::array<std::uint8_t, kResendRequestSize> resend_request_datagram(const ResendRequest& request) {
  std::array<std::uint8_t, kResendRequestSize> out{};
  util::BigEndianWriter w(out);
  w.u8(kRequestHeader0);
  w.u8(kRequestHeader1);
  w.u16(request.number);
  w.u16(request.first);
  w.u16(request.count);
  return out;
}

std::chrono::steady_clock::duration window_duration(const RtpReorderBuffer& window) {
  const auto& d = window.description;
  if (d.sample_rate == 0 || d.channels == 0) return std::chrono::milliseconds(0);
  // Sample counts cover all channels, so 704 samples in stereo are 352 frames; at 44,100 Hz the 32
  // slots then stand for about 255 ms.
  const std::uint64_t frames = std::min(window.max_samples, window.silence_len) / d.channels;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::microseconds(kReorderSlots * frames * 1'000'000 / d.sample_rate));
}

bool ResendRequests::is_due(std::uint16_t seq, Clock::time_point now) const {
  const Asked& a = asked_[seq % kReorderSlots];
  if (a.seq != seq || a.times == 0) return true;
  return a.times < kResendAsksPerPacket && now - a.at >= retry_after_;
}

bool ResendRequests::ask(std::uint16_t first, std::uint16_t count, Clock::time_point now) {
  // Once the ring is full, sent_next_ points at the oldest of the last 50 requests. A refusal
  // leaves the packet records untouched, so the run stays due for a later call.
  if (sent_count_ == sent_at_.size() && now - sent_at_[sent_next_] < std::chrono::seconds(1)) {
    ++held_back_;
    return false;
  }
  sent_at_[sent_next_] = now;
  sent_next_ = (sent_next_ + 1) % sent_at_.size();
  sent_count_ = std::min(sent_count_ + 1, sent_at_.size());
  for (std::uint16_t i = 0; i < count; ++i) {
    const auto seq = static_cast<std::uint16_t>(first + i);
    Asked& a = asked_[seq % kReorderSlots];
    // Numbers 32 apart share a record, so another number's count must not carry over.
    if (a.seq != seq) a = Asked{seq, 0, {}};
    ++a.times;
    a.at = now;
  }
  // Runs are parted by at least one number left out, so 32 slots give at most 16 requests and due_
  // cannot overflow.
  due_[due_count_++] = ResendRequest{next_number_++, first, count};
  ++requests_sent_;
  packets_asked_ += count;
  return true;
}

const ResendRequests::Asked* ResendRequests::waited_on(const RtpReorderBuffer& window, bool& asked) const {
  asked = false;
  if (window.first_packet || seq_diff(window.write_seq, window.read_seq) <= 0) return nullptr;
  const ReorderSlot& slot = window.slots[window.read_seq % kReorderSlots];
  if (slot.ready && slot.seq == window.read_seq) return nullptr;
  const Asked& a = asked_[window.read_seq % kReorderSlots];
  asked = a.seq == window.read_seq && a.times > 0;
  return &a;
}

std::optional<ResendRequests::Clock::time_point> ResendRequests::next_wake(const RtpReorderBuffer& window,
                                                                           Clock::time_point now) const {
  bool asked = false;
  const Asked* a = waited_on(window, asked);
  if (!a) return std::nullopt;
  // One held back by the second's limit is tried again then.
  if (!asked) return now + retry_after_;
  return a->at + retry_after_;
}

bool ResendRequests::gave_up(const RtpReorderBuffer& window, Clock::time_point now) const {
  bool asked = false;
  const Asked* a = waited_on(window, asked);
  // With both requests sent on time, the hole is let go two retry_after_ periods after the first
  // one.
  return a && asked && a->times >= kResendAsksPerPacket && now - a->at >= retry_after_;
}

std::span<const ResendRequest> ResendRequests::due(const RtpReorderBuffer& window, Clock::time_point now) {
  due_count_ = 0;
  // A packet held beyond the far edge moves the window on with the next take: ask after it.
  if (window.first_packet || window.beyond.ready) return {};
  // What the window has passed is done with, however it ended: the same number comes round
  // again after 65,536 packets.
  for (auto& a : asked_)
    if (seq_diff(a.seq, window.read_seq) < 0) a.times = 0;

  // The signed difference survives the wrap: reading at 65534 with 2 the newest gives 4, so 65534,
  // 65535, 0 and 1 are checked.
  const int known = seq_diff(window.write_seq, window.read_seq);
  const int span = std::min(known, static_cast<int>(kReorderSlots));
  int run_start = -1;
  bool spent = false;
  const auto close_run = [&](int end) {
    if (run_start < 0 || spent) return;
    spent = !ask(static_cast<std::uint16_t>(window.read_seq + run_start), static_cast<std::uint16_t>(end - run_start),
                 now);
    run_start = -1;
  };
  for (int i = 0; i < span; ++i) {
    const auto seq = static_cast<std::uint16_t>(window.read_seq + i);
    const ReorderSlot& slot = window.slots[seq % kReorderSlots];
    const bool missing = !slot.ready || slot.seq != seq;
    if (missing && is_due(seq, now)) {
      if (run_start < 0) run_start = i;
    } else {
      close_run(i);
    }
  }
  // Closes a run that reaches the end of the scan. Reading at 100 with 102 and 105 held, the loop
  // asks for 100 and 101, and this call for 103 and 104.
  close_run(span);
  return std::span<const ResendRequest>(due_.data(), due_count_);
}

}  // namespace ferrowind::stream
