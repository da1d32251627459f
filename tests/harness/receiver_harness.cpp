// A receiver on loopback for tests with outside clients. It prints "listening PORT" once
// the control port is open, records what reaches the sinks when asked to, and stops cleanly
// on SIGINT or SIGTERM.
//
//   receiver_harness [--port P] [--password TEXT] [--pin DIGITS] [--mode ap1|ap2] [--record DIR]
//                    [--ptp on] [--max-clients N] [--head-timeout-ms MS] [--idle-timeout-ms MS]
//                    [--stub-setup on] [--output-rate HZ] [--replace-after-ms MS] [--max-visitors N]
//                    [--pairing-step-ms MS] [--log DIRECTIVES]
//
// With --record DIR: events.log (one line per sink call), audio.wav (the PCM as 32-bit
// float WAV in the first announced format) and video.bin (per video event: the kind byte,
// the 64-bit timestamp and the 32-bit payload length, little-endian, then the payload).
// At the stop, events.log gets the line "shutdown" when the receiver's stop has returned and
// "late sink call" for every sink call after it; the runtime runs on for a moment so that
// such calls would show.
// With --ptp on (AirPlay 2 mode): the PTP sink on two loopback ports of the system's choice,
// printed as "ptp PORT PORT" before the "listening" line.
// --head-timeout-ms and --idle-timeout-ms shorten the control connections' deadlines;
// --stub-setup on answers every SETUP with 200, so that a connection holds a session.
// --max-clients sets how many connections hold the receiver at a time (each once its sender
// claimed it), --max-visitors how many others are served beside them; --replace-after-ms how
// long a holder's streams must have played nothing before another sender's claim may replace it.
// --log sets the log filter ("ferrowind=debug" by default; the program's own is "ferrowind=info").
// --pairing-step-ms sets how long after a pairing step its connection is the last of its
// address to make room for a newcomer.
// --output-rate HZ sets the output sample rate (48000 by default); a stream at that rate is
// written without a resampler.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raop/receiver.hpp"
#include "raop/route_table.hpp"
#include "raop/rtsp.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace {

using ferrowind::testing::Recording;

struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> password;
  std::optional<std::string> pin;
  ferrowind::raop::AirPlayMode mode = ferrowind::raop::AirPlayMode::AirPlay2;
  std::optional<std::string> record_dir;
  bool ptp = false;
  std::optional<std::size_t> max_clients;
  std::optional<std::size_t> max_visitors;
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> pairing_step;
  std::string log_filter = "ferrowind=debug";
  std::optional<std::chrono::milliseconds> replace_after;
  bool stub_setup = false;
  std::uint32_t output_rate = 48000;
};

std::optional<unsigned> parse_number(std::string_view value) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::vector<std::uint8_t>> answer_setup(ferrowind::raop::RtspSession& session,
                                                      const ferrowind::proto::RequestParser&,
                                                      ferrowind::proto::Response&) {
  session.session_set_up = true;
  return std::nullopt;
}

