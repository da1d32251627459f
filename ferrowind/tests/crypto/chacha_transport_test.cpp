/*
 * Checks the framed ChaCha20-Poly1305 transport: key derivation, sealing into frames, and opening
 * them from a byte stream. A frame is a two-byte length, the sealed block and a 16-byte tag, with
 * the length as associated data and a per-direction counter as the nonce. The helpers build both
 * ends from one shared secret, so what one end writes the other can read, provided frames are
 * opened in the order they were sealed. The last test holds both directions against a peer in
 * Python.
 */
#include "crypto/chacha_transport.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "crypto/primitives.hpp"
#include "support/python_peer.hpp"
#include "util/text.hpp"

namespace ferrowind::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // i * 31 alone repeats after 256 bytes. Adding i >> 8 shifts each further stretch, so the blocks
  // at offsets 0 and 1024 differ and a swapped or repeated block is noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

Bytes from_hex(std::string_view hex) {
  auto b = util::hex_decode(hex);
  // Bad hex fails the test and carries on with no bytes.
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

TransportCipher receiver_cipher(const Bytes& secret) {
  auto c = derive_transport_keys(secret, kControlChannelLabels);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The sender derives the same two keys with the roles swapped.
TransportCipher sender_cipher(const Bytes& secret) {
  // The first salt and label make the write key and the second pair the read key. Giving read_info
  // first therefore makes this end's write key equal to the receiver's read key.
  auto c = derive_transport_keys(secret, kControlChannelLabels.salt, kControlChannelLabels.read_info,
                                 kControlChannelLabels.salt, kControlChannelLabels.write_info);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A frame as a peer may send it, including lengths the receiver never writes.
Bytes peer_frame(const TransportDirection& dir, std::uint64_t counter, const Bytes& block) {
  // The length is little-endian and counts the block without its tag: 2000 is 0x07d0, sent as d0
  // 07.
  Bytes frame{static_cast<std::uint8_t>(block.size() & 0xff), static_cast<std::uint8_t>(block.size() >> 8)};
  std::array<std::uint8_t, 12> nonce{};
  // Four zero bytes, then the counter in little-endian order; counter 1 puts 01 in byte 4.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  // Copied because chacha_seal appends to frame, and that growth may move the bytes a view of
  // frame would point at.
  const Bytes aad(frame);
  EXPECT_TRUE(chacha_seal(dir.key.span(), nonce, aad, block, frame));
  return frame;
}

TEST(ChaChaPoly, Rfc8439AeadVector) {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce_bytes = from_hex("070000004041424344454647");
  std::array<std::uint8_t, 12> nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Bytes plaintext(text.begin(), text.end());
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  Bytes sealed;
  ASSERT_TRUE(chacha_seal(k, nonce, aad, plaintext, sealed));
  EXPECT_EQ(util::hex_encode(sealed), expected);

  util::SecretBytes opened;
  ASSERT_TRUE(chacha_open(k, nonce, aad, sealed, opened));
  EXPECT_EQ(Bytes(opened.span().begin(), opened.span().end()), plaintext);

  Bytes tampered = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact and still must not open.
  tampered.back() ^= 1;
  EXPECT_FALSE(chacha_open(k, nonce, aad, tampered, opened));
  // opened held the plaintext from the call above; a failed call must empty it, not leave old
  // bytes behind.
  EXPECT_TRUE(opened.empty());
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  // The associated data is not encrypted or sent here, yet one changed bit in it is enough to fail
  // the tag.
  EXPECT_FALSE(chacha_open(k, nonce, other_aad, sealed, opened));
}

TEST(TransportEncrypt, FrameSizesAndCounters) {
  struct Case {
    std::size_t plaintext;
    std::size_t output;
    std::vector<std::size_t> blocks;
  };
  // Output is the plaintext plus 18 bytes for each started block of 1024. 1025 bytes need two
  // frames, 1025 + 36 = 1061, and 3000 need three, 3000 + 54 = 3054.
  const Case cases[] = {
      {1, 19, {1}},
      {1024, 1042, {1024}},
      {1025, 1061, {1024, 1}},
      {2048, 2084, {1024, 1024}},
      {3000, 3054, {1024, 1024, 952}},
  };
  const Bytes secret = pattern(32, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto receiver = receiver_cipher(secret);
    auto frames = transport_encrypt(receiver.write, pattern(c.plaintext));
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->size(), c.output);
    // The counter moves once per frame, not per call, and sealing leaves the read direction alone.
    EXPECT_EQ(receiver.write.counter, c.blocks.size());
    EXPECT_EQ(receiver.read.counter, 0u);
    std::size_t at = 0;
    for (std::size_t block : c.blocks) {
      ASSERT_LE(at + 2, frames->size());
      // The prefix holds the plaintext size only, so stepping to the next frame adds the overhead
      // for prefix and tag.
      EXPECT_EQ((*frames)[at] | ((*frames)[at + 1] << 8), static_cast<int>(block));
      at += block + kTransportFrameOverhead;
    }
    EXPECT_EQ(at, frames->size());

    // Each frame is sealed with its own counter: the sender opens them in order.
    auto sender = sender_cipher(secret);
    auto opened = transport_decrypt(sender.read, *frames);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plaintext, pattern(c.plaintext));
    EXPECT_EQ(opened->consumed, frames->size());
    EXPECT_EQ(sender.read.counter, c.blocks.size());
  }
}

TEST(TransportEncrypt, EmptyPlaintextIsRefused) {
  auto receiver = receiver_cipher(pattern(32));
  auto frames = transport_encrypt(receiver.write, {});
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().to_string(), "crypto error: AES error: empty plaintext");
  // A refused call must not use up a counter, or the peer would be one behind from then on.
  EXPECT_EQ(receiver.write.counter, 0u);
}

