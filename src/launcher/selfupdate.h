// The running launcher's side of updating: checks the feed at start-up and then periodically,
// downloads a newer release into the staging folder, keeps the state the page shows ("update"
// in the status record) and hands a ready release to whoever installs it. It never installs by
// itself.
//
// Thread use: every public operation may be called from any thread. Run() blocks its caller (the
// loop's own thread) until its stop token is requested; StartupUpdate() blocks for one pass.
// The lock `mu_` guards the shown state, the kept release and the running mark; it is never held
// across a check, a download, the disk or a log write. The application lock may be held when it
// is taken (the status record), never the other way round.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/jsonutil.h"
#include "core/sync.h"
#include "launcher/app.h"
#include "net/http_client.h"
#include "update/updater.h"

namespace drovelin {

// The "update" member of the status record.
struct UpdateInfo {
  bool Enabled = false;
  std::string State = "disabled";
  bool Startup = false;
  std::string Current;
  std::string Latest;
  bool Required = false;
  std::string Notes;
  std::string Page;
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::string Error;
  std::string CheckedAt;
  std::string UpdatedFrom;
  ojson toJson() const;
};

struct SelfUpdaterOptions {
  std::string FeedURL;      // empty: the built-in one
  std::string Keys;         // empty: the built-in ones
  bool Off = false;         // updates are off for this run
  std::string UpdatedFrom;  // the version this run replaced, when it is the first run after an update
  std::filesystem::path StagingDir;          // empty: "updates" in the data folder
  std::shared_ptr<net::HttpClient> Client;   // none: the application's
  std::string CAFile;                        // one more CA to trust (tests)
  std::string OS, Arch;                      // empty: this build's system
  // Build settings, given by the caller so that tests can vary them.
  std::string Version;
  std::string BuiltInFeedURL;
  std::string BuiltInKeys;
};

class SelfUpdater {
 public:
  using Ready = std::pair<update::Release, std::filesystem::path>;
  inline static const std::chrono::minutes kInterval{30};
  inline static const std::chrono::minutes kRetryInterval{15};
  inline static const std::chrono::seconds kStartupCheck{6};
  inline static const std::chrono::seconds kCheck{30};

  // Builds the self-updater and registers it with the application (which keeps it).
  static std::shared_ptr<SelfUpdater> NewSelfUpdater(App& app, SelfUpdaterOptions opt);

  bool Enabled() const;
  UpdateInfo Info() const;
  // The start-up check: one pass with a 6-second check limit; a ready release comes back.
  std::optional<Ready> StartupUpdate(std::stop_token stop);
  // The periodic loop; returns when `stop` is requested.
  void Run(std::stop_token stop);
  Outcome CheckNow();
  Outcome RequestRestart();
  SlotQueue<Unit>& RestartRequested() { return *restart_; }
  std::optional<Ready> Pending() const;
  void Installing(const update::Release& r);
  void Restarting();
  void InstallFailed(const update::Release& r, const Error& err);
  void RecordFailure(const std::string& version, const std::string& sha256, const std::string& reason);
  void ShowFailure(const std::string& version, const std::string& reason);

 private:
  SelfUpdater(App& app);
  // One pass: check, and download a newer release. Returns the ready release.
  std::optional<Ready> pass(std::stop_token stop, std::chrono::nanoseconds checkLimit, bool logUpToDate);
  bool busy() const;

  App& app_;
  const Clock& clock_;
  std::filesystem::path dataDir_;
  std::optional<update::Updater> u_;  // none: updates are off for this run
  std::unique_ptr<SlotQueue<Unit>> restart_;
  std::unique_ptr<SlotQueue<Unit>> wake_;

  mutable std::mutex mu_;  // guards: info_, rel_, staged_, running_, interrupt_
  UpdateInfo info_;
  std::optional<update::Release> rel_;
  std::filesystem::path staged_;
  bool running_ = false;
  std::stop_source interrupt_;  // wakes the loop's current wait
};

}  // namespace drovelin
