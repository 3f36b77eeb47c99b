// The wire format: frame headers, compression, packet quoting and the voice records.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "session/server_conn.h"

using namespace drovelin;
using namespace drovelin::protocol;

namespace {
std::string header(int32_t n) {
  std::string h(4, '\0');
  uint32_t u = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) h[size_t(i)] = static_cast<char>((u >> (8 * i)) & 0xff);
  return h;
}
}  // namespace

// The cases pin the accepted length range at 0 through 104'857'599; 104'857'600 and every negative
// length, INT32_MIN included, are refused, and each refusal has its own exact error text.
TEST(Protocol, FrameHeaders) {
  struct {
    int32_t len;
    const char* error;
  } cases[] = {
      {0, ""}, {1, ""}, {104'857'599, ""}, {-1, "negative TCP header"}, {104'857'600, "header size limit exceeded"},
      {INT32_MIN, "negative TCP header"},
  };
  for (const auto& c : cases) {
    auto r = ParseHeader(header(c.len).data());
    // An empty error text marks a length that must parse back to itself.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.len;
      EXPECT_EQ(*r, c.len);
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Frame puts the little-endian length in front of the payload, so an empty payload gives four
  // zero bytes and "VC1.0.0" gives the bytes 07 00 00 00 and then the text.
  EXPECT_EQ(Frame(""), std::string(4, '\0'));
  EXPECT_EQ(Frame("VC1.0.0"), header(7) + "VC1.0.0");
}

// Compressed payloads carry an "ABG:" prefix, and DecompressMax returns a payload without that
// prefix unchanged even past its limit, as "plain" (5 bytes) under a limit of 3 shows.
TEST(Protocol, CompressionRoundTripAndLimits) {
  std::string text(5000, 'x');
  // Every seventh byte is a varying letter, so the text still shrinks but does not collapse to a
  // run of one byte.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  std::string packed = Compress(text);
  EXPECT_TRUE(packed.starts_with("ABG:"));
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(*DecompressMax(packed, text.size()), text);
  EXPECT_EQ(*DecompressMax("plain", 3), "plain");  // plain payloads pass as they are

  // The limit applies to the decompressed size: 11 bytes under a limit of 10 are refused, while
  // exactly 10 bytes pass.
  std::string eleven = Compress("01234567890");
  EXPECT_EQ(DecompressMax(eleven, 10).error().text(), "decompressed packet size exceeded");
  EXPECT_EQ(*DecompressMax(Compress("0123456789"), 10), "0123456789");

  // Three kinds of broken input: a prefix over bytes that are not zlib, a stream cut in half, and
  // a bare prefix. Each one must fail with an error that starts with "zlib: ".
  for (std::string broken : {std::string("ABG:not zlib at all"), packed.substr(0, packed.size() / 2), std::string("ABG:")}) {
    auto r = DecompressMax(broken, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("zlib: ")) << r.error().text();
  }
  // Empty text round-trips even with a zero limit.
  EXPECT_EQ(*DecompressMax(Compress(""), 0), "");
}

// The streams kept across packets must give what a fresh stream gives, packet after packet, and
// a broken packet must not spoil the ones after it.
TEST(Protocol, ReusedStreamsMatchFreshOnesAcrossManyPackets) {
  // The fixed seed makes every run see the same packets and sizes.
  std::mt19937 rng(7);
  auto packet = [&](size_t n) {
    std::string p(n, '\0');
    bool noisy = rng() % 2;  // half incompressible, half like a vehicle state
    // Quiet packets draw from a 25-character alphabet with a small random shift, so they compress
    // well.
    for (size_t i = 0; i < n; ++i) p[i] = noisy ? char(rng()) : "0123456789.,:{}\"abcdefpos"[(i * 7 + rng() % 3) % 25];
    return p;
  };
  // A one-shot compress2 at the default level, with the prefix added, is the reference that the
  // reused Deflater must match byte for byte.
  auto fresh = [](std::string_view p) {
    uLongf len = compressBound(static_cast<uLong>(p.size()));
    std::string out(len, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(p.data()),
              static_cast<uLong>(p.size()), Z_DEFAULT_COMPRESSION);
    out.resize(len);
    return "ABG:" + out;
  };
  Deflater deflater;
  Inflater inflater;
  std::string out, back;
  // The first thirteen rounds use these sizes: empty, tiny, either side of 1000 and of 16384, and
  // large ones. Later rounds draw sizes below 4000.
  const std::vector<size_t> sizes = {0, 1, 999, 1000, 1001, 1200, 70000, 3, 60000, 1001, 16384, 16385, 5};
  for (int round = 0; round < 300; ++round) {
    size_t n = round < int(sizes.size()) ? sizes[size_t(round)] : rng() % 4000;
    std::string p = packet(n);
    // Resetting out to "prefix" each round checks that CompressTo appends after the buffer's
    // contents instead of replacing them.
    out = "prefix";  // appended after what the buffer holds
    deflater.CompressTo(p, out);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    std::string_view z = std::string_view(out).substr(6);
    ASSERT_EQ(z, fresh(p)) << "packet " << round << " of " << n << " bytes";
    ASSERT_EQ(Compress(p), z);  // the per-thread stream too
    // Inflate takes the stream without its "ABG:" prefix, and the limit n + 1 leaves one spare
    // byte.
    auto got = inflater.Inflate(z.substr(4), back, n + 1);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(back, p) << "packet " << round;
    // Round 0 has n == 0, so the first bad inputs come at round 7. The next round's
    // ASSERT_EQ(back, p) proves the inflater recovered.
    if (round % 7 == 0 && n > 0) {  // a cut stream and one over the limit between good ones
      EXPECT_FALSE(inflater.Inflate(z.substr(4, z.size() / 2 - 2), back, n + 1)) << round;
      // A limit of n / 2 is below the packet's real size, so the reused stream must refuse it.
      EXPECT_FALSE(DecompressMax(std::string(z), n / 2)) << round;
    }
  }
  // Threads each with their own stream, at the same time.
  std::vector<std::thread> threads;
  // Each thread counts failures only in its own slot, so the vector needs no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        // Sizes run 900 + 37*i + t, so no two threads compress the same packet in the same
        // iteration.
        std::string p(size_t(900 + 37 * i + t), char('a' + (i + t) % 26));
        for (size_t k = 0; k < p.size(); k += 13) p[k] = char('0' + (k + size_t(i)) % 10);
        // value_or("") turns a failed decompression into a mismatch, since p is never empty.
        if (DecompressMax(Compress(p), p.size()).value_or("") != p) ++bad[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(Protocol, PacketsInMessagesAreCut) {
  // Up to 80 characters are quoted whole. An 81st character cuts the text to 80 followed by a
  // three-byte marker, and a control byte such as 0x01 is written as the escape \x01.
  EXPECT_EQ(QuotePacket(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
  EXPECT_EQ(QuotePacket(std::string(81, 'a')), "\"" + std::string(80, 'a') + "\xE2\x80\xA6\"");
  EXPECT_EQ(QuotePacket("K\x01"), "\"K\\x01\"");
}

TEST(Protocol, VoiceRecords) {
  // Frame layout: 'V', the pid byte, the sequence number low byte first (0x34, 0x12 reads as
  // 0x1234), three floats of position, then the opus bytes, which gives a 16-byte header.
  auto frame = [](size_t opusLen, uint8_t pid, float x) {
    std::string p = "V";
    p += static_cast<char>(pid);
    p += '\x34';
    p += '\x12';
    float pos[3] = {x, 2.5f, -1.0f};
    p.append(reinterpret_cast<const char*>(pos), 12);  // the test machines are little-endian
    p.append(opusLen, 'o');
    return p;
  };
  const std::string located = frame(3, 7, 1.5f);  // the parsed frame points into it
  auto f = ParseVoiceFrame(located);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 7);
  EXPECT_EQ(f->seq, 0x1234);
  EXPECT_EQ(f->pos[0], 1.5f);
  EXPECT_EQ(f->pos[2], -1.0f);
  EXPECT_EQ(f->opus, "ooo");
  EXPECT_TRUE(f->Located());
  // A NaN coordinate makes the frame unlocated while it still parses.
  EXPECT_FALSE(ParseVoiceFrame(frame(3, 7, std::nanf("")))->Located());
  EXPECT_TRUE(ParseVoiceFrame(frame(0, 0, 0)));     // 16 bytes: an end-of-spurt frame
  EXPECT_TRUE(ParseVoiceFrame(frame(400, 254, 0)));  // 416 bytes
  // The bounds: at most 400 opus bytes (416 in all), pid 254 accepted and 255 refused, and 15
  // bytes, one short of the header, refused.
  EXPECT_FALSE(ParseVoiceFrame(frame(401, 1, 0)));
  EXPECT_FALSE(ParseVoiceFrame(frame(3, 255, 0)));
  EXPECT_FALSE(ParseVoiceFrame(frame(0, 1, 0).substr(0, 15)));

  auto cfg = ParseVoiceConfig(R"({"enabled":true,"range":42.5})");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->range, 42.5);
  // A top-level array and an "enabled" that is not a boolean are both refused.
  EXPECT_FALSE(ParseVoiceConfig("[1]"));
  EXPECT_FALSE(ParseVoiceConfig(R"({"enabled":"yes"})"));

  // The server's voice settings: the whole text is one object, and the range is not negative.
  struct {
    const char* text;
    bool valid;
    bool enabled;
    double range;
  } cases[] = {
      {R"({"enabled":true})", true, true, 0},
      {R"({"enabled":true,"range":-1})", false, false, 0},
      {R"({"enabled":true,"range":-0.5})", false, false, 0},
      {R"({"enabled":true,"range":0})", true, true, 0},
      {R"({"enabled":false,"range":50,"other":1})", true, false, 50},
      {R"({"enabled":true,"range":50}x)", false, false, 0},
      {R"({"enabled":true,"range":50}{})", false, false, 0},
      {R"({"enabled":true,"range":50} )", true, true, 50},
      {"{}", true, false, 0},
      {"", false, false, 0},
      {R"({"enabled":true,"range":5)", false, false, 0},
  };
  // Absent keys default to false and 0, unknown keys are ignored, and trailing whitespace is
  // allowed. Any other trailing text, a second object, empty input, a cut object or a negative
  // range makes the text invalid.
  for (const auto& c : cases) {
    auto got = ParseVoiceConfig(c.text);
    ASSERT_EQ(got.has_value(), c.valid) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->enabled, c.enabled) << c.text;
    EXPECT_EQ(got->range, c.range) << c.text;
  }
}

// Millis gives -1 when nothing was measured, rounds half up to whole milliseconds (12.499 ms gives
// 12, 12.5 ms gives 13), and turns a negative round trip into 0.
TEST(Protocol, PingMillis) {
  using namespace std::chrono;
  struct {
    nanoseconds rtt;
    bool measured;
    int64_t want;
  } cases[] = {
      {0ns, false, -1}, {milliseconds(12), true, 12}, {microseconds(12'499), true, 12},
      {microseconds(12'500), true, 13}, {-5ms, true, 0}, {0ns, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ((session::PingInfo{c.rtt, c.measured, true}.Millis()), c.want);
}