TEST(TransportDecrypt, PartialAndOddFrames) {
  const Bytes secret = pattern(64, 3);
  auto sender = sender_cipher(secret);
  // Each of these is sealed under counter 0 because each opens a new receiver's stream in its own
  // case.
  const Bytes first = peer_frame(sender.write, 0, pattern(100, 1));
  const Bytes empty_frame = peer_frame(sender.write, 0, {});
  const Bytes long_frame = peer_frame(sender.write, 0, pattern(2000, 2));
  auto take = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  Bytes first_and_part = first;
  const Bytes second = peer_frame(sender.write, 1, pattern(50, 4));
  // Ten bytes are the second frame's length and eight bytes of its block, so its size is known but
  // it cannot be opened yet.
  first_and_part.insert(first_and_part.end(), second.begin(), second.begin() + 10);

  struct Case {
    const char* name;
    Bytes input;
    std::size_t plaintext;
    std::size_t consumed;
    std::uint64_t counter;
  };
  // An incomplete frame is not an error: the call succeeds, consumes nothing of it and leaves the
  // counter, so the caller can try again with more bytes. An empty block is a real frame of 2 + 16
  // = 18 bytes and does advance the counter.
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0},
      {"one byte", take(first, 1), 0, 0, 0},
      {"length only", take(first, 2), 0, 0, 0},
      {"tag missing one byte", take(first, first.size() - 1), 0, 0, 0},
      {"frame and ten bytes of the next", first_and_part, 100, first.size(), 1},
      {"empty block", empty_frame, 0, 18, 1},
      {"block longer than the receiver writes", long_frame, 2000, 2018, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = receiver_cipher(secret);
    auto opened = transport_decrypt(receiver.read, c.input);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plaintext.size(), c.plaintext);
    EXPECT_EQ(opened->consumed, c.consumed);
    EXPECT_EQ(receiver.read.counter, c.counter);
    EXPECT_EQ(receiver.write.counter, 0u);
  }
}

TEST(TransportDecrypt, FailingFrameDiscardsTheCall) {
  const Bytes secret = pattern(32, 9);
  auto sender = sender_cipher(secret);
  Bytes input = peer_frame(sender.write, 0, pattern(40));
  Bytes bad = peer_frame(sender.write, 1, pattern(40, 5));
  // Changes the second frame's tag only; the first frame remains valid.
  bad.back() ^= 0x80;
  input.insert(input.end(), bad.begin(), bad.end());

  auto receiver = receiver_cipher(secret);
  auto opened = transport_decrypt(receiver.read, input);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), "crypto error: AES error: ChaCha20 decrypt failed");
  // The first frame did open and moved the counter to 1, though its plaintext is lost with the
  // failed call. Passing the same bytes again would try frame 0 under counter 1, so the stream
  // cannot be resumed.
  EXPECT_EQ(receiver.read.counter, 1u);

  // A frame sealed under another counter (replayed, reordered) does not open either.
  auto fresh = receiver_cipher(secret);
  EXPECT_FALSE(transport_decrypt(fresh.read, peer_frame(sender.write, 1, pattern(10))).has_value());
  EXPECT_EQ(fresh.read.counter, 0u);
  // Nor does one sealed with the receiver's own write key.
  auto mirror = receiver_cipher(secret);
  // The two directions have different keys, so a frame reflected back to its writer fails even
  // with the matching counter 0.
  EXPECT_FALSE(transport_decrypt(mirror.read, peer_frame(mirror.write, 0, pattern(10))).has_value());
}

