// UI benchmarks, each against a baseline measured in the same run:
//   1. start-up to the first answered /api/ping: the launcher vs. a trivial loopback server;
//   2. /api/status latency while several clients poll at once: the launcher's full status
//      record vs. the trivial server's fixed answer.
// Usage: ui_bench <launcher> <baseline_server> [rounds]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Declared so that posix_spawn can hand the benchmark's own environment to each child server.
extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

// One running server: pid is used to stop and reap it, out is the read end of its stdout, and port
// and token come from its address line; url stays empty here.
struct Child {
  pid_t pid = 0;
  FILE* out = nullptr;
  std::string url, token;
  int port = 0;
};

// Starts args[0] as a path (posix_spawn, not posix_spawnp, so there is no PATH search) with stdout
// going into a pipe and stderr going to /dev/null; any failure of pipe or spawn aborts the whole
// benchmark.
Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child needs only the write end, so its copy of the read end is closed before exec.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so that fgets sees end of file once the child exits; otherwise
  // a child that dies before printing would block readAddress forever.
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

// Scans stdout line by line for the prefix; stoi stops at the first non-digit, so a line like
// "...:8123/#t=abc\n" gives port 8123 and token "abc" once the line ending is stripped.
void readAddress(Child& c) {
  char line[512];
  while (fgets(line, sizeof line, c.out)) {
    std::string s(line);
    const std::string head = "Drovelin launcher UI: http://127.0.0.1:";
    // rfind at position 0 is a prefix test: it matches only at the start of the line.
    if (s.rfind(head, 0) == 0) {
      c.port = std::stoi(s.substr(head.size()));
      c.token = s.substr(s.find("#t=") + 3);
      while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) c.token.pop_back();
      return;
    }
  }
  std::fprintf(stderr, "no address line\n");
  std::exit(1);
}

// SIGTERM, then a blocking waitpid, so that each child is reaped before the next one starts and no
// zombie stays behind.
void stop(Child& c) {
  kill(c.pid, SIGTERM);
  int st;
  waitpid(c.pid, &st, 0);
  fclose(c.out);
}

// Every request carries the child's token and a Host header naming the loopback port it printed.
httplib::Headers headersFor(const Child& c) {
  return {{"X-Drovelin-Token", c.token}, {"Host", "127.0.0.1:" + std::to_string(c.port)}};
}

// Milliseconds from spawning to the first 200 answer of /api/ping.
double startupMs(const std::vector<std::string>& args) {
  // The clock starts before spawning, so the result includes process creation, the wait for the
  // address line and every failed ping.
  auto t0 = Clock::now();
  Child c = spawn(args);
  readAddress(c);
  // A new client on each attempt; a refused connection or a non-200 answer simply retries with no
  // delay.
  for (;;) {
    httplib::Client cli("127.0.0.1", c.port);
    auto res = cli.Get("/api/ping", headersFor(c));
    if (res && res->status == 200) break;
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop(c);
  return ms;
}

// Percentiles are in microseconds; perSecond counts the requests of all clients together over the
// run's length.
struct Latency {
  double p50us, p99us, perSecond;
};

Latency pollLatency(const std::vector<std::string>& args, const char* path, int clients, double seconds) {
  Child c = spawn(args);
  readAddress(c);
  // Each client gets a sample vector of its own, so the threads append without a lock; they are
  // merged only after join.
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::atomic<bool> go{false}, done{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      httplib::Client cli("127.0.0.1", c.port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // The connection setup and headers are prepared before the start flag, so the threads begin
      // requesting at nearly the same moment.
      auto h = headersFor(c);
      while (!go) std::this_thread::yield();
      while (!done) {
        auto t0 = Clock::now();
        auto res = cli.Get(path, h);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        // A single failed request ends the whole process with status 1 rather than skewing the
        // percentiles.
        if (!res || res->status != 200) {
          std::fprintf(stderr, "request failed\n");
          std::exit(1);
        }
        samples[size_t(i)].push_back(us);
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Each thread finishes the request it has in flight before it sees done, so a run lasts slightly
  // longer than seconds.
  done = true;
  for (auto& t : ts) t.join();
  stop(c);
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // Taken from the sorted samples: with 1000 samples, p50 is all[500] and p99 is all[990].
  return {all[all.size() / 2], all[all.size() * 99 / 100], double(all.size()) / seconds};
}

// Takes its argument by value so that sorting leaves the caller's vector alone; for even sizes it
// picks the upper middle, so four values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ui_bench <launcher> <baseline_server> [rounds]\n");
    return 2;
  }
  // Writing to a socket the server has closed then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  // The name is made unique by pid and removed at the end, so runs neither share nor keep launcher
  // state.
  auto dir = std::filesystem::temp_directory_path() / ("drovelin-bench-" + std::to_string(getpid()));
  std::vector<std::string> launcher = {argv[1], "--no-window", "--data-dir", dir.string()};
  std::vector<std::string> baseline = {argv[2]};

  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so machine noise hits both alike
    b.push_back(startupMs(baseline));
    a.push_back(startupMs(launcher));
  }
  double ma = median(a), mb = median(b);
  std::printf("start-up to first /api/ping (median of %d): launcher %.2f ms, baseline %.2f ms, ratio %.2f\n", rounds,
              ma, mb, ma / mb);

  // For each client count the baseline runs first, then the launcher, each for two seconds.
  for (int clients : {1, 4}) {
    Latency base = pollLatency(baseline, "/api/status", clients, 2.0);
    Latency l = pollLatency(launcher, "/api/status", clients, 2.0);
    std::printf("/api/status with %d polling client(s): launcher p50 %.0f us p99 %.0f us (%.0f/s), baseline p50 %.0f us "
                "p99 %.0f us (%.0f/s), p50 ratio %.2f\n",
                clients, l.p50us, l.p99us, l.perSecond, base.p50us, base.p99us, base.perSecond, l.p50us / base.p50us);
  }
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
