/*
 * Runs the launcher's self-updater. NewSelfUpdater builds an update::Updater from the options and
 * built-in settings. StartupUpdate and Run each drive pass(), one at a time: it checks the feed
 * under a Deadline, downloads a newer release and keeps it as ready. CheckNow wakes Run's wait
 * through the wake_ queue and the interrupt_ stop source, and RequestRestart hands a ready release
 * to the installer through the restart_ queue; the installer reports back with Installing,
 * Restarting or InstallFailed. The App members at the end route page actions and server kicks to
 * the registered self-updater.
 */
#include "launcher/selfupdate.h"

#include <future>
#include <thread>

#include "core/strf.h"
#include "core/timefmt.h"
#include "update/failure_record.h"

namespace drovelin {

namespace {

// The product name given to the updater's Config.
constexpr const char* kProduct = "drovelin-launcher";

#ifdef _WIN32
constexpr const char* kThisOS = "windows";
#else
constexpr const char* kThisOS = "linux";
#endif

// A stop source that also stops when `outer` does, or when `limit` has passed on `clock`.
class Deadline {
 public:
  // forward_ passes a stop of `outer` on to src_, at once if `outer` is already stopped. The timer
  // stops src_ only when sleepFor reports that the whole `limit` passed, not when its own token
  // ends the sleep at destruction.
  Deadline(const Clock& clock, std::stop_token outer, std::chrono::nanoseconds limit)
      : forward_(outer, [this] { src_.request_stop(); }) {
    timer_ = std::jthread([this, &clock, limit](std::stop_token st) {
      if (clock.sleepFor(limit, st)) src_.request_stop();
    });
  }
  std::stop_token token() const { return src_.get_token(); }

