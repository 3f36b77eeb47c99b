// The wire format: frame headers, compression, packet quoting and the voice records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.len;
      EXPECT_EQ(*r, c.len);
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(Frame(""), std::string(4, '\0'));
  EXPECT_EQ(Frame("VC1.0.0"), header(7) + "VC1.0.0");
}

TEST(Protocol, CompressionRoundTripAndLimits) {
  std::string text(5000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  std::string packed = Compress(text);
  EXPECT_TRUE(packed.starts_with("ABG:"));
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(*DecompressMax(packed, text.size()), text);
  EXPECT_EQ(*DecompressMax("plain", 3), "plain");  // plain payloads pass as they are

  std::string eleven = Compress("01234567890");
  EXPECT_EQ(DecompressMax(eleven, 10).error().text(), "decompressed packet size exceeded");
  EXPECT_EQ(*DecompressMax(Compress("0123456789"), 10), "0123456789");

  for (std::string broken : {std::string("ABG:not zlib at all"), packed.substr(0, packed.size() / 2), std::string("ABG:")}) {
    auto r = DecompressMax(broken, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("zlib: ")) << r.error().text();
  }
  EXPECT_EQ(*DecompressMax(Compress(""), 0), "");
}

TEST(Protocol, PacketsInMessagesAreCut) {
  EXPECT_EQ(QuotePacket(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
  EXPECT_EQ(QuotePacket(std::string(81, 'a')), "\"" + std::string(80, 'a') + "\xE2\x80\xA6\"");
  EXPECT_EQ(QuotePacket("K\x01"), "\"K\\x01\"");
}

TEST(Protocol, VoiceRecords) {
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
  auto f = ParseVoiceFrame(frame(3, 7, 1.5f));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 7);
  EXPECT_EQ(f->seq, 0x1234);
  EXPECT_EQ(f->pos[0], 1.5f);
  EXPECT_EQ(f->pos[2], -1.0f);
  EXPECT_EQ(f->opus, "ooo");
  EXPECT_TRUE(f->Located());
  EXPECT_FALSE(ParseVoiceFrame(frame(3, 7, std::nanf("")))->Located());
  EXPECT_TRUE(ParseVoiceFrame(frame(0, 0, 0)));     // 16 bytes: an end-of-spurt frame
  EXPECT_TRUE(ParseVoiceFrame(frame(400, 254, 0)));  // 416 bytes
  EXPECT_FALSE(ParseVoiceFrame(frame(401, 1, 0)));
  EXPECT_FALSE(ParseVoiceFrame(frame(3, 255, 0)));
  EXPECT_FALSE(ParseVoiceFrame(frame(0, 1, 0).substr(0, 15)));

  auto cfg = ParseVoiceConfig(R"({"enabled":true,"range":42.5})");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->range, 42.5);
  EXPECT_FALSE(ParseVoiceConfig("[1]"));
  EXPECT_FALSE(ParseVoiceConfig(R"({"enabled":"yes"})"));
}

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