TEST(TransportDecrypt, FramesSplitAcrossInputs) {
  const Bytes secret = pattern(32, 11);
  auto sender = sender_cipher(secret);
  Bytes stream;
  Bytes expected;
  // These messages make 3 + 1 + 1 + 1 = 6 frames, long and short ones next to each other.
  for (std::size_t n : {3000u, 1u, 1024u, 77u}) {
    const Bytes message = pattern(n, static_cast<std::uint8_t>(n));
    auto frames = transport_encrypt(sender.write, message);
    ASSERT_TRUE(frames.has_value());
    stream.insert(stream.end(), frames->begin(), frames->end());
    expected.insert(expected.end(), message.begin(), message.end());
  }
  // A full frame is 1042 bytes. Chunks of 1041 and 1043 end a little earlier or later in each one,
  // and chunks of 1 split even the length prefix.
  for (std::size_t chunk : {1u, 7u, 1041u, 1043u}) {
    SCOPED_TRACE(chunk);
    auto rx = receiver_cipher(secret);
    Bytes pending;
    Bytes received;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const auto end = stream.begin() + static_cast<long>(std::min(stream.size(), at + chunk));
      pending.insert(pending.end(), stream.begin() + static_cast<long>(at), end);
      auto opened = transport_decrypt(rx.read, pending);
      ASSERT_TRUE(opened.has_value());
      received.insert(received.end(), opened->plaintext.begin(), opened->plaintext.end());
      // Only consumed bytes are dropped. The rest is the start of an unfinished frame and must
      // stay in front of the next chunk.
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(opened->consumed));
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(received, expected);
    // Equal counters show that no frame was skipped or counted twice while waiting for its
    // remaining bytes.
    EXPECT_EQ(rx.read.counter, sender.write.counter);
  }
}

TEST(TransportCipher, DirectionsCountIndependently) {
  const Bytes secret = pattern(32, 13);
  auto receiver = receiver_cipher(secret);
  auto sender = sender_cipher(secret);
  for (int round = 0; round < 3; ++round) {
    auto request = transport_encrypt(sender.write, pattern(1500, static_cast<std::uint8_t>(round)));
    ASSERT_TRUE(request.has_value());
    auto in = transport_decrypt(receiver.read, *request);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->plaintext, pattern(1500, static_cast<std::uint8_t>(round)));
    auto reply = transport_encrypt(receiver.write, pattern(10, static_cast<std::uint8_t>(round)));
    ASSERT_TRUE(reply.has_value());
    auto out = transport_decrypt(sender.read, *reply);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->plaintext, pattern(10, static_cast<std::uint8_t>(round)));
  }
  // Each 1500-byte request takes two frames, so three rounds read 6; each 10-byte reply takes one,
  // so they write 3. A counter shared by both directions would reach 9.
  EXPECT_EQ(receiver.read.counter, 6u);
  EXPECT_EQ(receiver.write.counter, 3u);
}

// What the peer printed, as hex text: its two keys, the plaintext it opened and the frames it
// sealed, then how many frames it read.
struct PeerRun {
  std::string read_key, write_key, opened, sealed;
  unsigned frames = 0;
};

std::optional<PeerRun> run_sender_peer(const Bytes& secret, const char* channel, const Bytes& frames,
                                       const Bytes& plaintext) {
  auto out = test::run_python_peer(
      "transport_peer.py", {util::hex_encode(secret), channel, util::hex_encode(frames), util::hex_encode(plaintext)});
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  PeerRun run;
  // One value per line, read in the order the script prints them; the number comes last.
  std::getline(lines, run.read_key);
  std::getline(lines, run.write_key);
  std::getline(lines, run.opened);
  std::getline(lines, run.sealed);
  lines >> run.frames;
  return run;
}

// The sender's side computed by Python's `cryptography`: key derivation, labels, nonces,
// associated data and counters all have to agree with it.
TEST(TransportCipher, AgreesWithIndependentPeer) {
  struct Case {
    const char* channel;
    const TransportLabels* labels;
    std::size_t secret_size;
  };
  const Case cases[] = {
      {"control", &kControlChannelLabels, 32},  // after pair-verify
      {"control", &kControlChannelLabels, 64},  // after transient pair-setup
      {"event", &kEventChannelLabels, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.secret_size));
    const Bytes secret = pattern(c.secret_size, static_cast<std::uint8_t>(c.secret_size));
    auto receiver = derive_transport_keys(secret, *c.labels);
    ASSERT_TRUE(receiver.has_value());
    // 2100 bytes fill two blocks of 1024 and leave 52, the three frames the peer must report.
    const Bytes reply = pattern(2100, 1);
    auto frames = transport_encrypt(receiver->write, reply);
    ASSERT_TRUE(frames.has_value());
    const Bytes request = pattern(1500, 2);

    auto peer = run_sender_peer(secret, c.channel, *frames, request);
    ASSERT_TRUE(peer.has_value()) << "python3 peer failed";
    // The peer names its keys from its own end, so its read key is the receiver's write key and
    // the reverse.
    EXPECT_EQ(peer->read_key, util::hex_encode(receiver->write.key.span()));
    EXPECT_EQ(peer->write_key, util::hex_encode(receiver->read.key.span()));
    EXPECT_EQ(peer->opened, util::hex_encode(reply));
    EXPECT_EQ(peer->frames, 3u);

    auto opened = transport_decrypt(receiver->read, from_hex(peer->sealed));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plaintext, request);
    // The 1500-byte request arrives as blocks of 1024 and 476, so the peer has to split at the
    // same size.
    EXPECT_EQ(receiver->read.counter, 2u);
  }
}

}  // namespace
}  // namespace ferrowind::crypto