 private:
  // Declared before forward_, so it already exists when the forwarding callback first runs.
  std::stop_source src_;
  std::stop_callback<std::function<void()>> forward_;
  std::jthread timer_;  // last: joined first
};

}  // namespace

// enabled, state and current are always written; every other member is written only when it is set
// (non-empty, non-zero or true).
ojson UpdateInfo::toJson() const {
  ojson j;
  j["enabled"] = Enabled;
  j["state"] = State;
  if (Startup) j["startup"] = true;
  j["current"] = Current;
  if (!Latest.empty()) j["latest"] = Latest;
  if (Required) j["required"] = true;
  if (!Notes.empty()) j["notes"] = Notes;
  if (!Page.empty()) j["page"] = Page;
  if (Bytes != 0) j["bytes"] = Bytes;
  if (Total != 0) j["total"] = Total;
  if (!Error.empty()) j["error"] = Error;
  if (!CheckedAt.empty()) j["checkedAt"] = CheckedAt;
  if (!UpdatedFrom.empty()) j["updatedFrom"] = UpdatedFrom;
  return j;
}

SelfUpdater::SelfUpdater(App& app)
    : app_(app),
      clock_(app.clock()),
      dataDir_(app.options().DataDir),
      restart_(std::make_unique<SlotQueue<Unit>>()),
      wake_(std::make_unique<SlotQueue<Unit>>()) {}

// An explicit FeedURL or Keys option overrides the built-in value. Updates turn on only when both
// end up non-empty and the Updater builds; otherwise the state stays "disabled" with a reason in
// Error. Every path registers the self-updater with the application.
std::shared_ptr<SelfUpdater> SelfUpdater::NewSelfUpdater(App& app, SelfUpdaterOptions opt) {
  std::shared_ptr<SelfUpdater> s(new SelfUpdater(app));
  s->info_.State = "disabled";
  s->info_.Current = opt.Version;
  s->info_.UpdatedFrom = opt.UpdatedFrom;
  std::string feed = opt.FeedURL.empty() ? opt.BuiltInFeedURL : opt.FeedURL;
  std::string keys = opt.Keys.empty() ? opt.BuiltInKeys : opt.Keys;
  if (opt.Off) {
    s->info_.Error = "turned off for this run";
  } else if (!feed.empty() && !keys.empty()) {
    // Built in a lambda so that a key-parsing failure and an Updater::New failure leave by the
    // same path below.
    auto made = [&]() -> Result<update::Updater> {
      auto parsed = update::ParsePublicKeys(keys);
      if (!parsed) return fail(parsed.error());
      update::Config c;
      c.Product = kProduct;
      c.FeedURL = feed;
      c.Keys = *parsed;
      c.Current = opt.Version;
      c.OS = opt.OS.empty() ? kThisOS : opt.OS;
      c.Arch = opt.Arch.empty() ? "amd64" : opt.Arch;
      c.Dir = opt.StagingDir.empty() ? s->dataDir_ / "updates" : opt.StagingDir;
      c.Client = opt.Client ? opt.Client : app.options().Http;
      c.UserAgent = "Drovelin-Launcher/" + opt.Version;
      // The Updater keeps a pointer to the application's clock, which clock_ refers to.
      c.clock = &s->clock_;
      c.CAFile = opt.CAFile;
      return update::Updater::New(std::move(c));
    }();
    if (!made) {
      s->info_.Error = made.error().text();
      app.logf("warning: automatic updates are off: %v", made.error());
    } else {
      s->u_ = std::move(*made);
      s->info_.Enabled = true;
      s->info_.State = "idle";
      // The first run after an update removes what is left in the staging folder.
      if (!opt.UpdatedFrom.empty()) s->u_->RemoveDownloads();
    }
  } else {
    s->info_.Error = "this build does not update itself";
  }
  app.setSelfUpdater(s);
  return s;
}

// u_ is set only inside NewSelfUpdater, before the object is shared, so it is read without mu_.
bool SelfUpdater::Enabled() const { return u_.has_value(); }

UpdateInfo SelfUpdater::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

bool SelfUpdater::busy() const { return app_.Busy(); }

// running_ makes passes exclusive. A second caller while one pass runs, for example CheckNow
// during the start-up pass, gets nullopt at once and changes no state.
std::optional<SelfUpdater::Ready> SelfUpdater::pass(std::stop_token stop, std::chrono::nanoseconds checkLimit,
                                                    bool logUpToDate) {
  {
    std::lock_guard lock(mu_);
    if (running_) return std::nullopt;
    running_ = true;
    info_.State = "checking";
    info_.Error.clear();
  }
  // Clears running_ on every return path below, including the early error returns.
  struct Done {
    SelfUpdater* s;
    ~Done() {
      std::lock_guard lock(s->mu_);
      s->running_ = false;
    }
  } done{this};

  // The Deadline bounds only the feed check by checkLimit. It is destroyed, and its timer joined,
  // before the download, which answers only to `stop`.
  Result<update::Release> rel = [&] {
    Deadline limit(clock_, stop, checkLimit);
    return u_->Check(limit.token());
  }();
  if (!rel) {
    app_.logf("warning: update check failed: %v", rel.error());
    std::lock_guard lock(mu_);
    info_.State = "error";
    info_.Error = rel.error().text();
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    info_.CheckedAt = rfc3339(clock_.now());
    info_.Latest = rel->Version;
    info_.Required = rel->Required;
    info_.Notes = rel->Notes;
    info_.Page = rel->Page;
  }
  // An up-to-date answer also forgets any earlier staged release, so Pending then reports nothing.
  if (!rel->Newer) {
    if (logUpToDate) app_.logf("update: Drovelin launcher %s is up to date", info_.Current);
    u_->RemoveDownloads();
    std::lock_guard lock(mu_);
    rel_.reset();
    staged_.clear();
    info_.State = "uptodate";
    return std::nullopt;
  }
  // A release whose file hash was recorded as failing to install is not downloaded again while
  // KnownBadUpdate still gives a reason.
  if (auto reason = update::KnownBadUpdate(dataDir_, rel->File.SHA256, clock_)) {
    app_.logf("update: not installing %s again yet: %s", rel->Version, *reason);
    std::lock_guard lock(mu_);
    info_.State = "failed";
    info_.Error = *reason;
    return std::nullopt;
  }
  app_.logf("update: Drovelin launcher %s is available (this is %s), downloading %s", rel->Version, info_.Current,
            humanBytes(rel->File.Size));
  {
    std::lock_guard lock(mu_);
    info_.State = "downloading";
    info_.Bytes = 0;
    info_.Total = rel->File.Size;
  }
  // The progress callback takes mu_ for each report, so Info() shows the bytes while the download
  // itself runs without the lock.
  auto path = u_->Download(stop, *rel, [this](int64_t bytes, int64_t total) {
    std::lock_guard lock(mu_);
    info_.Bytes = bytes;
    info_.Total = total;
  });
  if (!path) {
    app_.logf("warning: update: %v", path.error());
    std::lock_guard lock(mu_);
    info_.State = "error";
    info_.Error = path.error().text();
    return std::nullopt;
  }
  app_.logf("update: downloaded Drovelin launcher %s (signature and SHA-256 ok)", rel->Version);
  // The kept release and path are what Pending and RequestRestart later hand to the installer.
  std::lock_guard lock(mu_);
  rel_ = *rel;
  staged_ = *path;
  info_.State = "ready";
  return Ready{*rel, *path};
}

// Runs pass on a worker thread so that the caller's stop can end the wait even while the pass
// blocks. The worker's token comes from `cancel`, and the caller's stop is forwarded to it.
std::optional<SelfUpdater::Ready> SelfUpdater::StartupUpdate(std::stop_token stop) {
  if (!Enabled()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    info_.Startup = true;
  }
  std::stop_source cancel;
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  // The promise is shared with the worker lambda, so it lives as long as the worker needs it.
  auto result = std::make_shared<std::promise<std::optional<Ready>>>();
  auto future = result->get_future();
  std::jthread worker([this, result, token = cancel.get_token()] {
    result->set_value(pass(token, kStartupCheck, true));
  });
  // Wait for the pass or for the caller's stop, whichever comes first.
  std::optional<Ready> got;
  bool arrived = false;
  // Polls every 20 ms. If a stop was already requested, the loop never runs and arrived stays
  // false.
  while (!stop.stop_requested()) {
    if (future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
      got = future.get();
      arrived = true;
      break;
    }
  }
  if (!arrived) cancel.request_stop();  // the worker ends its pass and is joined below
  // The lock is declared after `worker`, so it is released before the worker is joined at scope
  // end. pass's Done takes mu_, and joining while holding mu_ would never finish.
  std::lock_guard lock(mu_);
  // Startup stays true only when a ready release comes back to the caller.
  if (!arrived || !got) info_.Startup = false;
  return arrived ? got : std::nullopt;
}

// Each round waits until `due`, a CheckNow request or the stop. The first wait is 15 minutes when
// the state is "idle" or "error" and 30 minutes otherwise, for example after a start-up pass that
// found the launcher up to date.
void SelfUpdater::Run(std::stop_token stop) {
  if (!Enabled()) return;
  auto interval = [this] {
    std::lock_guard lock(mu_);
    return (info_.State == "idle" || info_.State == "error") ? std::chrono::minutes(kRetryInterval)
                                                             : std::chrono::minutes(kInterval);
  };
  SteadyTime due = clock_.steadyNow() + interval();
  while (!stop.stop_requested()) {
    // A fresh stop source for each round is published in interrupt_, so CheckNow can end this
    // round's wait without stopping the loop.
    std::stop_source wait;
    {
      std::lock_guard lock(mu_);
      interrupt_ = wait;
    }
    std::stop_callback forward(stop, [&wait] { wait.request_stop(); });
    bool woken = false;
    // A request offered before this round's source was published is taken here, so no CheckNow is
    // lost between rounds.
    if (wake_->tryTake()) {
      woken = true;
    } else if (clock_.sleepUntil(due, wait.get_token())) {
      woken = false;
    } else if (stop.stop_requested()) {
      return;
    } else {
      if (!wake_->tryTake()) continue;  // interrupted without a request: wait again
      woken = true;
    }
    // Only the periodic check yields to a busy application; a requested check runs at once.
    if (!woken && busy()) {
      due = clock_.steadyNow() + kRetryInterval;  // a session postpones the periodic check
      continue;
    }
    // woken doubles as logUpToDate, so only a requested check logs an up-to-date result.
    pass(stop, kCheck, woken);
    std::string state = Info().State;
    // After a failed check the next one comes in 15 minutes; after any other outcome it comes in
    // 30.
    due = clock_.steadyNow() + (state == "error" ? std::chrono::minutes(kRetryInterval) : std::chrono::minutes(kInterval));
  }
}

// Offers the request before interrupting the wait, so Run finds it in wake_ when it wakes.
Outcome SelfUpdater::CheckNow() {
  if (!Enabled()) return fail(Error("automatic updates are off: " + Info().Error, ErrorKind::Unsupported));
  wake_->offer(Unit{});
  std::lock_guard lock(mu_);
  interrupt_.request_stop();
  return ok();
}

// Refused unless a release is ready and the application is not busy. The request goes to the
// restart_ queue, which the installer reads through RestartRequested.
Outcome SelfUpdater::RequestRestart() {
  if (!Pending()) return fail(Error("no update is ready to install", ErrorKind::InvalidInput));
  if (busy())
    return fail(Error("leave the server first: installing the update restarts the launcher", ErrorKind::InvalidInput));
  restart_->offer(Unit{});
  return ok();
}

// Needs both the "ready" state and a kept release, so once Installing or a failure changes the
// state, nothing is pending.
std::optional<SelfUpdater::Ready> SelfUpdater::Pending() const {
  std::lock_guard lock(mu_);
  if (info_.State != "ready" || !rel_) return std::nullopt;
  return Ready{*rel_, staged_};
}

void SelfUpdater::Installing(const update::Release& r) {
  std::lock_guard lock(mu_);
  info_.State = "installing";
  info_.Latest = r.Version;
}

void SelfUpdater::Restarting() {
  std::lock_guard lock(mu_);
  info_.State = "restarting";
}

// Also clears Startup; the shown error names the version and the cause.
void SelfUpdater::InstallFailed(const update::Release& r, const Error& err) {
  app_.logf("error: update: could not install Drovelin launcher %s: %v", r.Version, err);
  std::lock_guard lock(mu_);
  info_.State = "failed";
  info_.Startup = false;
  info_.Error = strf("Could not install Drovelin %s: %v", r.Version, err);
}

// Writes the failure record that KnownBadUpdate later reads. A failed write is only logged, and
// the failure is shown either way.
void SelfUpdater::RecordFailure(const std::string& version, const std::string& sha256, const std::string& reason) {
  if (auto w = update::RecordUpdateFailure(dataDir_, version, sha256, reason, clock_); !w)
    app_.logf("warning: update: %v", w.error());
  ShowFailure(version, reason);
}

void SelfUpdater::ShowFailure(const std::string& version, const std::string& reason) {
  std::lock_guard lock(mu_);
  info_.State = "failed";
  info_.Error = reason;
  info_.Latest = version;
}

}  // namespace drovelin

namespace drovelin {

void App::setSelfUpdater(std::shared_ptr<SelfUpdater> s) {
  std::lock_guard lock(mu_);
  selfUpdater_ = std::move(s);
}

std::shared_ptr<SelfUpdater> App::selfUpdater() const {
  std::lock_guard lock(mu_);
  return selfUpdater_;
}

// Maps the page's "check" and "restart" actions. Without a registered self-updater, every action
// is refused as unsupported.
Outcome App::UpdateAction(const std::string& action) {
  auto s = selfUpdater();
  if (!s) return fail(Error("this launcher does not update itself", ErrorKind::Unsupported));
  if (action == "check") return s->CheckNow();
  if (action == "restart") return s->RequestRestart();
  return fail(errorf("unknown update action %q", action));
}

// Only a kick whose reason contains "Outdated client" triggers a check, and only while updates are
// enabled; the outcome of CheckNow is not reported.
void App::afterKick(const std::string& reason) {
  auto s = selfUpdater();
  if (!s || !s->Enabled() || reason.find("Outdated client") == std::string::npos) return;
  logf("update: the server wants a newer launcher; checking for updates");
  (void)s->CheckNow();
}

}  // namespace drovelin
