#include "stream/ap1_rtp.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "codec/resample.hpp"
#include "net/sender_gate.hpp"
#include "net/socket.hpp"
#include "stream/ap1_resend.hpp"
#include "stream/ntp_timing.hpp"
#include "stream/pcm_output.hpp"
#include "stream/udp_receive.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::rtp";
constexpr std::size_t kUdpBuffer = 32768;
constexpr std::size_t kTcpRead = 4096;
constexpr std::size_t kTcpAccumulationStart = 32772;
constexpr std::size_t kTcpAccumulationLimit = 131072;
constexpr std::size_t kTcpMaxFrame = 32768;
constexpr std::uint8_t kResentPacket = 0x56;
// Missing packets are logged at the first and then at every this many more.
constexpr std::uint64_t kMissingLogEvery = 100;
constexpr net::RefusalLog kForeignInput{kTarget, "RTP input from another address dropped"};
constexpr std::string_view kDroppedBySystem = "RTP datagrams dropped by the system, its receive buffer full";

using net::endpoint_text;

// Asks the sender's control port, from the stream's own control socket, for the packets the
// window waits on, and lets a packet go once its requests have had their time. Only a stream
// whose sender named its control port has one.
struct Resends {
  ResendRequests requests;
  asio::ip::udp::socket& control;
  asio::ip::udp::endpoint sender_control;
  // Wakes the task when the window, waiting on a packet, is to be looked at again.
  asio::steady_timer wake;
  std::array<ResendRequest, kReorderSlots> pending = {};
  std::size_t pending_count = 0;
  std::uint64_t send_failed = 0;
  // Requests that did not fit the socket's send buffer: dropped, never waited for.
  std::uint64_t send_full = 0;

  // With the buffer lock held, after a play-out: what is due is sent once the lock is let go.
  void collect(const RtpReorderBuffer& window, ResendRequests::Clock::time_point now) {
    const auto due = requests.due(window, now);
    pending_count = std::min(due.size(), pending.size());
    std::copy_n(due.begin(), pending_count, pending.begin());
    const auto at = requests.next_wake(window, now).value_or(ResendRequests::Clock::time_point::max());
    if (wake.expiry() != at) wake.expires_at(at);
  }

  void send_pending() {
    for (std::size_t i = 0; i < pending_count; ++i) {
      const auto datagram = resend_request_datagram(pending[i]);
      std::error_code ec;
      control.send_to(asio::buffer(datagram), sender_control, MSG_DONTWAIT, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ++send_full;
      } else if (ec) {
        ++send_failed;
      }
    }
    pending_count = 0;
  }

  void report() const {
    if (requests.requests_sent() == 0) return;
    log::debug(kTarget, "RTP resend requests sent", log::kv("requests", requests.requests_sent()),
               log::kv("packets", requests.packets_asked()), log::kv("held_back", requests.held_back()),
               log::kv("send_failed", send_failed), log::kv("send_full", send_full));
  }
};

// What the receiving task owns besides the shared window.
struct StreamOutput {
  std::shared_ptr<RtpStreamShared> shared;
  std::unique_ptr<PcmSink> sink;
  std::optional<codec::Resampler> resampler;
  // The resampler's output, reused for every run.
  std::vector<float> resampled;
  std::size_t channels = 0;
  // Datagrams or connections from other addresses are dropped; the sender is set in open_output.
  net::SenderGate gate{asio::ip::address(), kForeignInput};
  // The source port of the first data packet taken; data from the sender's other ports is
  // dropped from then on, so a stray datagram cannot move the window.
  std::optional<std::uint16_t> data_port;
  std::size_t other_port = 0;
  // The counts of missing packets and of jumps last logged.
  std::uint64_t missing_logged = 0;
  std::uint64_t skipped_logged = 0;
  std::shared_ptr<net::StreamActivity> activity;

  bool from_data_port(std::uint16_t port) {
    if (!data_port || *data_port == port) return true;
    if (other_port++ == 0)
      log::warn(kTarget, "RTP data from another port of the sender dropped", log::kv("port", port),
                log::kv("stream_port", *data_port));
    return false;
  }

