// Voice chat in the application: the UI's voice requests, the engine's state for the game's mod,
// and the mod's voice control messages.
#include "launcher/app.h"
#include "launcher/voice_msgs.h"

namespace drovelin {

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
