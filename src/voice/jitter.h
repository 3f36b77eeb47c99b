// One speaker's jitter buffer: packets sorted by their 16-bit sequence number into 32 slots, held
// back for a target delay of 2 to 8 frames before a stream plays, and taken out once per 20 ms.
// The target delay adapts between streams: late packets lengthen the next one, a long clean
// stream shortens it.
//
// Not thread-safe: the engine uses it under its state lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace drovelin::voice {

// What one turn of a jitter buffer yields.
enum class PopKind : uint8_t {
  Nothing = 0,  // nothing to play
  Packet = 1,   // this turn's packet
  FEC = 2,      // this turn's packet is missing; the next one's redundancy recovers it
  Conceal = 3,  // this turn's packet is missing: conceal the loss
  End = 4,      // the stream has ended
};

// Running totals of one buffer, kept across streams.
struct JitterCounts {
  uint64_t played = 0;     // turns that yielded a real packet
  uint64_t fec = 0;        // turns recovered from the next packet
  uint64_t concealed = 0;  // turns concealed
  uint64_t late = 0;       // packets that came after their turn
  uint64_t streams = 0;    // streams started
  uint64_t restarts = 0;   // streams abandoned for a packet 32 or more ahead
};

class Jitter {
 public:
  static constexpr int kSlots = 32;
  static constexpr int kMaxPacket = 400;

  Jitter();
  // Stores a packet (non-empty) or notes an end packet (empty).
  void put(uint16_t seq, std::span<const uint8_t> data);
  // One turn; `bytes` is set for Packet and FEC and stays valid until the next put or pop.
  PopKind pop(std::span<const uint8_t>& bytes);
  // Ends the stream and adapts the target delay for the next one. Does nothing when idle.
  void finish();
  void clear();
  bool talking() const { return state_ != State::Idle; }
  int delay() const { return delay_; }
  const JitterCounts& counts() const { return counts_; }

 private:
  enum class State : uint8_t { Idle, Waiting, Playing };
  struct Slot {
    uint16_t seq = 0;
    bool full = false;
    std::vector<uint8_t> data;  // capacity kMaxPacket, reused
  };
  void start(uint16_t s);
  void store(uint16_t seq, std::span<const uint8_t> data);
  Slot& slot(uint16_t seq) { return ring_[seq % kSlots]; }

  std::array<Slot, kSlots> ring_;
  State state_ = State::Idle;
  uint16_t first_ = 0, next_ = 0, newest_ = 0;
  int wait_ = 0;
  int misses_ = 0;
  bool end_ = false;
  uint16_t endSeq_ = 0;
  int delay_ = 3;
  int late_ = 0;
  int played_ = 0;
  JitterCounts counts_;
};

// b − a taken as a signed 16-bit number: positive when b comes after a.
inline int16_t seqDiff(uint16_t b, uint16_t a) { return int16_t(uint16_t(b - a)); }

}  // namespace drovelin::voice
