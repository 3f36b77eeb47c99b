/*
 * Counts UTF-8 text in UTF-16 units and matches sound device names that the wave API may have cut
 * short. needsFullNames and resolveFullNames replace each short name longer than 30 units with an
 * endpoint name that extends it, or else keep the short name. findDevice tries exact names first
 * and only then short names or prefixes of a stored choice. Both findDevice and matchUnique treat
 * an ambiguous match as no match.
 */
#include "voice/devices.h"

#include <algorithm>

namespace drovelin::voice {

namespace {
// Length in bytes of the UTF-8 sequence that begins with `b` (1 for stray bytes).
size_t seqLen(unsigned char b) {
  // Lead bytes map to their sequence length. Continuation bytes fall through to 1, so malformed
  // text still advances.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}
}  // namespace

size_t utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = seqLen(static_cast<unsigned char>(s[i]));
    // Four-byte sequences are above U+10000 and count as a surrogate pair; for example "aé😀" is
    // 1+1+2 = 4 units.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string cutToUnits(std::string_view s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    const size_t n = seqLen(static_cast<unsigned char>(s[i]));
    const size_t u = n == 4 ? 2 : 1;
    // A character that would overrun the limit ends the cut. With 30 units used and a limit of 31,
    // a following emoji needs 2 and is left out.
    if (used + u > units) break;
    used += u;
    i += n;
  }
  // A truncated final sequence can push `i` past the end, so it is clamped before taking the
  // prefix.
  return std::string(s.substr(0, std::min(i, s.size())));
}

bool needsFullNames(const std::vector<SoundDevice>& devices) {
  for (const auto& d : devices)
    if (utf16Units(d.shortName) > 30) return true;
  return false;
}

void resolveFullNames(std::vector<SoundDevice>& devices,
                      const std::function<std::string(const SoundDevice&)>& endpointName) {
  for (auto& d : devices) {
    if (utf16Units(d.shortName) <= 30) continue;
    const std::string full = endpointName(d);
    // The endpoint name is accepted only as a strict extension of the short name. An empty or
    // unrelated answer falls back to the short name.
    if (full.size() > d.shortName.size() && full.compare(0, d.shortName.size(), d.shortName) == 0) d.name = full;
    else d.name = d.shortName;
  }
}

std::optional<size_t> findDevice(const std::vector<SoundDevice>& devices, const std::string& chosen) {
  if (chosen.empty()) return std::nullopt;
  std::vector<size_t> hits;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == chosen) hits.push_back(i);
  // Short names are consulted only when no full name matched exactly.
  if (hits.empty()) {
    for (size_t i = 0; i < devices.size(); ++i) {
      const auto& d = devices[i];
      // A long device whose full name could not be resolved still matches a stored full name that
      // begins with its short name.
      const bool unresolvedLong = d.name == d.shortName && utf16Units(d.shortName) > 30 &&
                                  chosen.compare(0, d.shortName.size(), d.shortName) == 0;
      if (d.shortName == chosen || unresolvedLong) hits.push_back(i);
    }
  }
  // Two devices with the same name give nullopt, the same as no match.
  if (hits.size() != 1) return std::nullopt;
  return hits[0];
}

std::optional<size_t> matchUnique(const std::vector<std::string>& names, const std::string& chosen) {
  if (chosen.empty()) return std::nullopt;
  std::optional<size_t> hit;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != chosen) continue;
    // A second equal entry makes the choice ambiguous, so the search stops with nullopt.
    if (hit) return std::nullopt;
    hit = i;
  }
  return hit;
}

}  // namespace drovelin::voice
