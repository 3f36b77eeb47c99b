// Sound devices without a sound server: the naming steps of the wave-audio back end, and the
// file back end, stepped by a fake clock and in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "test_util.h"
#include "voice/backend.h"
#include "voice/devices.h"

namespace drovelin::voice {
namespace {

// Each case gives a UTF-8 text, its length in UTF-16 code units, and what cutting it to
// kWaveNameUnits must leave. The cases fix that limit at 31 units. A cut never splits a two-unit
// character. So 30 'c' plus the two-unit character (32 units) keeps only the 30 'c', which is one
// unit short of the limit.
TEST(DeviceNames, Utf16UnitsAndTheWaveCut) {
  // The two-unit case: four UTF-8 bytes become a surrogate pair, so it counts 2 toward the limit.
  const std::string emoji = "\xF0\x9F\x8E\xA7";  // U+1F3A7, two units
  const std::string e = "\xC3\xA9";               // é, one unit
  struct Case {
    std::string text;
    size_t units;
    std::string cut31;
  } cases[] = {
      {"", 0, ""},
      {"Speakers", 8, "Speakers"},
      {std::string(31, 'a'), 31, std::string(31, 'a')},
      {std::string(40, 'b'), 40, std::string(31, 'b')},
      {e + e + "x", 3, e + e + "x"},
      {std::string(30, 'c') + emoji, 32, std::string(30, 'c')},  // the pair would be split
      {std::string(29, 'd') + emoji + "z", 32, std::string(29, 'd') + emoji},
      {std::string(29, 'f') + e + e + e, 32, std::string(29, 'f') + e + e},
  };
  // Worked cut: 29 'f' plus three one-unit é is 32 units. Only two é fit before 31, so the third
  // is dropped whole rather than cut mid-sequence.
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Units(c.text), c.units) << c.text;
    EXPECT_EQ(cutToUnits(c.text, kWaveNameUnits), c.cut31) << c.text;
  }
}

// Devices as the wave API would list them: the short name is the full name cut to 31 units.
std::vector<SoundDevice> listed(const std::vector<std::string>& full) {
  // Builds the list as the wave listing would report it: each name is already cut, so any name
  // over the limit starts out unresolved.
  std::vector<SoundDevice> out;
  for (unsigned i = 0; i < full.size(); ++i) {
    // The index becomes the device id, and the cut text fills both name fields, which is why
    // device 4 later still has equal name and shortName.
    auto s = cutToUnits(full[i], kWaveNameUnits);
    out.push_back({i, s, s});
  }
  return out;
}

// Resolution asks a callback for the full name of devices whose listed name may have been cut. The
// answer is kept only when it continues the short name. Lookup then accepts a device's full or cut
// name, but only when one device matches.
TEST(DeviceNames, FullNamesAndChoosing) {
  const std::string longName = "Headset Microphone (Logitech USB Headset H540)";
  const std::string longShort = cutToUnits(longName, kWaveNameUnits);
  const std::string unresolved = "Line In (High Definition Audio Device)";
  // Two twins make "Twin" ambiguous. The two long names reach the cut length, so only they need
  // asking.
  auto devs = listed({"Microphone (Webcam)", longName, "Twin", "Twin", unresolved, "Other (Device)"});
  // True because at least one listed name reaches the cut length.
  ASSERT_TRUE(needsFullNames(devs));
  std::vector<unsigned> asked;
  // The callback records which ids it was asked about.
  resolveFullNames(devs, [&](const SoundDevice& d) {
    asked.push_back(d.id);
    // Only device 1 gets an answer that begins with its short name. Every other device gets
    // unrelated text.
    if (d.id == 1) return longName;
    return std::string("Something else entirely");  // does not continue the short name
  });
  // Device 4 is asked too, but its answer does not start with its short form.
  EXPECT_EQ(asked, (std::vector<unsigned>{1, 4}));  // only names longer than 30 units
  // A continuing answer replaces the name and leaves the short name as listed.
  EXPECT_EQ(devs[1].name, longName);
  EXPECT_EQ(devs[1].shortName, longShort);
  // A rejected answer leaves device 4 with its cut text as both names.
  EXPECT_EQ(devs[4].name, devs[4].shortName);

  // want is the chosen device's index; nullopt means the default device is used.
  struct Case {
    const char* what;
    std::string chosen;
    std::optional<size_t> want;
  } cases[] = {
      {"exact name", "Microphone (Webcam)", 0},
      {"full endpoint name", longName, 1},
      {"its 31-unit short form", longShort, 1},
      {"two devices with the name: default", "Twin", std::nullopt},
      {"no such device: default", "Nothing", std::nullopt},
      {"empty: default", "", std::nullopt},
      {"unresolved long name, chosen in full", unresolved, 4},
      {"unresolved long name, its short form", cutToUnits(unresolved, kWaveNameUnits), 4},
      {"a prefix of a short name is not enough", "Microphone", std::nullopt},
  };
  // The cases show that both the full text and the 31-unit form of each long name reach its
  // device. Twins, unknown names, empty text and bare prefixes fall back to the default.
  for (const auto& c : cases) EXPECT_EQ(findDevice(devs, c.chosen), c.want) << c.what;

  // No name longer than 30 units: nothing to resolve, so COM is never touched.
  EXPECT_FALSE(needsFullNames(listed({"Speakers (Realtek Audio)", std::string(30, 'x')})));
  // matchUnique answers an index only when exactly one entry equals the text. A duplicate gives
  // nullopt, and so does empty text, even with an empty entry present.
  EXPECT_EQ(matchUnique({"a", "b", "a"}, "a"), std::nullopt);
  EXPECT_EQ(matchUnique({"a", "b"}, "b"), 1u);
  EXPECT_EQ(matchUnique({"a", ""}, ""), std::nullopt);
}

