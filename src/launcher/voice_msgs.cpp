/*
 * Validates the mod's voice message bodies. Each parser reads the body as a JSON object through
 * strictObject and rejects any member of the wrong type. It builds the engine's message only when
 * every required member passes, so an invalid body yields nullopt and never a partly filled
 * result.
 */
#include "launcher/voice_msgs.h"

#include <cmath>
#include <cstdint>

#include "core/jsonutil.h"

namespace drovelin {

namespace {

// Parsing without exceptions gives a discarded value on malformed text, and that value is not an
// object, so bad JSON and non-object JSON both give nullopt.
std::optional<json> strictObject(std::string_view body) {
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Three finite numbers of magnitude at most 10,000,000.
std::optional<std::array<double, 3>> vec3(const json& v) {
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  std::array<double, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    const double d = v[i].get<double>();
    // Example: [1, 2, 1e8] fails here on the third value; NaN and infinities fail isfinite.
    if (!std::isfinite(d) || std::fabs(d) > 1e7) return std::nullopt;
    out[i] = d;
  }
  return out;
}

}  // namespace

std::optional<ListenerMsg> parseListener(std::string_view body) {
  auto j = strictObject(body);
  if (!j) return std::nullopt;
  // Every key that is present must be an array of numbers (or null), as a typed decoder reads it.
  for (const char* key : {"pos", "fwd", "right", "me"}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_array()) return std::nullopt;
    for (const json& e : *it)
      if (!e.is_number()) return std::nullopt;
  }
  auto get = [&](const char* key) -> std::optional<std::array<double, 3>> {
    auto it = j->find(key);
    if (it == j->end()) return std::nullopt;
    return vec3(*it);
  };
  // pos, fwd and right are all required; a missing or null one makes get or vec3 give nullopt.
  auto pos = get("pos"), fwd = get("fwd"), right = get("right");
  if (!pos || !fwd || !right) return std::nullopt;
  ListenerMsg m;
  m.listener = {*pos, *fwd, *right};
  std::array<double, 3> me = *pos;
  // A missing or null "me" falls back to pos; a present one must pass vec3 like the others.
  if (auto it = j->find("me"); it != j->end() && !it->is_null()) {
    auto v = vec3(*it);
    if (!v) return std::nullopt;
    me = *v;
  }
  // Narrowed to float only after the range check, so every value is already within 10,000,000 in
  // magnitude.
  for (size_t i = 0; i < 3; ++i) m.me[i] = static_cast<float>(me[i]);
  return m;
}

std::optional<MuteMsg> parseVoiceMute(std::string_view body) {
  auto j = strictObject(body);
  if (!j) return std::nullopt;
  auto pid = j->find("pid");
  if (pid == j->end() || pid->is_null() || !pid->is_number_integer()) return std::nullopt;
  const int64_t id = pid->get<int64_t>();
  // Ids outside the 32-bit range, for example 2147483648, are rejected before the narrowing cast.
  if (id < INT32_MIN || id > INT32_MAX) return std::nullopt;
  MuteMsg m;
  m.pid = static_cast<int>(id);
  if (auto muted = j->find("muted"); muted != j->end() && !muted->is_null()) {
    if (!muted->is_boolean()) return std::nullopt;
    m.muted = muted->get<bool>();
  }
  return m;
}

std::optional<bool> parsePTT(std::string_view body) {
  auto j = strictObject(body);
  if (!j) return std::nullopt;
  auto down = j->find("down");
  // A missing or null "down" reads as released (false) rather than invalid.
  if (down == j->end() || down->is_null()) return false;
  if (!down->is_boolean()) return std::nullopt;
  return down->get<bool>();
}

}  // namespace drovelin
