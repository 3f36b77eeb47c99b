// The sound arithmetic of the voice engine: levels in dB, distance fall-off, stereo placement and
// the soft clipper that keeps a loud sum of voices inside 16 bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace drovelin::voice {

struct Listener;

// The level in dB relative to full scale of n 16-bit samples whose squares sum to `sumSquares`:
// -100 for no samples or an RMS below 0.00001 of full scale.
double rmsDB(size_t n, double sumSquares);
double rmsDB(std::span<const int16_t> samples);
// The left and right levels of interleaved stereo samples.
std::array<double, 2> stereoLevelDB(std::span<const int16_t> stereo);

// Gain for a voice `dist` metres away when voices carry `range` metres: full inside an inner
// radius (a tenth of the range, at least 2 m and at most 15 m), then a raised cosine down to 0 at
// the range.
double falloff(double dist, double range);

// Left and right gains of a voice at `pos`: full on both sides when the server lets everyone hear
// everyone (range 0 or less) or before the game has told where the player listens; silent when
// the voice came without a usable position. Otherwise the fall-off, and a pan of up to 70 %
// away from the far side.
std::array<float, 2> spatial(const std::optional<Listener>& listener, bool located, double range,
                             const std::array<float, 3>& pos);

// Above 0.8 of full scale, values bend towards (and never pass) 32767; then truncated towards
// zero into 16 bits.
int16_t softClip(float a);
void softClip(std::span<const float> acc, std::span<int16_t> out);

}  // namespace drovelin::voice