// ---- the file back end ----

void writeWav(const std::filesystem::path& p, const std::vector<int16_t>& samples, int channels = 1) {
  // Builds a 44-byte PCM WAV header. Each field is written little-endian byte by byte through the
  // two lambdas.
  std::string h(44, '\0');
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + size_t(i)] = char(v >> (8 * i)); };
  auto put16 = [&](size_t at, uint16_t v) { h[at] = char(v), h[at + 1] = char(v >> 8); };
  std::memcpy(h.data(), "RIFF", 4);
  // RIFF size is the 36 header bytes after this field plus the data bytes. For example, 100
  // samples give 36 + 200 = 236.
  put32(4, uint32_t(36 + samples.size() * 2));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  // fmt chunk of 16 bytes, format 1 (PCM).
  put32(16, 16);
  put16(20, 1);
  put16(22, uint16_t(channels));
  put32(24, 48000);
  // Byte rate is 48000 frames × 2 bytes × channels, and block align is 2 bytes per channel.
  put32(28, uint32_t(96000 * channels));
  put16(32, uint16_t(2 * channels));
  put16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  // Data chunk length in bytes: two per sample.
  put32(40, uint32_t(samples.size() * 2));
  std::ofstream out(p, std::ios::binary);
  out.write(h.data(), 44);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

