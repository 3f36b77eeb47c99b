// Sound device names: the pure steps of listing and choosing devices, shared by the back ends
// and tested on every platform.
//
// The wave API reports a device's name in a field of 32 UTF-16 units with the terminating zero,
// so names longer than 31 units arrive cut. The full name is then looked up as the endpoint's
// friendly name, and a stored choice matches either form.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovelin::voice {

inline constexpr size_t kWaveNameUnits = 31;

// UTF-16 length of UTF-8 text: one unit below U+10000, two above.
size_t utf16Units(std::string_view utf8);
// The first `units` UTF-16 units of `utf8` (a character that would be split is left out).
std::string cutToUnits(std::string_view utf8, size_t units);

struct SoundDevice {
  unsigned id = 0;          // the wave device number
  std::string name;         // shown and stored: the full endpoint name where it could be resolved
  std::string shortName;    // as the wave API reports it, at most 31 units
};

// True when some device's short name is longer than 30 units (it may have been cut).
bool needsFullNames(const std::vector<SoundDevice>& devices);
// For each device whose short name is longer than 30 units, asks `endpointName` (empty when it
// cannot be had) and takes it as the name when it is longer in bytes and begins with the short
// name byte for byte.
void resolveFullNames(std::vector<SoundDevice>& devices,
                      const std::function<std::string(const SoundDevice&)>& endpointName);
// The index of the device that `chosen` names: an exact name; else a short name, or an
// unresolved long short name that `chosen` begins with. None, several or an empty name: nullopt
// (the system's default device).
std::optional<size_t> findDevice(const std::vector<SoundDevice>& devices, const std::string& chosen);

// The index of the only entry equal to `chosen`; nullopt for none, several or an empty name.
std::optional<size_t> matchUnique(const std::vector<std::string>& names, const std::string& chosen);

}  // namespace drovelin::voice
