// Voice chat in the application: the mod's voice control bodies, the engine calls they make over
// a real bridge, and the voice settings requests (partial changes, their log lines, overlapping
// changes ending the same in the engine, in memory and in the file).
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "core/strf.h"
#include "launcher/voice_msgs.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::AppFixture;
using drovelin::testing::eventually;
using drovelin::testing::ScriptedMod;

namespace {

// A listener body needs pos, fwd and right as three-number arrays; me is optional and takes pos,
// as floats, when left out. An unknown key is ignored, and a coordinate of magnitude 10000000 is
// still accepted.
TEST(VoiceMessages, ListenerBodies) {
  const std::string ok = R"({"pos":[1,2,3],"fwd":[0,1,0],"right":[1,0,0],"me":[4,5,6]})";
  auto m = parseListener(ok);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->listener.pos, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(m->listener.fwd, (std::array<double, 3>{0, 1, 0}));
  EXPECT_EQ(m->listener.right, (std::array<double, 3>{1, 0, 0}));
  EXPECT_EQ(m->me, (std::array<float, 3>{4, 5, 6}));
  auto noMe = parseListener(R"({"pos":[7.5,-8,9],"fwd":[0,1,0],"right":[1,0,0]})");
  ASSERT_TRUE(noMe);
  EXPECT_EQ(noMe->me, (std::array<float, 3>{7.5f, -8, 9}));  // the player is where the camera is
  auto edge = parseListener(R"({"pos":[10000000,-10000000,0],"fwd":[0,1,0],"right":[1,0,0],"extra":true})");
  ASSERT_TRUE(edge);

  // Each body is refused: a coordinate at 20000000, an array that is too short or too long, a
  // missing key, an empty or out-of-range me, a string, null or object element, trailing text, a
  // top-level array, empty text or a cut-off object.
  const char* bad[] = {
      R"({"pos":[20000000,0,0],"fwd":[0,1,0],"right":[1,0,0]})",
      R"({"pos":[1,2,3],"fwd":[0,1],"right":[1,0,0]})",
      R"({"pos":[1,2,3],"fwd":[0,1,0,0],"right":[1,0,0]})",
      R"({"pos":[1,2,3],"fwd":[0,1,0]})",
      R"({"pos":[1,2,3],"fwd":[0,1,0],"right":[1,0,0],"me":[]})",
      R"({"pos":[1,2,3],"fwd":[0,1,0],"right":[1,0,0],"me":[1,2,30000000]})",
      R"({"pos":[1,"2",3],"fwd":[0,1,0],"right":[1,0,0]})",
      R"({"pos":null,"fwd":[0,1,0],"right":[1,0,0]})",
      R"({"pos":{"x":1},"fwd":[0,1,0],"right":[1,0,0]})",
      R"({"pos":[1,2,3],"fwd":[0,1,0],"right":[1,0,0]} trailing)",
      R"([[1,2,3],[0,1,0],[1,0,0]])",
      "",
      "{",
  };
  // The failing body is printed, so it is clear which one was accepted.
  for (const char* b : bad) EXPECT_FALSE(parseListener(b)) << b;
}

// pid must be a whole number small enough for an int, so 3.5, "3" and 99999999999 are refused; a
// missing muted means false, but a muted that is not a bool is refused.
TEST(VoiceMessages, MuteAndPushToTalkBodies) {
  struct MuteCase {
    const char* body;
    std::optional<std::pair<int, bool>> want;
  } mutes[] = {
      {R"({"pid":3,"muted":true})", std::pair{3, true}},
      {R"({"pid":3,"muted":false})", std::pair{3, false}},
      {R"({"pid":3})", std::pair{3, false}},
      {R"({"muted":true})", std::nullopt},
      {R"({"pid":null,"muted":true})", std::nullopt},
      {R"({"pid":3.5,"muted":true})", std::nullopt},
      {R"({"pid":"3","muted":true})", std::nullopt},
      {R"({"pid":3,"muted":"yes"})", std::nullopt},
      {R"({"pid":99999999999,"muted":true})", std::nullopt},
      {"{bad", std::nullopt},
  };
  for (const auto& c : mutes) {
    auto got = parseVoiceMute(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) EXPECT_EQ(std::pair(got->pid, got->muted), *c.want) << c.body;
  }
  // parsePTT treats a missing "down" as false and refuses a number or broken JSON.
  EXPECT_EQ(parsePTT(R"({"down":true})"), true);
  EXPECT_EQ(parsePTT(R"({"down":false})"), false);
  EXPECT_EQ(parsePTT("{}"), false);
  EXPECT_EQ(parsePTT(R"({"down":1})"), std::nullopt);
  EXPECT_EQ(parsePTT("{bad json"), std::nullopt);
}

// Sends `payload`, then a log marker; once the marker is logged the payload has been handled.
void settle(AppFixture& f, ScriptedMod& mod, const std::string& payload) {
  // The static counter makes each marker unique in the process, so a marker left from an earlier
  // call can never end a later wait.
  static int n = 0;
  const std::string marker = strf("voice marker %d", ++n);
  mod.send(payload);
  mod.send(R"(DV:log{"msg":")" + marker + "\"}");
  // The mod's log lines reach the app log with the "[game] " prefix.
  ASSERT_TRUE(eventually([&] { return f.logged("[game] " + marker); }));
}

