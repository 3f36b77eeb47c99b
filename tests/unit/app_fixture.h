// An application object on a private data folder, with a fake platform and clock, a master
// address where nobody listens and a free bridge port; started, and stopped with the fixture.
// ScriptedMod plays the in-game mod on the application's bridge over real loopback TCP.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/jsonutil.h"
#include "core/log.h"
#include "core/strf.h"
#include "fake_platform.h"
#include "launcher/app.h"
#include "platform/socket.h"
#include "protocol/protocol.h"
#include "test_util.h"

namespace drovelin::testing {

struct AppFixture {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(1000, clock);
  std::unique_ptr<App> app;

  // `tweak` may change the options before the application is made (and `start` whether it is
  // started at once).
  explicit AppFixture(const std::function<void(Options&)>& tweak = {}, bool start = true) {
    Options o;
    o.DataDir = dir / "data";
    o.Platform = plat;
    o.Logger = log;
    o.Clock = &clock;
    // Nobody listens here: the master cannot be asked, and no saved sign-in exists.
    o.MasterURL = strf("http://127.0.0.1:%d", freeTcpPort());
    o.BridgePort = freeTcpPort();
    // Voice chat's sound devices are files in the test's folder, never the machine's.
    o.VoiceBackend = [folder = dir / "voice"] { return voice::NewFileBackend(sys::pathText(folder), systemClock()); };
    if (tweak) tweak(o);
    auto made = App::NewApp(std::move(o));
    if (!made) throw std::runtime_error(made.error().text());
    app = std::move(*made);
    if (start) (void)app->Start();
  }

  // Makes `dir/user` (with its mods folder) the user folder in force.
  std::filesystem::path useUserFolder() {
    const std::filesystem::path user = dir / "user";
    std::filesystem::create_directories(user / "mods");
    SettingsUpdate u;
    u.userFolder = user.string();
    (void)app->UpdateSettings(u);
    return user;
  }

  bool logged(const std::string& text) const {
    for (const LogLine& l : log->since(0))
      if (l.msg == text) return true;
    return false;
  }
  // The first logged line that begins with `prefix`; empty when none does.
  std::string loggedStartingWith(const std::string& prefix) const {
    for (const LogLine& l : log->since(0))
      if (l.msg.starts_with(prefix)) return l.msg;
    return {};
  }
  int countLogged(const std::string& text) const {
    int n = 0;
    for (const LogLine& l : log->since(0)) n += l.msg == text;
    return n;
  }
};

// The in-game mod's side of the bridge: connects, says hello with a secret, and records every
// frame the launcher sends ("DV:" control messages and game packets) in arrival order.
class ScriptedMod {
 public:
  ScriptedMod(int port, const std::string& secret, bool withSecret = true) {
    auto c = sock::TcpConn::Dial("127.0.0.1", port, std::chrono::seconds(5));
    if (!c) throw std::runtime_error(c.error().text());
    conn_ = *c;
    json hello{{"modVersion", "1.0.0"}, {"gameVersion", "0.32"}};
    if (withSecret) hello["secret"] = secret;
    send("DV:hello" + hello.dump());
    reader_ = std::jthread([this] { readLoop(); });
  }
  ~ScriptedMod() { close(); }

  void send(std::string_view payload) { (void)conn_->WriteAll(protocol::Frame(payload), std::chrono::seconds(5)); }
  void close() {
    conn_->Close();
    if (reader_.joinable()) reader_.join();
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The bodies of the control messages named `name` among `frames`, in order.
  static std::vector<json> controlsIn(const std::vector<std::string>& frames, const std::string& name) {
    std::vector<json> out;
    const std::string prefix = "DV:" + name;
    for (const auto& f : frames)
      if (f.starts_with(prefix) && f.size() > prefix.size() && (f[prefix.size()] == '{' || f[prefix.size()] == '['))
        out.push_back(json::parse(f.substr(prefix.size())));
    return out;
  }
  std::vector<json> controls(const std::string& name) { return controlsIn(frames(), name); }
  // Waits up to `limit` until `pred(frames)` holds (`pred` runs under the recorder's lock: it
  // looks only at the frames it is given).
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(frames_); });
  }
  bool waitControl(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string prefix = "DV:" + name + "{";
    return waitFor(
        [&](const std::vector<std::string>& fs) {
          for (const auto& f : fs)
            if (f.starts_with(prefix)) return true;
          return false;
        },
        limit);
  }
  // Waits up to `limit` until the launcher has closed the connection.
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = conn_->ReadSome(chunk, sizeof chunk, std::nullopt);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      while (buf.size() >= 4) {
        auto len = protocol::ParseHeader(buf.data());
        if (!len) break;
        if (buf.size() < 4 + static_cast<size_t>(*len)) break;
        std::string payload = buf.substr(4, static_cast<size_t>(*len));
        buf.erase(0, 4 + static_cast<size_t>(*len));
        {
          std::lock_guard lock(mu_);
          frames_.push_back(std::move(payload));
        }
        cv_.notify_all();
      }
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<sock::TcpConn> conn_;
  std::mutex mu_;  // guards: frames_, ended_
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool ended_ = false;
  std::jthread reader_;
};

}  // namespace drovelin::testing
