// Child processes on POSIX: posix_spawn with an environment of our own making, reaped by a
// thread of the Process that polls waitpid, so that dropping the Process never blocks on a child
// that keeps running.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "platform/process.h"
#include "platform/sys.h"

extern char** environ;

namespace drovelin::os {
namespace {

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {
    // The reaper polls waitpid with WNOHANG every 20 ms rather than blocking, so it can notice a
    // stop request and the destructor never waits on a running child for longer than one sleep.
    reaper_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // Either the child was reaped, or waitpid failed for a reason other than an interrupted
        // call; both end the thread with a published status.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          ExitStatus st;
          if (r == pid_ && WIFEXITED(status)) {
            st.code = WEXITSTATUS(status);
            // Only exit code 0 counts as clean; a child killed by a signal keeps the default clean
            // value.
            st.clean = st.code == 0;
            st.text = strf("exit status %d", st.code);
          } else if (r == pid_ && WIFSIGNALED(status)) {
            st.text = strf("signal: %s", ::strsignal(WTERMSIG(status)));
          } else {
            st.text = "the process could not be waited for";
          }
          std::lock_guard lock(mu_);
          status_ = st;
          cv_.notify_all();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // If the child still runs, the reaper stops without reaping it, so the Process is released while
  // the child keeps going.
  ~PosixProcess() override {
    reaper_.request_stop();
    if (reaper_.joinable()) reaper_.join();
  }
  int64_t Pid() const override { return pid_; }
  // Returns nullopt when the limit passes before the reaper publishes; once set, status_ never
  // changes, so later calls return the same value at once.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, SIGKILL);  // not reaped yet: the pid is still ours
  }

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards status_
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;
  std::jthread reaper_;  // last: stopped and joined first
};

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch) {
  std::vector<std::string> env;
  // A variable's name is the text before its first '='; an entry without '=' is matched by its
  // whole text.
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [k, v] : launch.env)
      if (k == name) return true;
    for (const auto& k : launch.unset)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  // Overridden names were dropped above, so each appears once, with the value from launch.env.
  for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the strings of env and args, which must outlive posix_spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{launch.exe.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());
  if (!launch.stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // the launcher blocks SIGINT in its threads
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so launch.exe must name the file itself; rc carries the
  // error number directly, not through errno.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errnoError(strf("start %s", sys::pathText(launch.exe)), rc));
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(pid));
}

}  // namespace drovelin::os
