/*
 * Holds the level, distance and panning arithmetic used by the capture and render paths, plus the
 * clipper that turns the float mix into 16-bit samples. Levels are RMS relative to 32768, floored
 * at -100 dB. spatial combines falloff's distance gain with a pan taken from the listener's right
 * vector.
 */
#include "voice/mix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "voice/engine.h"

namespace drovelin::voice {

double rmsDB(size_t n, double sumSquares) {
  if (n == 0) return -100;
  // Example: a steady 3277 gives an RMS of about 0.1 of full scale, which is -20 dB.
  const double rms = std::sqrt(sumSquares / double(n)) / 32768.0;
  if (rms < 0.00001) return -100;
  return 20 * std::log10(rms);
}

double rmsDB(std::span<const int16_t> samples) {
  double s = 0;
  for (int16_t v : samples) s += double(v) * v;
  return rmsDB(samples.size(), s);
}

std::array<double, 2> stereoLevelDB(std::span<const int16_t> stereo) {
  double l = 0, r = 0;
  const size_t n = stereo.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    l += double(stereo[2 * i]) * stereo[2 * i];
    r += double(stereo[2 * i + 1]) * stereo[2 * i + 1];
  }
  return {rmsDB(n, l), rmsDB(n, r)};
}

double falloff(double dist, double range) {
  if (dist >= range) return 0;
  // The inner radius is clamped. Range 50 gives 5 m, range 300 gives 15 m rather than 30, and
  // range 10 gives 2 m.
  const double inner = std::min(std::max(0.1 * range, 2.0), 15.0);
  if (dist <= inner) return 1;
  // The cosine runs from 1 at the inner radius to 0 at the range. Midway between them the gain is
  // 0.5.
  return (std::cos(std::numbers::pi * (dist - inner) / (range - inner)) + 1) * 0.5;
}

std::array<float, 2> spatial(const std::optional<Listener>& listener, bool located, double range,
                             const std::array<float, 3>& pos) {
  if (!(range > 0)) return {1, 1};
  if (!located) return {0, 0};
  if (!listener) return {1, 1};
  const double d[3] = {double(pos[0]) - listener->pos[0], double(pos[1]) - listener->pos[1],
                       double(pos[2]) - listener->pos[2]};
  const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double g = falloff(dist, range);
  // Voices closer than 1.5 m, and silent ones, get equal gains with no pan.
  if (g == 0 || dist < 1.5) return {float(g), float(g)};
  const auto& r = listener->right;
  // The pan is the sideways share of the direction to the speaker, scaled by 0.7. Example: a
  // speaker straight to the right gives pan 0.7, so left gets 0.3·g and right gets min(1, 1.7)·g =
  // g.
  double pan = (r[0] * d[0] + r[1] * d[1] + r[2] * d[2]) * 0.7 / dist;
  // The game's right vector is only range-checked, not normalised: a longer one would push the
  // gains below 0 or above 1.
  if (!std::isfinite(pan)) pan = 0;
  pan = std::clamp(pan, -0.7, 0.7);
  return {float(std::min(1.0, 1 - pan) * g), float(std::min(1.0, 1 + pan) * g)};
}

int16_t softClip(float a) {
  constexpr float knee = 26213.6f, room = 6553.4f;
  if (std::fabs(a) > knee) {
    const float bent = knee + room * std::tanh((std::fabs(a) - knee) / room);
    a = std::copysign(bent, a);
  }
  return int16_t(std::clamp(std::trunc(a), -32768.0f, 32767.0f));
}

void softClip(std::span<const float> acc, std::span<int16_t> out) {
  const size_t n = std::min(acc.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = softClip(acc[i]);
}

}  // namespace drovelin::voice