  void apply_flush() {
    const std::int32_t value = shared->flush_request.exchange(kNoFlush);
    if (value == kNoFlush) return;
    if (shared->flushed.exchange(false)) discard_resampler();
    std::lock_guard lock(shared->buffer_mutex);
    reorder_buffer_flush(shared->buffer, value);
    sink->flush();
  }

  void discard_resampler() {
    if (!resampler) return;
    resampled.clear();
    codec::resampler_finish(*resampler, resampled);
    resampled.clear();
  }

  // At the stream's end: the frames the resampler still holds belong to the stream, unless a
  // flush came after them.
  void finish() {
    if (shared->flushed.exchange(false)) {
      discard_resampler();
      return;
    }
    if (!resampler) return;
    resampled.clear();
    codec::resampler_finish(*resampler, resampled);
    write_pcm(*sink, resampled, channels);
  }

  void write_run(std::span<const float> run) {
    // A missing packet passed over gives no samples.
    if (run.empty()) return;
    if (resampler) {
      resampled.clear();
      codec::resampler_process(*resampler, run, resampled);
      write_pcm(*sink, resampled, channels);
    } else {
      write_pcm(*sink, run, channels);
    }
  }

  // With the buffer lock held.
  void play_out(bool force) {
    while (const auto run = reorder_buffer_take(shared->buffer, force)) write_run(*run);
    // A dropout the user hears has its cause in the log: packets that never came.
    const std::uint64_t missing = shared->buffer.missing_played;
    if (missing != missing_logged &&
        (missing_logged == 0 || missing / kMissingLogEvery != missing_logged / kMissingLogEvery)) {
      log::info(kTarget, "RTP packets missing, played as silence", log::kv("missing", missing));
      missing_logged = missing;
    }
    const std::uint64_t skipped = shared->buffer.gaps_skipped;
    if (skipped != skipped_logged &&
        (skipped_logged == 0 || skipped / kMissingLogEvery != skipped_logged / kMissingLogEvery)) {
      log::info(kTarget, "RTP stream jumped ahead, playing on from the new packet", log::kv("jumps", skipped));
      skipped_logged = skipped;
    }
  }

  // The result of the put. With resends, what the window then waits on is asked for.
  ReorderPutResult store(std::span<const std::uint8_t> packet, bool use_header_seq, std::optional<bool> play_force,
                         Resends* resends = nullptr) {
    // A flush posted while the task waited applies before this packet, not after it.
    apply_flush();
    ReorderPutResult stored = ReorderPutResult::Dropped;
    {
      std::lock_guard lock(shared->buffer_mutex);
      const std::uint64_t with_audio = shared->buffer.packets_with_audio;
      stored = reorder_buffer_put(shared->buffer, packet, use_header_seq);
      // Only audio counts as playing: not a bare header, nor bytes that decode to nothing.
      if (shared->buffer.packets_with_audio != with_audio) net::note_media_played(activity);
      if (play_force) play_out(*play_force);
      if (resends) resends->collect(shared->buffer, ResendRequests::Clock::now());
    }
    if (resends) resends->send_pending();
    return stored;
  }

  // The window waits on a packet and the task's wake came: it is asked for again, or, its
  // requests having had their time, played as a gap plays, so what is behind it does not wait
  // for the sender's next packet (it may have paused or ended the stream).
  void let_go(Resends& resends) {
    apply_flush();
    {
      std::lock_guard lock(shared->buffer_mutex);
      const auto now = ResendRequests::Clock::now();
      while (resends.requests.gave_up(shared->buffer, now))
        if (const auto run = reorder_buffer_take(shared->buffer, true, now)) write_run(*run);
      // A resent packet that came meanwhile is played too.
      play_out(false);
      resends.collect(shared->buffer, now);
    }
    resends.send_pending();
  }

  // The stream's end line: what it lost, and where.
  void report_end(std::uint64_t dropped_by_system) {
    std::lock_guard lock(shared->buffer_mutex);
    log::info(kTarget, "AP1 RTP ended", log::kv("missing", shared->buffer.missing_played),
              log::kv("skipped", shared->buffer.missing_skipped), log::kv("jumps", shared->buffer.gaps_skipped),
              log::kv("dropped_by_system", dropped_by_system));
  }

