// The receiving side: per-speaker jitter buffers fed by the server link (and the microphone test),
// and the render callback that decodes, places, mixes, clips and meters one stereo frame.
#include <algorithm>
#include <cmath>

#include "core/strf.h"
#include "voice/engine.h"
#include "voice/mix.h"

namespace drovelin::voice {
namespace {
// render forgets a speaker only when nothing was popped this turn, its buffer is idle, and its
// last frame arrived longer ago than this.
constexpr auto kForget = std::chrono::seconds(120);  // an idle, unheard speaker goes after this
}

// Expects mu_ to be held. It creates the speaker on its first frame, stamps the arrival time and
// feeds the jitter buffer. An empty payload is an end marker, so it keeps the last known position.
// Returns true only when this frame turned the buffer from idle to talking for a real player,
// never for the microphone test (pid -1).
bool Engine::receiveLocked(const protocol::VoiceFrame& frame) {
  auto& sp = speakers_[frame.pid];
  if (!sp) {
    sp = std::make_shared<Speaker>();
    sp->pid = frame.pid;
  }
  // End markers refresh heard too, which postpones forgetting.
  sp->heard = clock_.steadyNow();
  const auto* data = reinterpret_cast<const uint8_t*>(frame.opus.data());
  if (!frame.opus.empty()) {
    sp->pos = frame.pos;
    sp->located = frame.Located();
  }
  // Talking is read before and after put because only put's transition marks a new stream. A
  // restart for a packet far ahead leaves talking true, so it does not count as a start.
  const bool wasIdle = !sp->jit.talking();
  sp->jit.put(frame.seq, std::span<const uint8_t>(data, frame.opus.size()));
  const bool started = wasIdle && sp->jit.talking();
  // frames counts every frame received since the stream began, end markers included, for the
  // stopped-talking log line.
  if (started) sp->frames = 0;
  sp->frames += 1;
  return started && frame.pid != -1;
}

void Engine::logHearing(const protocol::VoiceFrame& frame, bool started) {
  if (started) log(strf("voice: hearing player %d", frame.pid));
}

// Runs once per output block. Under mu_ it takes one turn of every speaker's buffer, copies the
// bytes and gains into a MixJob, rebuilds the sorted talking list and drops forgotten speakers.
// Notifying, logging, decoding and mixing happen after the lock is released.
void Engine::render(std::span<int16_t> out) {
  std::vector<std::shared_ptr<Speaker>> gone;
  std::vector<std::string> lines;
  bool changed = false;
  // jobs_ is reused across blocks. Only the first jobCount_ entries belong to this block, and
  // later entries keep their reserved buffers.
  jobCount_ = 0;
  {
    std::lock_guard lock(mu_);
    const double volume = set_.volume;
    const double range = server_.range;
    const std::optional<Listener> listener = listener_;
    const SteadyTime now = clock_.steadyNow();
    newTalking_.clear();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
      Speaker& sp = *it->second;
      std::span<const uint8_t> bytes;
      const PopKind kind = sp.jit.pop(bytes);
      // Only real players get a log line; the microphone test stream ends silently.
      if (kind == PopKind::End && sp.pid != -1)
        lines.push_back(strf("voice: player %d stopped talking (%d frames)", sp.pid, sp.frames));
      if (sp.jit.talking() && sp.pid != -1) newTalking_.push_back(sp.pid);
      if (kind != PopKind::Nothing) {
        const std::array<float, 2> g =
            sp.pid == -1 ? std::array<float, 2>{1, 1} : spatial(listener, sp.located, range, sp.pos);
        // jobs_ doubles when full. The new entries reserve kMaxPacket bytes, so assigning a packet
        // of up to that size does not allocate.
        if (jobCount_ == jobs_.size()) {
          jobs_.resize(jobs_.size() * 2);
          for (size_t k = jobCount_; k < jobs_.size(); ++k) jobs_[k].data.reserve(Jitter::kMaxPacket);
        }
        MixJob& job = jobs_[jobCount_++];
        // The job's shared_ptr keeps the speaker alive until it is mixed, even if it is erased
        // from speakers_ meanwhile.
        job.sp = it->second;
        job.kind = kind;
        // bytes points into the jitter ring and stays valid only until the next put or pop, which
        // may happen once mu_ is released, so the bytes are copied.
        job.data.assign(bytes.begin(), bytes.end());
        job.gl = float(g[0] * volume);
        job.gr = float(g[1] * volume);
      } else {
        // Zeroed gains make the speaker's next frame fade in from silence through mixOne's ramp.
        sp.gl = sp.gr = 0;
        if (!sp.jit.talking() && now - sp.heard > kForget) {
          gone.push_back(std::move(it->second));
          it = speakers_.erase(it);
          continue;
        }
      }
      ++it;
    }
    // Sorting makes the comparison with talking_ independent of the order of speakers_.
    std::sort(newTalking_.begin(), newTalking_.end());
    if (newTalking_ != talking_) {
      talking_ = newTalking_;
      changed = true;
    }
  }
  if (changed) notify();
  gone.clear();  // closes their decoders, outside the lock
  for (const auto& l : lines) log(l);