// Each step goes through settle, so the engine is checked only after the app has handled the
// message.
TEST(AppVoice, ModControlMessagesReachTheEngine) {
  AppFixture f;
  ScriptedMod mod(f.app->Bridge().Port(), f.app->Bridge().Secret());
  // The app sends the voice state to the mod after the greeting, and it must arrive before the
  // checks start.
  ASSERT_TRUE(mod.waitControl("voice"));
  voice::Engine& e = f.app->VoiceEngine();
  // The state sent after the greeting is the engine's.
  json first = mod.controls("voice").front();
  // The engine state is dumped and parsed again so that both sides are the same json type.
  EXPECT_EQ(first, json::parse(e.State().toJson().dump()));

  settle(f, mod, R"(DV:voicemute{"pid":4,"muted":true})");
  EXPECT_EQ(e.State().muted, std::vector<int>{4});
  // The change goes to the mod as "voice".
  ASSERT_TRUE(mod.waitFor([](const std::vector<std::string>& fs) {
    for (const auto& v : ScriptedMod::controlsIn(fs, "voice"))
      if (v["muted"] == json::array({4})) return true;
    return false;
  }));
  // Bodies with no pid, a null or string pid, or broken JSON must leave the muted list as it was.
  for (const char* bad : {R"(DV:voicemute{"muted":false})", R"(DV:voicemute{"pid":null,"muted":false})",
                          R"(DV:voicemute{"pid":"4","muted":false})", "DV:voicemute{"})
    settle(f, mod, bad);
  EXPECT_EQ(e.State().muted, std::vector<int>{4});
  settle(f, mod, R"(DV:voicemute{"pid":4,"muted":false})");
  EXPECT_TRUE(e.State().muted.empty());

  settle(f, mod, R"(DV:listener{"pos":[1,2,3],"fwd":[0,1,0],"right":[1,0,0]})");
  // LastListener keeps the last valid body; a position out of range and a short fwd are both
  // dropped and leave it unchanged.
  const auto kept = e.LastListener();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pos, (std::array<double, 3>{1, 2, 3}));
  for (const char* bad : {R"(DV:listener{"pos":[20000000,2,3],"fwd":[0,1,0],"right":[1,0,0]})",
                          R"(DV:listener{"pos":[5,5,5],"fwd":[0,1],"right":[1,0,0]})"})
    settle(f, mod, bad);
  EXPECT_EQ(e.LastListener(), kept);

  // Push-to-talk off a server: nothing to say about it.
  const uint64_t before = f.log->lastSeq();
  settle(f, mod, R"(DV:ptt{"down":true})");
  for (const LogLine& l : f.log->since(before)) EXPECT_FALSE(l.msg.starts_with("voice:")) << l.msg;
}