void usage() {
  std::cerr << "usage: receiver_harness [--port P] [--password TEXT] [--pin DIGITS] [--mode ap1|ap2] [--record DIR]"
               " [--ptp on] [--max-clients N] [--head-timeout-ms MS] [--idle-timeout-ms MS] [--stub-setup on]"
               " [--output-rate HZ] [--replace-after-ms MS] [--max-visitors N]\n";
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) return std::nullopt;
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--password") {
      o.password = std::string(value);
    } else if (flag == "--pin") {
      o.pin = std::string(value);
    } else if (flag == "--mode") {
      if (value == "ap1") {
        o.mode = ferrowind::raop::AirPlayMode::AirPlay1;
      } else if (value == "ap2") {
        o.mode = ferrowind::raop::AirPlayMode::AirPlay2;
      } else {
        return std::nullopt;
      }
    } else if (flag == "--record") {
      o.record_dir = std::string(value);
    } else if (flag == "--log") {
      if (!ferrowind::log::Filter::parse(value)) return std::nullopt;
      o.log_filter = std::string(value);
    } else if (flag == "--ptp") {
      if (value != "on") return std::nullopt;
      o.ptp = true;
    } else if (flag == "--stub-setup") {
      if (value != "on") return std::nullopt;
      o.stub_setup = true;
    } else if (flag == "--max-clients" || flag == "--head-timeout-ms" || flag == "--idle-timeout-ms" ||
               flag == "--output-rate" || flag == "--replace-after-ms" || flag == "--max-visitors" ||
               flag == "--pairing-step-ms") {
      const auto n = parse_number(value);
      if (!n || *n == 0) return std::nullopt;
      if (flag == "--output-rate") o.output_rate = *n;
      if (flag == "--max-clients") o.max_clients = *n;
      if (flag == "--max-visitors") o.max_visitors = *n;
      if (flag == "--head-timeout-ms") o.head_timeout = std::chrono::milliseconds(*n);
      if (flag == "--idle-timeout-ms") o.idle_timeout = std::chrono::milliseconds(*n);
      if (flag == "--replace-after-ms") o.replace_after = std::chrono::milliseconds(*n);
      if (flag == "--pairing-step-ms") o.pairing_step = std::chrono::milliseconds(*n);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

void put_le(std::ostream& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes what the sinks receive as it arrives; called under the recording's lock.
class RecordWriter {
 public:
  explicit RecordWriter(const std::string& dir)
      : events_(dir + "/events.log", std::ios::trunc),
        wav_(dir + "/audio.wav", std::ios::binary | std::ios::trunc),
        video_(dir + "/video.bin", std::ios::binary | std::ios::trunc) {
    write_wav_header();
  }

  bool ok() const { return events_.good() && wav_.good() && video_.good(); }

  void observe(const Recording& r) {
    // The sinks keep these only until they are seen here.
    for (const auto& peer : r.connected) line(fmt::format("connected {}", peer));
    for (const auto& peer : r.disconnected) line(fmt::format("disconnected {}", peer));
    for (; seen_.formats < r.audio_formats.size(); ++seen_.formats) {
      const auto& f = r.audio_formats[seen_.formats];
      if (!format_) format_ = f;
      line(fmt::format("audio_format sample_rate={} channels={} bits={}", f.sample_rate, f.channels, f.bits));
    }
    for (; seen_.volumes < r.volumes.size(); ++seen_.volumes) line(fmt::format("volume {}", r.volumes[seen_.volumes]));
    for (; seen_.metadata < r.metadata.size(); ++seen_.metadata)
      line("metadata " + ferrowind::to_string(r.metadata[seen_.metadata]));
    for (; seen_.artwork < r.artwork.size(); ++seen_.artwork)
      line(fmt::format("artwork {} bytes", r.artwork[seen_.artwork].size()));
    for (; seen_.progress < r.progress.size(); ++seen_.progress) {
      const auto& p = r.progress[seen_.progress];
      line(fmt::format("progress {} {} {}", p[0], p[1], p[2]));
    }
    for (; seen_.remotes < r.remote_controls.size(); ++seen_.remotes) line("remote_control");
    for (const auto& error : r.errors) line("error " + error);
    if (seen_.flushes < r.flushes) {
      seen_.flushes = r.flushes;
      line(fmt::format("flushes {}", r.flushes));
    }
    if (seen_.pcm < r.pcm.size()) {
      wav_.seekp(0, std::ios::end);
      wav_.write(reinterpret_cast<const char*>(r.pcm.data() + seen_.pcm),
                 static_cast<std::streamsize>((r.pcm.size() - seen_.pcm) * sizeof(float)));
      seen_.pcm = r.pcm.size();
      write_wav_header();
    }
    for (; seen_.video < r.video_events.size(); ++seen_.video) {
      const auto& e = r.video_events[seen_.video];
      video_.put(static_cast<char>(e.kind.tag));
      put_le(video_, e.timestamp, 8);
      put_le(video_, e.payload.size(), 4);
      video_.write(reinterpret_cast<const char*>(e.payload.data()), static_cast<std::streamsize>(e.payload.size()));
      video_.flush();
      line(fmt::format("video {} timestamp={} bytes={} sink={}", ferrowind::to_string(e.kind), e.timestamp,
                       e.payload.size(), e.sink_index));
    }
    if (seen_.video_ends < r.video_stream_ends) {
      seen_.video_ends = r.video_stream_ends;
      line(fmt::format("video_stream_end {}", r.video_stream_ends));
    }
  }

  void line(const std::string& text) { events_ << text << '\n' << std::flush; }

 private:
  // A float WAV whose sizes match the samples written so far.
  void write_wav_header() {
    const std::uint32_t rate = format_ ? format_->sample_rate : 48000;
    const std::uint16_t channels = format_ ? format_->channels : 2;
    const std::uint64_t data_bytes = seen_.pcm * sizeof(float);
    wav_.seekp(0);
    wav_.write("RIFF", 4);
    put_le(wav_, 36 + data_bytes, 4);
    wav_.write("WAVEfmt ", 8);
    put_le(wav_, 16, 4);
    put_le(wav_, 3, 2);  // IEEE float
    put_le(wav_, channels, 2);
    put_le(wav_, rate, 4);
    put_le(wav_, std::uint64_t{rate} * channels * 4, 4);
    put_le(wav_, channels * 4u, 2);
    put_le(wav_, 32, 2);
    wav_.write("data", 4);
    put_le(wav_, data_bytes, 4);
    wav_.flush();
  }

  struct Seen {
    std::size_t formats = 0, volumes = 0, metadata = 0, artwork = 0, progress = 0, remotes = 0, flushes = 0, pcm = 0,
                video = 0, video_ends = 0;
  } seen_;
  std::optional<ferrowind::AudioFormat> format_;
  std::ofstream events_;
  std::ofstream wav_;
  std::ofstream video_;
};

class StderrLog final : public ferrowind::log::Sink {
 public:
  void write(const ferrowind::log::Event& event) override {
    const std::string text = ferrowind::log::format_line(event);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  auto filter = ferrowind::log::Filter::parse(options->log_filter);
  ferrowind::log::set_logger(std::make_shared<StderrLog>(),
                             filter ? *filter : ferrowind::log::Filter::at_least(ferrowind::log::Level::Info));

  auto sinks = ferrowind::testing::RecordingSinks::create();
  // A connection flood would otherwise grow the harness's own memory beside the receiver's.
  sinks->pass_on_peer_events();
  std::unique_ptr<RecordWriter> writer;
  if (options->record_dir) {
    writer = std::make_unique<RecordWriter>(*options->record_dir);
    if (!writer->ok()) {
      std::cerr << "receiver_harness: cannot write to " << *options->record_dir << "\n";
      return 1;
    }
    sinks->set_observer([w = writer.get()](const Recording& r) { w->observe(r); });
  }

  auto config = ferrowind::raop::default_server_config();
  config.name = "Harness";
  config.listen_addresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  config.port = options->port;
  // A test asks for its port; another one would only confuse it.
  config.port_fallback = false;
  config.password = options->password;
  config.pin = options->pin;
  config.mode = options->mode;
  config.output_sample_rate = options->output_rate;
  config.max_channels = 2;
  if (options->max_clients) config.max_clients = *options->max_clients;
  if (options->max_visitors) config.max_visitors = *options->max_visitors;
  if (options->replace_after) config.replace_after_stream_idle = *options->replace_after;
  config = ferrowind::raop::set_video_sink_factory(std::move(config), sinks);

  auto receiver = ferrowind::raop::Receiver::create(std::move(config), sinks);
  if (!receiver) {
    std::cerr << "receiver_harness: " << receiver.error().to_string() << "\n";
    return 1;
  }
  auto& server = receiver->server();
  if (options->head_timeout) server.connection_timeouts.head = *options->head_timeout;
  if (options->idle_timeout) server.connection_timeouts.idle_without_session = *options->idle_timeout;
  if (options->pairing_step) server.connection_timeouts.pairing_step = *options->pairing_step;
  static ferrowind::raop::RouteTable routes = ferrowind::raop::default_route_table();
  if (options->stub_setup) {
    routes.setup = answer_setup;
    routes.setup_ap1 = answer_setup;
    server.shared->routes = &routes;
  }

  {
    asio::io_context context;
    asio::signal_set signals(context, SIGINT, SIGTERM);
    std::promise<void> stop_requested;
    signals.async_wait([&](const std::error_code&, int) { stop_requested.set_value(); });

    // Never advertised: the tests reach it by its port.
    ferrowind::raop::ReceiverStart start{0, std::nullopt, std::nullopt};
    if (options->ptp) start.ptp = ferrowind::net::PtpSinkOptions{asio::ip::make_address("127.0.0.1"), {0, 0}};
    auto port = receiver->start(context.get_executor(), start);
    if (!port) {
      std::cerr << "receiver_harness: " << port.error().to_string() << "\n";
      return 1;
    }
    if (options->ptp) {
      std::cout << "ptp";
      for (auto p : receiver->ptp_ports()) std::cout << ' ' << p;
      std::cout << std::endl;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { context.run(); });

    std::cout << "listening " << *port << std::endl;
    stop_requested.get_future().wait();

    receiver->stop();
    if (writer) {
      // No observer while the mark is written, so that nothing writes beside it.
      sinks->set_observer({});
      writer->observe(sinks->snapshot());
      writer->line("shutdown");
      sinks->set_observer([w = writer.get()](const Recording& r) {
        w->line("late sink call");
        w->observe(r);
      });
    }
    std::cout << "shutdown" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    context.stop();
    for (auto& t : workers) t.join();
    // Leaving the scope destroys what is still pending on the runtime.
  }
  sinks->set_observer({});
  std::cerr << "receiver_harness: stopped\n";
  return 0;
}