  // acc_ is the interleaved stereo float sum of every job in this block.
  std::fill(acc_.begin(), acc_.end(), 0.0f);
  for (size_t i = 0; i < jobCount_; ++i) {
    mixOne(jobs_[i]);
    jobs_[i].sp.reset();
  }
  softClip(acc_, out);
  if (out.size() > acc_.size()) std::fill(out.begin() + ptrdiff_t(acc_.size()), out.end(), int16_t(0));

  const auto levels = stereoLevelDB(out.first(std::min(out.size(), acc_.size())));
  std::lock_guard lock(mu_);
  // The meter rises at once to a louder block but falls by at most 1.5 dB per block.
  for (int c = 0; c < 2; ++c) outLevel_[size_t(c)] = std::max(levels[size_t(c)], outLevel_[size_t(c)] - 1.5);
}

// On End it resets the decoder, so the next stream decodes from a fresh state, and zeroes the
// gains. Otherwise it creates the decoder Lib and the speaker's decoder on first need, decodes,
// and adds the result to acc_ with a gain ramp.
void Engine::mixOne(MixJob& job) {
  Speaker& sp = *job.sp;
  if (job.kind == PopKind::End) {
    if (sp.dec) (void)sp.dec->Reset();
    sp.gl = sp.gr = 0;
    return;
  }
  if (!sp.dec) {
    if (!decLib_) {
      auto lib = opus::Lib::New();
      if (!lib) return;  // tried again on the next job
      decLib_ = std::move(*lib);
    }
    auto dec = decLib_->NewDecoder(1);
    if (!dec) return;
    sp.dec = std::move(*dec);
  }
  // Packet decodes this turn's packet, FEC recovers this turn from the next packet's redundancy,
  // and Conceal passes an empty packet so the decoder conceals the loss.
  Result<int> r = job.kind == PopKind::Packet ? sp.dec->Decode(job.data, pcm_)
                  : job.kind == PopKind::FEC  ? sp.dec->DecodeFEC(job.data, pcm_)
                                              : sp.dec->Decode({}, pcm_);
  // A failed decode falls back to concealment; only if that fails too is the frame dropped.
  if (!r) r = sp.dec->Decode({}, pcm_);
  if (!r) return;
  const int n = std::clamp(*r, 0, kBlockFrames);
  // Zeroing the rest of pcm_ leaves a short decode followed by silence rather than stale samples.
  std::fill(pcm_.begin() + n, pcm_.end(), int16_t(0));
  // A linear ramp from the last frame's gains to this one's: after silence each stream fades in
  // over its first frame, and a moving voice pans without clicks.
  const float dl = job.gl - sp.gl, dr = job.gr - sp.gr;
  for (int i = 0; i < kBlockFrames; ++i) {
    // t runs from 1/kBlockFrames to exactly 1, so the last sample reaches the job's gains.
    // Example: going from 0 to 0.8, the first sample gets 0.8/kBlockFrames and the last gets 0.8.
    const float t = float(i + 1) / float(kBlockFrames);
    const float gL = sp.gl + dl * t, gR = sp.gr + dr * t;
    // The mono sample goes to both channels of the interleaved sum: even indices left, odd indices
    // right.
    acc_[size_t(2 * i)] += gL * float(pcm_[size_t(i)]);
    acc_[size_t(2 * i + 1)] += gR * float(pcm_[size_t(i)]);
  }
  sp.gl = job.gl;
  sp.gr = job.gr;
}

}  // namespace drovelin::voice