// Each body sets only some keys; each step must log exactly the given line, or no voice chat line
// when it is empty.
TEST(AppVoice, PartialSettingsAndTheirLogLines) {
  AppFixture f;
  voice::Settings start = f.app->VoiceEngine().Settings();
  ASSERT_TRUE(start.enabled);
  struct Step {
    const char* body;
    const char* line;  // empty: nothing logged
  } steps[] = {
      {R"({"volume":1.5})", ""},
      {R"({"enabled":false})", "voice chat turned off"},
      {R"({"input":"Desk mic"})", ""},
      {R"({"enabled":true,"input":""})", "voice chat on: push-to-talk, microphone Windows default, speakers Windows default"},
      {R"({"mode":"vad","output":"Headset"})", "voice chat on: voice activation, microphone Windows default, speakers Headset"},
      {R"({"threshold":-30,"micVolume":9})", ""},
  };
  for (const auto& s : steps) {
    // Each step is checked on its own lines only.
    const uint64_t before = f.log->lastSeq();
    auto r = f.app->SetVoice(json::parse(s.body));
    ASSERT_TRUE(r) << s.body;
    std::vector<std::string> lines;
    for (const LogLine& l : f.log->since(before))
      if (l.msg.starts_with("voice chat")) lines.push_back(l.msg);
    if (*s.line) EXPECT_EQ(lines, std::vector<std::string>{s.line}) << s.body;
    else EXPECT_TRUE(lines.empty()) << s.body << ": " << lines.front();
  }
  // Left-out keys kept their values through every step; out-of-range ones were normalised.
  voice::Settings now = f.app->Settings().voice;
  EXPECT_EQ(now.volume, 1.5);
  EXPECT_EQ(now.mode, "vad");
  EXPECT_EQ(now.output, "Headset");
  EXPECT_EQ(now.input, "");
  EXPECT_EQ(now.threshold, -30);
  // micVolume was set to 9 and comes back as 4, so the stored value is capped.
  EXPECT_EQ(now.micVolume, 4);
  EXPECT_EQ(f.app->VoiceEngine().Settings(), now);
  // A volume of the wrong type is refused as a whole and changes nothing.
  EXPECT_FALSE(f.app->SetVoice(json::parse(R"({"volume":"loud"})")));
  EXPECT_EQ(f.app->Settings().voice, now);
  ojson info = f.app->Voice();
  // The device lists come from the fixture's devices, and without a device error there is no
  // devicesError key.
  EXPECT_EQ(info["inputs"], ojson::array({"microphone.wav"}));
  EXPECT_EQ(info["outputs"], ojson::array({"speakers.wav"}));
  EXPECT_FALSE(info.contains("devicesError"));
  EXPECT_EQ(info["settings"], now.toJson());
}

// Overlapping changes: engine, memory and file agree at the end, and a change never undoes
// another's key (each writer also owns a key of its own, whose last value must survive).
TEST(AppVoice, OverlappingChangesEndTheSameEverywhere) {
  // Two rounds, each with a new app, so that one lucky interleaving is less likely to hide a lost
  // write.
  for (int round = 0; round < 2; ++round) {
    AppFixture f;
    const char* own[] = {"input", "output", "mode", "micVolume"};
    {
      // The jthreads join when the vector leaves this block, so all 120 writes are done before the
      // reads below.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < 30; ++i) {
            json body;
            // All four threads write volume, so its final value depends on which write came last;
            // only engine, memory and file have to agree on it.
            body["volume"] = (t * 30 + i) / 1000.0;  // everyone's
            if (t < 2) body[own[t]] = strf("device %d-%d", t, i);
            else if (t == 2) body[own[t]] = i % 2 ? "ptt" : "vad";
            else body[own[t]] = 1 + i / 1000.0;
            ASSERT_TRUE(f.app->SetVoice(body));
          }
        });
    }
    // Memory, engine and the saved launcher.json must hold the same settings once the writers are
    // done.
    const voice::Settings mem = f.app->Settings().voice;
    EXPECT_EQ(f.app->VoiceEngine().Settings(), mem);
    json file = json::parse(drovelin::testing::readText(f.dir / "data" / "launcher.json"));
    voice::Settings saved;
    ASSERT_TRUE(saved.readJson(file["voice"]));
    EXPECT_EQ(saved, mem);
    // Each writer's own key keeps its last value (i = 29), so no change put back an older value.
    // For mode, 29 is odd and gives "ptt".
    EXPECT_EQ(mem.input, "device 0-29");
    EXPECT_EQ(mem.output, "device 1-29");
    EXPECT_EQ(mem.mode, "ptt");
    EXPECT_EQ(mem.micVolume, 1 + 29 / 1000.0);
  }
}

}  // namespace
