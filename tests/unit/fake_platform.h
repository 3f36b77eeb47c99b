// A platform for tests: records what the application asks of the system.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace drovelin::testing {

class FakePlatform final : public Platform {
 public:
  // Set by a test to simulate a running game; atomic because gameRunning may be read from other
  // threads.
  std::atomic<bool> running{false};
  std::mutex mu;
  std::vector<std::string> opened;  // guarded by mu
  std::string pcKey = "this-pc";

  Result<fs::path> documents() override { return fs::path("/nonexistent/Documents"); }
  bool focusUI(const std::string&, const fs::path&) override { return false; }
  bool gameRunning() override { return running.load(); }
  std::atomic<int> launches{0};  // calls of launchGame
  // Counts the attempt, then fails as Unsupported, so tests see launches without starting
  // anything.
  Outcome launchGame(const fs::path&) override {
    launches.fetch_add(1);
    return fail(Error("no game here", ErrorKind::Unsupported));
  }
  Result<fs::path> localAppData() override { return fs::path("/nonexistent/Local"); }
  Result<std::shared_ptr<Signal>> openUI(const std::string&, const fs::path&) override {
    return fail(Error("no window", ErrorKind::Unsupported));
  }
  // Records the URL under mu and always succeeds.
  Outcome openURL(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return ok();
  }
  Result<fs::path> steamPath() override { return fail(Error("no Steam", ErrorKind::NotFound)); }
  // Sealed form is "pcKey|plain"; "this-pc|abc" opens to "abc" only while pcKey is unchanged, so
  // changing pcKey simulates another PC.
  Result<std::string> protectSecret(std::string_view plain) override { return pcKey + "|" + std::string(plain); }
  Result<std::string> unprotectSecret(std::string_view sealed) override {
    if (!sealed.starts_with(pcKey + "|")) return fail(Error("wrong PC"));
    return std::string(sealed.substr(pcKey.size() + 1));
  }
};

}  // namespace drovelin::testing