  void report_dropped() const {
    if (gate.refused() > 0)
      log::debug(kTarget, "RTP input from other addresses dropped", log::kv("count", gate.refused()));
    if (other_port > 0)
      log::info(kTarget, "RTP data from other ports of the sender dropped", log::kv("count", other_port));
  }
};

bool socket_gone(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

asio::awaitable<void> receive_udp(exec::TaskScope& scope, asio::ip::udp::socket& socket, StreamOutput& out,
                                  bool control, bool force_take, Resends* resends, DroppedDatagrams& dropped) {
  std::vector<std::uint8_t> buffer(kUdpBuffer);
  asio::ip::udp::endpoint from;
  while (!scope.stopping()) {
    out.apply_flush();
    auto [ec, n] = co_await receive_datagram(socket, buffer, from, dropped);
    if (scope.stopping()) co_return;
    if (ec) {
      if (socket_gone(ec)) {
        scope.stop();
        co_return;
      }
      continue;
    }
    if (!out.gate.admits(from) || n < kRtpHeaderSize) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), n);
    if (!control) {
      if (!out.from_data_port(from.port())) continue;
      const ReorderPutResult stored = out.store(datagram, true, force_take, resends);
      if (stored == ReorderPutResult::Stored && !out.data_port) out.data_port = from.port();
    } else if ((datagram[1] & 0x7F) == kResentPacket) {
      // A resent packet leaves the window with the next data datagram.
      out.store(datagram.subspan(4), true, std::nullopt);
    }
  }
}

struct UdpStream {
  asio::ip::udp::socket data;
  asio::ip::udp::socket control;
  StreamOutput out;
  bool force_take = false;
  // Ends with the stream.
  NtpTimingHandle timing = {};
  // With the sender's control port.
  std::optional<Resends> resends = std::nullopt;
  DroppedDatagrams data_dropped{kTarget, kDroppedBySystem};
  DroppedDatagrams control_dropped{kTarget, kDroppedBySystem};
};

// Wakes at the time the resends set for the packet the window waits on.
asio::awaitable<void> let_go_holes(exec::TaskScope& scope, StreamOutput& out, Resends& resends) {
  scope.cancel_on_stop(resends.wake);
  while (!scope.stopping()) {
    auto [ec] = co_await resends.wake.async_wait(exec::use_tuple);
    if (scope.stopping()) co_return;
    // Set anew by a packet stored meanwhile.
    if (ec) continue;
    resends.wake.expires_at(ResendRequests::Clock::time_point::max());
    out.let_go(resends);
  }
}

asio::awaitable<void> udp_rtp_receive_loop(exec::TaskScope& scope, UdpStream& s) {
  using namespace asio::experimental::awaitable_operators;
  scope.close_on_stop(s.data);
  scope.close_on_stop(s.control);
  Resends* resends = s.resends ? &*s.resends : nullptr;
  if (!resends) {
    co_await (receive_udp(scope, s.data, s.out, false, s.force_take, resends, s.data_dropped) &&
              receive_udp(scope, s.control, s.out, true, s.force_take, nullptr, s.control_dropped));
    co_return;
  }
  co_await (receive_udp(scope, s.data, s.out, false, s.force_take, resends, s.data_dropped) &&
            receive_udp(scope, s.control, s.out, true, s.force_take, nullptr, s.control_dropped) &&
            let_go_holes(scope, s.out, *resends));
}

struct TcpStream {
  asio::ip::tcp::acceptor listener;
  StreamOutput out;
};

