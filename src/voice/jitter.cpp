/*
 * Implements the jitter buffer declared in jitter.h. put files each packet into a 32-slot ring
 * indexed by sequence modulo 32, and tracks the stream's first, next and newest sequence numbers.
 * pop runs one turn per call: it counts down the hold-back wait, then yields the packet, an FEC
 * recovery, a concealment, nothing, or the end. finish closes a stream and adapts delay_ for the
 * next one. start reopens the buffer when a packet arrives while idle or too far ahead.
 */
#include "voice/jitter.h"

#include <algorithm>

namespace drovelin::voice {

Jitter::Jitter() {
  for (auto& s : ring_) s.data.reserve(kMaxPacket);
}

void Jitter::clear() {
  for (auto& s : ring_) s.full = false;
}

void Jitter::start(uint16_t s) {
  clear();
  state_ = State::Waiting;
  first_ = next_ = newest_ = s;
  wait_ = delay_;
  misses_ = 0;
  end_ = false;
  late_ = 0;
  played_ = 0;
  ++counts_.streams;
}

void Jitter::store(uint16_t seq, std::span<const uint8_t> data) {
  // seqDiff handles wraparound: with newest_ 65535 and seq 2 the difference is 3, so newest_
  // becomes 2.
  if (seqDiff(seq, newest_) > 0) newest_ = seq;
  Slot& s = slot(seq);
  s.seq = seq;
  s.full = true;
  s.data.assign(data.begin(), data.begin() + std::min<size_t>(data.size(), kMaxPacket));
}

void Jitter::put(uint16_t seq, std::span<const uint8_t> data) {
  if (data.empty()) {
    // An end marker counts only during a stream and only after its first packet; one that comes
    // while idle, or is older than first_, is dropped.
    if (state_ != State::Idle && seqDiff(seq, first_) > 0) {
      end_ = true;
      endSeq_ = seq;
    }
    return;
  }
  if (state_ == State::Idle) {
    start(seq);
    store(seq, data);
    return;
  }
  if (end_ && seqDiff(seq, endSeq_) >= 0) end_ = false;  // talking resumed within the stream
  const int d = seqDiff(seq, next_);
  if (d < 0) {
    // While still waiting, a packet up to two before the first one moves the start back, so a
    // reordered opening is not lost. Once playing, it counts as late, and that lengthens the next
    // stream's delay.
    if (state_ == State::Waiting && d >= -2) {
      first_ = next_ = seq;
      store(seq, data);
    } else {
      ++late_;
      ++counts_.late;
    }
    return;
  }
  // A packet 32 or more ahead would share slots with packets still due, so the stream restarts at
  // it.
  if (d >= kSlots) {
    ++counts_.restarts;
    start(seq);
  }
  store(seq, data);
}

PopKind Jitter::pop(std::span<const uint8_t>& bytes) {
  bytes = {};
  if (state_ == State::Idle) return PopKind::Nothing;
  if (state_ == State::Waiting) {
    if (wait_ > 0) {
      --wait_;
      return PopKind::Nothing;
    }
    state_ = State::Playing;
  }
  // Too much buffered (a burst after a stall): skip the oldest until the target delay remains.
  if (seqDiff(newest_, next_) + 1 > delay_ + 6) {
    while (seqDiff(newest_, next_) + 1 > delay_) {
      slot(next_).full = false;
      ++next_;
    }
  }
  if (end_ && seqDiff(next_, endSeq_) >= 0) {
    finish();
    return PopKind::End;
  }
  Slot& s = slot(next_);
  const uint16_t turn = next_++;
  // The seq check rejects a slot still holding a packet from 32 turns away that maps to the same
  // index.
  if (s.full && s.seq == turn) {
    s.full = false;
    misses_ = 0;
    ++played_;
    ++counts_.played;
    bytes = s.data;
    return PopKind::Packet;
  }
  ++misses_;
  if (misses_ > 14) {
    finish();
    return PopKind::End;
  }
  // next_ has already moved on, so this looks at the following packet, whose redundancy carries
  // the missing one.
  if (Slot& n = slot(next_); n.full && n.seq == next_) {
    ++counts_.fec;
    bytes = n.data;
    return PopKind::FEC;
  }
  // Misses 1 to 5 are concealed, later ones are silent, and the 15th ends the stream.
  if (misses_ <= 5) {
    ++counts_.concealed;
    return PopKind::Conceal;
  }
  return PopKind::Nothing;
}

void Jitter::finish() {
  if (state_ == State::Idle) return;  // a second finish must not adapt the delay again
  if (late_ > 0) delay_ = std::min(delay_ + 1, 8);
  else if (played_ >= 50) delay_ = std::max(delay_ - 1, 2);
  state_ = State::Idle;
  clear();
}

}  // namespace drovelin::voice
