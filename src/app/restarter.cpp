/*
 * Installs a ready release and restarts into it, in one of two ways: a copy outside an install
 * (empty `root`) swaps its own executable and watches the new process itself, while an installed
 * copy installs into the versioned folders and hands the watching to the starter. Both paths pause
 * the background work, set the "installing" state and, if the install fails, report it and resume.
 * If it succeeds, they stop serving, give the UI's address to the next process as a JSON record in
 * `DROVELIN_UPDATE_HANDOVER`, and end through `hooks.exit` or `hooks.fatal`.
 */
#include "app/restarter.h"

#include <thread>

#include "app/starter.h"
#include "core/strf.h"
#include "platform/process.h"
#include "ui/instance.h"
#include "update/install.h"
#include "update/updater.h"

namespace drovelin {

// The port and token let the next process serve on the same address. `Reopen` is true only when
// the `windowOpen` hook is set and reports an open window.
Handover Restarter::record() const {
  Handover h;
  h.Port = ui->Port();
  h.Token = ui->Token();
  h.From = version;
  h.Reopen = hooks.windowOpen && hooks.windowOpen();
  return h;
}

// `since` uses the system clock because `lastSeen` is a `SysTime`. The limit uses the steady clock
// so that a clock jump cannot stretch it. Polling every 50 ms gives about 30 checks before it
// gives up quietly.
void Restarter::waitForWindow() const {
  const SysTime since = std::chrono::system_clock::now();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    if (ui->Activity().lastSeen > since) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The order matters: the state changes first, then the page gets a moment to fetch it, then
// serving stops. Removing the old instance record last leaves only the new process to write one. A
// failed removal is ignored.
void Restarter::stopForHandOver() const {
  updater->Restarting();
  waitForWindow();
  hooks.stopServing();
  std::error_code ec;
  fs::remove(instancePath, ec);
}

// Success means the instance record names the child's pid. Any exit before that is a failure, a
// clean one included. When `startWindow` passes, the child is killed and reaped for up to 5 s, and
// the message truncates to whole seconds (30'000 ms gives "30s").
Outcome Restarter::start(const std::vector<std::string>& args, const Handover& h) const {
  os::ProcessOptions launch;
  launch.exe = exe;
  launch.args = args;
  launch.env.emplace_back("DROVELIN_UPDATE_HANDOVER", h.Json());
  auto proc = os::StartProcess(launch);
  if (!proc) return fail(proc.error());
  os::Process& p = **proc;
  const auto deadline = std::chrono::steady_clock::now() + startWindow;
  for (;;) {
    if (auto seen = readInstance(instancePath); seen && seen->pid == p.Pid()) return ok();
    // A zero wait only checks whether the child has ended, without blocking.
    if (auto end = p.Wait(std::chrono::milliseconds(0))) {
      if (end->clean) return fail(Error("it exited right away"));
      if (end->code == 87) return fail(Error("the download is another version than the update feed announced"));
      return fail(Error(end->text));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      p.Kill();
      (void)p.Wait(std::chrono::seconds(5));
      return fail(Error(strf("it did not open within %ds", static_cast<int64_t>(
                                                               std::chrono::duration_cast<std::chrono::seconds>(startWindow).count()))));
    }
    (void)p.Wait(std::chrono::milliseconds(100));
  }
}

void Restarter::installAndRestart(const update::Release& rel, const fs::path& staged,
                                  const std::vector<std::string>& args) {
  // A non-empty root means this copy runs inside an install, so the starter takes over.
  if (!root.empty()) return installAndStart(rel, staged, args);
  // A clean-up pass could delete the swap's own siblings and a pass of the loop could replace the
  // staged file or the shown state: both end before the state says "installing" and the swap begins.
  hooks.pauseBackground();
  updater->Installing(rel);
  // The returned swap is kept so that `Rollback` can restore the previous executable if the new
  // one fails to come up.
  auto swapped = update::Install(exe, staged, rel.File);
  if (!swapped) {
    updater->InstallFailed(rel, swapped.error());
    hooks.resumeBackground();
    return;
  }
  log->logf("update: installed Drovelin launcher %s, restarting", rel.Version);
  stopForHandOver();
  Handover h = record();
  h.To = rel.Version;
  h.SHA256 = rel.File.SHA256;
  if (auto up = start(args, h)) {
    log->logf("update: the new version is up; this process ends");
    hooks.exit();
    return;
  } else {
    const std::string text =
        strf("Drovelin %s did not start (%v), so the launcher went back to %s", rel.Version, up.error(), version);
    log->logf("error: update: %s", text);
    // The same `exe` path now holds the previous version again, so the second `start` below runs
    // that version with the same arguments.
    if (auto back = swapped->Rollback(); !back)
      hooks.fatal(strf("Drovelin could not update itself and could not put the previous version back (%v). Please "
                       "download Drovelin again.",
                       back.error()));
    updater->RecordFailure(rel.Version, rel.File.SHA256, text);
    // The record is taken again with `Failed` set and no `To`, so the restored version can show
    // why the update was undone.
    Handover again = record();
    again.Failed = text;
    if (auto st = start(args, again); !st) hooks.fatal(strf("Drovelin could not restart after a failed update: %v", st.error()));
    log->logf("update: the new version is up; this process ends");
    hooks.exit();
  }
}

// The starter is launched without waiting. `DROVELIN_STARTER_NO_CHECK` keeps it from checking the
// feed again, and it does the watching and any fallback to older versions itself.
void Restarter::installAndStart(const update::Release& rel, const fs::path& staged,
                                const std::vector<std::string>& args) {
  // As above: the loop's pass ends first, so that it cannot overwrite "installing".
  hooks.pauseBackground();
  updater->Installing(rel);
  install::Install inst(root);
  if (auto st = inst.InstallApp(rel.Version, staged, &rel.File); !st) {
    updater->InstallFailed(rel, st.error());
    hooks.resumeBackground();
    return;
  }
  log->logf("update: installed Drovelin %s into %s, restarting", rel.Version, inst.AppDir(rel.Version));
  stopForHandOver();
  Handover h = record();
  h.To = rel.Version;
  h.SHA256 = rel.File.SHA256;
  if (auto st = starter::startStarter(root, args, {{"DROVELIN_UPDATE_HANDOVER", h.Json()}, {"DROVELIN_STARTER_NO_CHECK", "1"}});
      !st)
    hooks.fatal(strf("Drovelin could not restart after installing %s: %v", rel.Version, st.error()));
  log->logf("update: the starter takes over; this process ends");
  hooks.exit();
}

}  // namespace drovelin