std::vector<int16_t> readWavSamples(const std::filesystem::path& p) {
  // Reads the whole file as bytes and takes the data length stored at offset 40.
  auto b = drovelin::testing::readText(p);
  EXPECT_GE(b.size(), 44u);
  uint32_t len = 0;
  std::memcpy(&len, b.data() + 40, 4);
  EXPECT_EQ(len, b.size() - 44);  // the header holds the length once closed
  // Everything after the 44-byte header is samples, two bytes each.
  std::vector<int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// Advances the fake clock by one block once both device threads sleep again.
void step(FakeClock& clock, uint64_t& sleeps, int threads) {
  // Waits until each device thread has begun a new sleep since the last step, so each has handled
  // its block before time moves.
  ASSERT_TRUE(drovelin::testing::eventually([&] { return clock.sleepsStarted() >= sleeps + uint64_t(threads); }));
  sleeps = clock.sleepsStarted();
  // Then waits until all of them are blocked in the fake clock, so one 20 ms advance wakes them
  // all together. At 48 kHz, 20 ms is 960 mono samples.
  ASSERT_TRUE(drovelin::testing::eventually([&] { return clock.sleepers() == threads; }));
  clock.advance(std::chrono::milliseconds(20));
}

TEST(FileBackend, SteppedBlocksInAndOut) {
  drovelin::testing::TempDir dir;
  // 2020 samples is two full 960-sample blocks plus 100. The third captured block is therefore 100
  // file samples and then 860 zeros.
  std::vector<int16_t> mic(960 * 2 + 100);
  // A ramp, so any lost, repeated or reordered sample changes the comparison below.
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = int16_t(i * 7 - 5000);
  writeWav(dir / "microphone.wav", mic);
  FakeClock clock;
  // The back end reads and writes files in the temporary directory and paces its threads on the
  // fake clock.
  auto be = NewFileBackend(sys::pathText(dir.path()), clock);
  EXPECT_EQ(be->Inputs().value(), std::vector<std::string>{"microphone.wav"});

  // Both callbacks run on device threads, so mu guards everything they touch.
  std::mutex mu;
  std::vector<int16_t> got;
  std::vector<size_t> sizes;
  int rendered = 0;
  auto cap = be->OpenCapture("", [&](std::span<const int16_t> b) {
    std::lock_guard lock(mu);
    sizes.push_back(b.size());
    got.insert(got.end(), b.begin(), b.end());
  });
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  auto play = be->OpenPlayback("", [&](std::span<int16_t> b) {
    std::lock_guard lock(mu);
    ASSERT_EQ(b.size(), 1920u);
    // Block n's sample i becomes n*100 + i%50, so sample 3 of each block in speakers.wav
    // identifies the block.
    for (size_t i = 0; i < b.size(); ++i) b[i] = int16_t(rendered * 100 + int(i % 50));
    rendered++;
  });
  ASSERT_TRUE(play.has_value()) << play.error().text();
  {
    std::lock_guard lock(mu);
    // Nothing is captured before the clock moves, since capture blocks arrive only on a step.
    EXPECT_EQ(rendered, 4);  // the queue is filled while opening
    EXPECT_TRUE(got.empty());
  }
  uint64_t sleeps = 0;
  // Two threads, capture and playback, each take one block per step.
  for (int i = 0; i < 3; ++i) step(clock, sleeps, 2);
  // Three steps give three captured blocks, and three rendered blocks on top of the four queued at
  // open: 7.
  ASSERT_TRUE(drovelin::testing::eventually([&] { std::lock_guard lock(mu); return sizes.size() == 3 && rendered == 7; }));
  (*cap)->Close();
  (*cap)->Close();
  (*play)->Close();
  (*play)->Close();

  // The Close calls above are each made twice, and nothing in these checks changes for it.
  ASSERT_EQ(sizes, (std::vector<size_t>{960, 960, 960}));
  // The file's samples unchanged, then silence after its end.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i < mic.size() ? mic[i] : 0) << i;
  // speakers.wav holds every rendered block, including the four queued while opening.
  auto out = readWavSamples(dir / "speakers.wav");
  ASSERT_EQ(out.size(), 7u * 1920);
  for (int blk = 0; blk < 7; ++blk) EXPECT_EQ(out[size_t(blk) * 1920 + 3], blk * 100 + 3);
  // Each speakers.times line is a block index and a fake-clock time in ms. The four queued blocks
  // share time 0, then each step adds 20 ms.
  std::istringstream times(drovelin::testing::readText(dir / "speakers.times"));
  std::vector<std::pair<int, double>> lines;
  int n;
  double ms;
  while (times >> n >> ms) lines.push_back({n, ms});
  const std::vector<std::pair<int, double>> want = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 20}, {5, 40}, {6, 60}};
  EXPECT_EQ(lines, want);
}

TEST(FileBackend, ErrorsAndRealTimePace) {
  drovelin::testing::TempDir dir;
  auto be = NewFileBackend(sys::pathText(dir.path()), systemClock());
  // No microphone.wav exists yet, so the capture open must fail.
  auto missing = be->OpenCapture("", [](std::span<const int16_t>) {});
  ASSERT_FALSE(missing.has_value());
  // Error texts carry the device role, then the file operation.
  EXPECT_TRUE(missing.error().text().starts_with("opening the microphone: open microphone.wav: ")) << missing.error().text();
  // A stereo file is refused by format, even though it exists.
  writeWav(dir / "microphone.wav", std::vector<int16_t>(100), 2);
  auto stereo = be->OpenCapture("", [](std::span<const int16_t>) {});
  ASSERT_FALSE(stereo.has_value());
  EXPECT_EQ(stereo.error().text(), "opening the microphone: microphone.wav is not a 48 kHz 16-bit mono PCM WAV file");
  // Playback into a directory that does not exist fails at open.
  auto noDir = NewFileBackend(sys::pathText(dir / "absent"), systemClock())->OpenPlayback("", [](std::span<int16_t>) {});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().text().starts_with("opening the speakers: ")) << noDir.error().text();

  // In real time: 500 ± 2 blocks each way in 10 s.
  writeWav(dir / "microphone.wav", std::vector<int16_t>(48000));
  // Atomic counters, since the callbacks run on device threads in real time.
  std::atomic<int> in{0}, out{0};
  auto cap = be->OpenCapture("", [&](std::span<const int16_t>) { in++; });
  // The microphone file lasts one second. The pacing check assumes capture keeps delivering blocks
  // after it ends, as the stepped test shows with silence.
  auto play = be->OpenPlayback("", [&](std::span<int16_t>) { out++; });
  ASSERT_TRUE(cap && play);
  // The first 500 ms is skipped, so start-up and the queue filled at open do not count. Ten
  // seconds at 20 ms per block is 500 blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int in0 = in, out0 = out;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int in1 = in, out1 = out;
  (*cap)->Close();
  (*play)->Close();
  EXPECT_NEAR(in1 - in0, 500, 2);
  EXPECT_NEAR(out1 - out0, 500, 2);
}

}  // namespace
}  // namespace drovelin::voice
