// An application object on a private data folder, with a fake platform and clock, a master
// address where nobody listens and a free bridge port; started, and stopped with the fixture.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/strf.h"
#include "fake_platform.h"
#include "launcher/app.h"
#include "test_util.h"

namespace drovelin::testing {

struct AppFixture {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(1000, clock);
  std::unique_ptr<App> app;

  AppFixture() {
    Options o;
    o.DataDir = dir / "data";
    o.Platform = std::make_shared<FakePlatform>();
    o.Logger = log;
    o.Clock = &clock;
    // Nobody listens here: the master cannot be asked, and no saved sign-in exists.
    o.MasterURL = strf("http://127.0.0.1:%d", freeTcpPort());
    o.BridgePort = freeTcpPort();
    auto made = App::NewApp(std::move(o));
    if (!made) throw std::runtime_error(made.error().text());
    app = std::move(*made);
    (void)app->Start();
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
};

}  // namespace drovelin::testing