asio::awaitable<void> tcp_rtp_receive_loop(exec::TaskScope& scope, TcpStream& s) {
  scope.close_on_stop(s.listener);
  auto accepted = co_await net::accept_from_sender(scope, s.listener, s.out.gate);
  if (!accepted) co_return;
  std::optional<asio::ip::tcp::socket> connection(std::move(accepted->socket));
  // The listener stays open but accepts nothing more.
  scope.close_on_stop(*connection);

  std::vector<std::uint8_t> read(kTcpRead);
  std::vector<std::uint8_t> pending;
  pending.reserve(kTcpAccumulationStart);
  for (;;) {
    s.out.apply_flush();
    auto [ec, n] = co_await connection->async_read_some(asio::buffer(read), exec::use_tuple);
    if (ec || n == 0 || scope.stopping()) co_return;
    pending.insert(pending.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending.size() > kTcpAccumulationLimit) {
      log::warn(kTarget, "TCP RTP buffer exceeded safety limit");
      co_return;
    }
    // Interleaved frames: '$', channel 0, a 16-bit length, the RTP packet.
    std::size_t at = 0;
    for (;;) {
      util::BigEndianReader frame(pending, at);
      const std::uint8_t mark = frame.u8();
      const std::uint8_t channel = frame.u8();
      const std::size_t len = frame.u16();
      if (!frame.ok()) break;
      if (mark != '$' || channel != 0x00) {
        ++at;
        continue;
      }
      if (len > kTcpMaxFrame) {
        log::warn(kTarget, "TCP RTP frame exceeded maximum size, closing", log::kv("rtp_len", len));
        co_return;
      }
      const auto packet = frame.bytes(len);
      if (!frame.ok()) break;
      s.out.store(packet, false, true);
      at = frame.position();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

StreamOutput open_output(AudioStreamContext& c) {
  StreamOutput out;
  out.shared = c.shared;
  out.gate = net::SenderGate(c.peer_addr.address(), kForeignInput);
  out.channels = c.channels;
  out.activity = c.activity;
  // The stream keeps its own channels: no limit applies to an RTP stream.
  auto output = open_pcm_output(*c.event_sink, c.sample_rate,
                                pcm_output_format({.sample_rate = c.output_rate}, c.sample_rate, c.channels));
  out.sink = std::move(output.sink);
  out.resampler = std::move(output.resampler);
  return out;
}

}  // namespace

std::expected<AudioStreamContext, StreamRefusal> new_audio_stream_context(
    AudioStreamParams params, std::shared_ptr<ReceiverEventSink> event_sink) {
  auto buffer = params.description ? new_reorder_buffer(*params.description, params.stream_key)
                                   : new_reorder_buffer(params.rtpmap, params.fmtp.value_or(""), params.stream_key);
  if (!buffer) return std::unexpected(buffer.error());
  AudioStreamContext c;
  c.sample_rate = buffer->description.sample_rate;
  c.channels = buffer->description.channels;
  c.shared = std::make_shared<RtpStreamShared>(std::move(*buffer));
  c.remote = std::move(params.remote);
  c.output_rate = params.output_rate;
  c.peer_addr = params.peer_addr;
  c.event_sink = std::move(event_sink);
  c.local_ip = std::move(params.local_ip);
  c.ended_by = std::move(params.ended_by);
  c.activity = std::move(params.activity);
  c.receive_buffer = params.receive_buffer;
  // A rate the resampler refuses would otherwise play at the output rate, at the wrong pitch.
  if (c.output_rate && *c.output_rate != c.sample_rate &&
      !codec::new_resampler(c.sample_rate, *c.output_rate, c.channels))
    return std::unexpected(
        StreamRefusal{StreamRefusal::Kind::Unsupported, "the sample rate cannot be converted to the output rate"});
  return c;
}

std::vector<std::uint8_t> strip_ip6_tag(std::string_view text) {
  if (text.starts_with("IP6 ")) text.remove_prefix(4);
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return {};
  return net::address_bytes(address);
}

namespace {

// Stops the running task and leaves it to the connection's end signal, which awaits it.
void retire_task(AudioStreamContext& c) {
  if (!c.stop_signal.holds_task()) return;
  c.stop_signal.stop();
  if (c.ended_by) {
    c.ended_by->add(std::move(c.stop_signal));
  } else {
    c.stop_signal.reset();
  }
}

}  // namespace

Result<RtpPorts> start_ap1_rtp(AudioStreamContext& c, const asio::any_io_executor& executor, bool use_udp,
                               std::uint16_t control_rport, std::uint16_t timing_rport) {
  c.control_rport = control_rport;
  log::info(kTarget, "AP1 RTP starting", log::kv("use_udp", use_udp), log::kv("control_rport", control_rport),
            log::kv("timing_rport", timing_rport), log::kv("remote", log::peer("\"" + c.remote + "\"")));
  retire_task(c);
  net::note_stream_started(c.activity);
  if (!c.event_sink || !c.shared)
    return std::unexpected(ReceiverError(std::make_error_code(std::errc::invalid_argument)));
  const auto bind_ip = net::local_bind_address(c.local_ip);

  if (use_udp) {
    const asio::ip::udp::endpoint at(bind_ip, 0);
    auto control = net::bind_udp_socket(executor, at);
    if (!control) return std::unexpected(ReceiverError(control.error()));
    auto timing = net::bind_udp_socket(executor, at);
    if (!timing) return std::unexpected(ReceiverError(timing.error()));
    auto data = net::bind_udp_socket(executor, at);
    if (!data) return std::unexpected(ReceiverError(data.error()));
    std::error_code ec;
    const auto control_port = control->local_endpoint(ec).port();
    const auto timing_port = ec ? 0 : timing->local_endpoint(ec).port();
    const auto server_port = ec ? 0 : data->local_endpoint(ec).port();
    if (ec) return std::unexpected(ReceiverError(ec));
    c.control_port = control_port;
    c.timing_port = timing_port;
    c.server_port = server_port;
    // Resent packets come on the control socket, as bursts do on the data socket.
    const ReceiveBufferGrant grants[] = {ask_receive_buffer(*data, c.receive_buffer),
                                         ask_receive_buffer(*control, c.receive_buffer)};
    report_receive_buffers(kTarget, grants);

    auto stream = std::make_unique<UdpStream>(UdpStream{.data = std::move(*data),
                                                        .control = std::move(*control),
                                                        .out = open_output(c),
                                                        .force_take = control_rport == 0});
    stream->timing = spawn_ntp_timing(std::move(*timing), asio::ip::udp::endpoint(c.peer_addr.address(), timing_rport));
    if (control_rport != 0) {
      // Only the sender's own control port is ever asked, never where a datagram came from.
      std::lock_guard lock(c.shared->buffer_mutex);
      stream->resends.emplace(Resends{
          .requests = ResendRequests(window_duration(c.shared->buffer) / 4),
          .control = stream->control,
          .sender_control = asio::ip::udp::endpoint(c.peer_addr.address(), control_rport),
          .wake = asio::steady_timer(stream->control.get_executor(), ResendRequests::Clock::time_point::max())});
    }
    c.stop_signal = exec::spawn_task(executor, "ap1 rtp udp",
                                     [s = std::move(stream)](exec::TaskScope& scope) -> asio::awaitable<void> {
                                       co_await udp_rtp_receive_loop(scope, *s);
                                       s->out.finish();
                                       s->out.report_dropped();
                                       if (s->resends) s->resends->report();
                                       s->out.report_end(s->data_dropped.count() + s->control_dropped.count());
                                     });
  } else {
    auto listener = net::bind_tcp_listener(executor, asio::ip::tcp::endpoint(bind_ip, 0));
    if (!listener) return std::unexpected(ReceiverError(listener.error()));
    std::error_code ec;
    const auto port = listener->local_endpoint(ec).port();
    if (ec) return std::unexpected(ReceiverError(ec));
    c.server_port = port;
    auto stream = std::make_unique<TcpStream>(TcpStream{.listener = std::move(*listener), .out = open_output(c)});
    c.stop_signal = exec::spawn_task(executor, "ap1 rtp tcp",
                                     [s = std::move(stream)](exec::TaskScope& scope) -> asio::awaitable<void> {
                                       co_await tcp_rtp_receive_loop(scope, *s);
                                       s->out.finish();
                                       s->out.report_dropped();
                                       s->out.report_end(0);
                                     });
  }
  return RtpPorts{c.control_port, c.timing_port, c.server_port};
}

void stop_ap1_rtp(AudioStreamContext& c) {
  retire_task(c);
  if (c.shared) c.shared->flush_request.store(kFlushToNextPacket);
}

void flush_ap1_rtp(AudioStreamContext& c, std::int32_t value) {
  if (!c.shared) return;
  c.shared->flushed.store(true);
  c.shared->flush_request.store(value >= 0 && value <= 0xFFFF ? value : kFlushToNextPacket);
}

}  // namespace ferrowind::stream
