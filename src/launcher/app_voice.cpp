// Voice chat in the application: the UI's voice requests, the engine's state for the game's mod,
// and the mod's voice control messages.
#include <cmath>

#include "launcher/app.h"
#include "launcher/voice_msgs.h"

namespace drovelin {

namespace {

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
  auto pos = get("pos"), fwd = get("fwd"), right = get("right");
  if (!pos || !fwd || !right) return std::nullopt;
  ListenerMsg m;
  m.listener = {*pos, *fwd, *right};
  std::array<double, 3> me = *pos;
  if (auto it = j->find("me"); it != j->end() && !it->is_null()) {
    auto v = vec3(*it);
    if (!v) return std::nullopt;
    me = *v;
  }
  for (size_t i = 0; i < 3; ++i) m.me[i] = static_cast<float>(me[i]);
  return m;
}

std::optional<MuteMsg> parseVoiceMute(std::string_view body) {
  auto j = strictObject(body);
  if (!j) return std::nullopt;
  auto pid = j->find("pid");
  if (pid == j->end() || pid->is_null() || !pid->is_number_integer()) return std::nullopt;
  const int64_t id = pid->get<int64_t>();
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
  if (down == j->end() || down->is_null()) return false;
  if (!down->is_boolean()) return std::nullopt;
  return down->get<bool>();
}

void App::voiceChanged(const voice::State& state) { control("voice", json::parse(state.toJson().dump())); }

ojson App::Voice() {
  auto lists = voice_->Devices();  // asks the sound system: no lock of ours held
  ojson j;
  j["settings"] = voice_->Settings().toJson();
  j["state"] = voice_->State().toJson();
  j["inputs"] = lists ? ojson(lists->inputs) : ojson::array();
  j["outputs"] = lists ? ojson(lists->outputs) : ojson::array();
  if (j["inputs"].is_null()) j["inputs"] = ojson::array();
  if (j["outputs"].is_null()) j["outputs"] = ojson::array();
  if (!lists) j["devicesError"] = lists.error().text();
  return j;
}

Result<voice::Settings> App::SetVoice(const json& body) {
  // One change at a time from reading the current settings to the saved file: a later POST
  // builds on the one before it, and engine, memory and file end with the same settings.
  std::lock_guard change(voiceMu_);
  voice::Settings old;
  {
    std::lock_guard lock(mu_);
    old = settings_.voice;
  }
  voice::Settings next = old;
  if (auto st = next.readJson(body); !st) return fail(Error("invalid request body", ErrorKind::InvalidInput));
  next.normalize();
  {
    std::lock_guard lock(mu_);
    settings_.voice = next;
    ++settingsGen_;
  }
  voice_->SetSettings(next);
  saveSettings();
  auto device = [](const std::string& name) { return name.empty() ? std::string("Windows default") : name; };
  if (old.enabled && !next.enabled) {
    logf("voice chat turned off");
  } else if (next.enabled && (!old.enabled || old.mode != next.mode || old.input != next.input || old.output != next.output)) {
    logf("voice chat on: %s, microphone %s, speakers %s", next.mode == "vad" ? "voice activation" : "push-to-talk",
         device(next.input), device(next.output));
  }
  return next;
}

Outcome App::TestVoice(bool on) { return voice_->Test(on); }

}  // namespace drovelin
