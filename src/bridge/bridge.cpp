#include "bridge/bridge.h"

#include <algorithm>
#include <cstring>

#include "core/digest.h"
#include "core/files.h"
#include "core/strf.h"
#include "platform/socket.h"
#include "platform/sys.h"
#include "protocol/protocol.h"

namespace drovelin::bridge {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxPending = 4;                   // connections waiting for their hello
constexpr size_t kHelloFrameLimit = 16 * 1024;      // every frame up to and including the hello
constexpr size_t kFrameLimit = 16 * 1024 * 1024;    // frames after the hello
constexpr size_t kMaxInflated = 100 * 1024 * 1024;  // a compressed frame's payload
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kDropZAbove = 16 * 1024 * 1024;    // queued bytes above which "Z" packets go
constexpr size_t kCloseAbove = 256 * 1024 * 1024;   // queued bytes above which the game is dropped
constexpr size_t kKeepWriteBuffer = 1024 * 1024;    // a reused buffer grown past this is given back
constexpr auto kRejectWriteTimeout = 1s;
constexpr auto kRejectLogGap = 30s;
constexpr auto kAcceptWake = 1s;  // how often the accept loop looks for finished connections
constexpr auto kAcceptRetry = 100ms;  // pause after a failed accept

constexpr std::string_view kHelloPrefix = "DV:hello";
constexpr std::string_view kRejectPrefix = "DV:reject";

const ErrorTag kErrEOF{"EOF", ErrorKind::Closed};
const ErrorTag kErrUnexpectedEOF{"unexpected EOF", ErrorKind::Closed};

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// What the mod's hello said; a member it lacks or could not be read stays empty.
struct HelloMsg {
  Hello hello;
  std::optional<std::string> secret;  // missing or null: none
};

HelloMsg parseHello(std::string_view text) {
  HelloMsg m;
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return m;
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const json* v = findKey(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  m.hello.modVersion = str("modVersion").value_or("");
  m.hello.gameVersion = str("gameVersion").value_or("");
  m.secret = str("secret");
  return m;
}

struct Refusal {
  std::string_view kind;
  std::string_view explanation;  // for the log and the close reason
  std::string_view advice;       // for the mod
};
constexpr Refusal kOutdated{"outdated", "its hello has no secret (a Drovelin mod older than this launcher, or another program)",
                            "this Drovelin mod is older than the launcher; restart BeamNG.drive"};
constexpr Refusal kUnreadable{"unreadable", "the game could not read settings/drovelin/bridge.json",
                              "the game could not read settings/drovelin/bridge.json"};
constexpr Refusal kMismatch{"mismatch", "wrong secret",
                            "the secret in settings/drovelin/bridge.json does not match (was the launcher restarted?)"};

}  // namespace

// ---- one connection -----------------------------------------------------------------------------

struct Bridge::Conn {
  Conn(std::shared_ptr<sock::TcpConn> t, std::string p) : tcp(std::move(t)), peer(std::move(p)) {}

  const std::shared_ptr<sock::TcpConn> tcp;
  const std::string peer;  // "127.0.0.1:54321"

  bool helloDone = false;  // guarded by Bridge::mu_
  Hello hello;             // guarded by Bridge::mu_

  std::mutex qmu;  // guards: queue, queued, closed, closeMsg
  std::condition_variable cond;
  std::string queue;   // whole frames back to back, ready to write
  size_t queued = 0;   // payload bytes in queue
  bool closed = false;
  std::string closeMsg;

  std::thread writer;                 // started and joined by the reader thread only
  std::atomic<bool> finished{false};  // the reader has done everything but return

  bool push(std::string_view payload) {
    std::lock_guard lock(qmu);
    if (closed) return false;
    if (queued > kDropZAbove && payload.starts_with('Z')) return true;  // positions go stale anyway
    if (queued + payload.size() > kCloseAbove) {
      closed = true;
      closeMsg = "game not reading the bridge (queue full)";
      tcp->Close();
      cond.notify_all();
      return false;
    }
    protocol::AppendFrame(queue, payload);
    queued += payload.size();
    cond.notify_all();
    return true;
  }

  // Closes with `reason` unless already closed; returns the reason that was kept (the first).
  std::string close(const std::string& reason) {
    std::string kept;
    {
      std::lock_guard lock(qmu);
      if (!closed) {
        closed = true;
        closeMsg = reason;
      }
      kept = closeMsg;
    }
    cond.notify_all();
    tcp->Close();
    return kept;
  }

  // The queue and this loop's buffer trade places for each batch, so frames are queued and
  // written without an allocation each once both buffers have grown to the traffic.
  void writeLoop() {
    std::string batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(qmu);
        cond.wait(lock, [&] { return closed || !queue.empty(); });
        if (closed) return;
        batch.swap(queue);
        queued = 0;  // the whole queue was taken
      }
      const std::string_view parts[] = {batch};
      if (auto st = tcp->WriteGather(parts, std::nullopt); !st) {
        close("write: " + st.error().text());
        return;
      }
      if (batch.capacity() > kKeepWriteBuffer) std::string().swap(batch);
    }
  }
};

// Frames from one connection through a 64 KiB buffer; a frame larger than the buffer is read
// straight into its own allocation.
class Bridge::FrameReader {
 public:
  explicit FrameReader(sock::TcpConn& conn) : conn_(conn), buf_(kReadBuffer) {}

  Result<std::string> next(size_t limit, std::optional<SteadyTime> deadline) {
    std::string payload;
    if (auto st = nextInto(payload, limit, deadline); !st) return fail(st.error());
    return payload;
  }
  // The next frame's payload into `payload`, a buffer the caller reuses from frame to frame.
  Outcome nextInto(std::string& payload, size_t limit, std::optional<SteadyTime> deadline) {
    char header[4];
    if (auto st = readFull(header, sizeof header, deadline, true); !st) return fail(st.error());
    auto len = protocol::ParseHeader(header);
    if (!len) return fail(len.error());
    if (static_cast<size_t>(*len) > limit)
      return fail(Error(strf("packet of %s is over the %s limit", humanBytes(*len), humanBytes(int64_t(limit))),
                        ErrorKind::InvalidInput));
    payload.resize(static_cast<size_t>(*len));
    return readFull(payload.data(), payload.size(), deadline, false);
  }

 private:
  Outcome readFull(char* out, size_t n, std::optional<SteadyTime> deadline, bool frameStart) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        bool direct = n - got >= buf_.size();
        auto r = direct ? conn_.ReadSome(out + got, n - got, deadline) : conn_.ReadSome(buf_.data(), buf_.size(), deadline);
        if (!r) return fail(r.error());
        if (*r == 0) return fail(Error(frameStart && got == 0 ? kErrEOF : kErrUnexpectedEOF));
        if (direct) {
          got += *r;
          continue;
        }
        pos_ = 0;
        end_ = *r;
      }
      size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return ok();
  }

  sock::TcpConn& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// ---- the bridge ---------------------------------------------------------------------------------

Bridge::Bridge(Handler& h, LogFn logf) : Bridge(h, std::move(logf), Options{}) {}

Bridge::Bridge(Handler& h, LogFn logf, Options opt)
    : h_(h),
      logf_(logf ? std::move(logf) : LogFn([](std::string) {})),
      clock_(opt.clock ? *opt.clock : systemClock()),
      helloTimeout_(opt.helloTimeout),
      secret_([] {
        std::string raw = randomBytes(32);
        return hexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
      }()) {}

Bridge::~Bridge() { Stop(); }

Outcome Bridge::Start(int port) {
  std::lock_guard startLock(startMu_);
  {
    std::lock_guard lock(mu_);
    if (ln_) return fail(Error(strf("bridge: already listening on 127.0.0.1:%d", port_)));
  }
  if (acceptThread_.joinable()) acceptThread_.join();  // a loop that ended on an accept error
  auto ln = sock::TcpListener::Listen(port);
  if (!ln) return fail(ln.error());
  int bound = (*ln)->Port();
  {
    std::lock_guard lock(mu_);
    ln_ = *ln;
    port_ = bound;
  }
  acceptThread_ = std::thread([this, l = *ln] { acceptLoop(l); });
  log(strf("bridge listening on %s", strf("127.0.0.1:%d", bound)));
  return ok();
}

void Bridge::Stop() {
  std::lock_guard startLock(startMu_);
  std::shared_ptr<sock::TcpListener> ln;
  std::shared_ptr<Conn> cur;
  std::deque<std::shared_ptr<Conn>> pending;
  {
    std::lock_guard lock(mu_);
    ln = std::move(ln_);
    ln_.reset();
    port_ = 0;
    cur = cur_;  // stays current until its reader ends, which reports it to ModGone
    pending.swap(pending_);
  }
  if (ln) ln->Close();
  if (cur) cur->close("launcher stopped");
  for (auto& c : pending) c->close("launcher stopped");
  if (acceptThread_.joinable()) acceptThread_.join();
  reap(true);
}

int Bridge::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::optional<Hello> Bridge::Mod() const {
  std::lock_guard lock(mu_);
  if (!cur_) return std::nullopt;
  return cur_->hello;
}

bool Bridge::Send(std::string_view payload) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = cur_;
  }
  return c && c->push(payload);
}

bool Bridge::SendControl(std::string_view name, const ojson& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const ojson::exception&) {
    return false;  // text that is not UTF-8
  }
  std::string payload;
  payload.reserve(3 + name.size() + text.size());
  payload.append("DV:").append(name).append(text);
  return Send(payload);
}

void Bridge::acceptLoop(std::shared_ptr<sock::TcpListener> ln) {
  bool failing = false;  // in a run of failed accepts, logged once
  for (;;) {
    reap(false);
    auto accepted = ln->Accept(std::chrono::steady_clock::now() + kAcceptWake);
    if (!accepted) {
      const ErrorKind kind = accepted.error().kind();
      if (kind == ErrorKind::Timeout) continue;
      if (kind == ErrorKind::Closed) return;  // Stop closed the listener
      {
        std::lock_guard lock(mu_);
        if (ln_ != ln) return;
      }
      // Anything else (out of file handles, out of memory) passes: the connection stays in the
      // listener's queue and is taken once the accept works again. Without the pause the ready
      // listener would spin the loop.
      if (!failing) log(strf("bridge: accept failed: %s; trying again", accepted.error().text()));
      failing = true;
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    if (failing) log("bridge: accepting connections again");
    failing = false;
    std::shared_ptr<sock::TcpConn> tcp = std::move(*accepted);
    if (!sys::isLoopbackIp(tcp->RemoteHost())) {  // only the local machine may talk to the bridge
      tcp->Close();
      continue;
    }
    auto c = std::make_shared<Conn>(tcp, strf("%s:%d", tcp->RemoteHost(), tcp->RemotePort()));
    std::shared_ptr<Conn> pushedOut;
    {
      std::lock_guard lock(mu_);
      if (ln_ != ln) {
        tcp->Close();
        return;
      }
      if (pending_.size() >= kMaxPending) {
        pushedOut = std::move(pending_.front());
        pending_.pop_front();
      }
      pending_.push_back(c);
    }
    if (pushedOut) pushedOut->close("too many connections waiting to say hello");
    std::lock_guard lock(workersMu_);
    workers_.push_back(Worker{c, std::thread([this, c] { readLoop(c); })});
  }
}

void Bridge::reap(bool all) {
  std::vector<Worker> done;
  {
    std::lock_guard lock(workersMu_);
    if (all) {
      done.swap(workers_);
    } else {
      auto split = std::stable_partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.conn->finished.load(); });
      std::move(split, workers_.end(), std::back_inserter(done));
      workers_.erase(split, workers_.end());
    }
  }
  for (auto& w : done) w.thread.join();
}

void Bridge::readLoop(const std::shared_ptr<Conn>& c) {
  FrameReader r(*c->tcp);
  auto hello = handshake(*c, r);
  if (!hello) {
    finish(c, hello.error());
    return;
  }
  std::shared_ptr<Conn> replaced;
  bool promoted = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(pending_.begin(), pending_.end(), c);
    if (it != pending_.end()) {
      pending_.erase(it);
      c->helloDone = promoted = true;
      c->hello = *hello;
      replaced = std::exchange(cur_, c);
    }
  }
  if (!promoted) {  // pushed out by newer connections, or the bridge stopped
    finish(c, "dropped before its hello");
    return;
  }
  c->writer = std::thread([conn = c.get()] { conn->writeLoop(); });
  if (replaced) {
    log(strf("bridge: new mod connection from %s replaces the old one", c->peer));
    replaced->close("superseded by a new connection");
  } else {
    log(strf("bridge: mod connected from %s", c->peer));
  }
  log(strf("bridge: mod hello (mod %s, game %s)", orDash(hello->modVersion), orDash(hello->gameVersion)));
  h_.ModHello(*hello);
  finish(c, relay(*c, r));
}

std::expected<Hello, std::string> Bridge::handshake(Conn& c, FrameReader& r) {
  auto deadline = std::chrono::steady_clock::now() + helloTimeout_;
  for (;;) {
    auto frame = r.next(kHelloFrameLimit, deadline);
    if (!frame) return std::unexpected("no hello: " + frame.error().text());
    if (protocol::IsCompressed(*frame)) return std::unexpected(std::string("compressed packet before the hello"));
    if (!frame->starts_with(kHelloPrefix)) continue;
    HelloMsg m = parseHello(std::string_view(*frame).substr(kHelloPrefix.size()));
    const Refusal* refusal = nullptr;
    if (!m.secret) refusal = &kOutdated;
    else if (m.secret->empty()) refusal = &kUnreadable;
    else if (!constantTimeEqual(*m.secret, secret_)) refusal = &kMismatch;
    if (refusal) {
      reject(c, refusal->kind, refusal->explanation, refusal->advice);
      return std::unexpected("refused: " + std::string(refusal->explanation));
    }
    return m.hello;
  }
}

void Bridge::reject(Conn& c, std::string_view kind, std::string_view explanation, std::string_view advice) {
  ojson msg;
  msg["kind"] = kind;
  msg["reason"] = "the Drovelin launcher refused this connection: " + std::string(advice);
  (void)c.tcp->WriteAll(protocol::Frame(std::string(kRejectPrefix) + msg.dump()), kRejectWriteTimeout);

  std::optional<int> hidden;  // set when this refusal is logged
  {
    std::lock_guard lock(rejectMu_);
    SteadyTime now = clock_.steadyNow();
    if (rejectLogged_ && now - *rejectLogged_ < kRejectLogGap) {
      ++rejectsHidden_;
    } else {
      rejectLogged_ = now;
      hidden = std::exchange(rejectsHidden_, 0);
    }
  }
  if (hidden)
    log(strf("warning: bridge: refused a connection from %s: %s%s", c.peer, explanation,
             *hidden > 0 ? strf(" (%d more since the last report)", *hidden) : std::string()));
  h_.ModRejected(std::string(kind));
}

// Frames are read into one buffer kept for the connection (and compressed ones inflated into a
// second), so the game's packets reach the handler without an allocation each.
std::string Bridge::relay(Conn& c, FrameReader& r) {
  std::string frame, inflated;
  for (;;) {
    if (frame.capacity() > kKeepWriteBuffer) std::string().swap(frame);  // after a rare large frame
    if (inflated.capacity() > kKeepWriteBuffer) std::string().swap(inflated);
    if (auto st = r.nextInto(frame, kFrameLimit, std::nullopt); !st) return st.error().text();
    std::string_view payload = frame;
    if (protocol::IsCompressed(frame)) {
      auto n = protocol::Inflate(payload.substr(protocol::kCompressedMark.size()), inflated, kMaxInflated + 1);
      if (!n || *n > kMaxInflated) return "bad compressed packet from mod";
      payload = inflated;
    }
    if (payload.empty()) continue;
    {
      std::lock_guard lock(mu_);
      if (cur_.get() != &c) return "superseded";
    }
    if (payload.starts_with(kHelloPrefix)) continue;  // a repeated hello
    h_.ModPacket(payload);
  }
}

void Bridge::finish(const std::shared_ptr<Conn>& c, std::string reason) {
  reason = c->close(reason);
  if (c->writer.joinable()) c->writer.join();
  bool helloDone = false, wasCur = false;
  {
    std::lock_guard lock(mu_);
    if (cur_ == c) {
      cur_.reset();
      wasCur = true;
    }
    auto it = std::find(pending_.begin(), pending_.end(), c);
    if (it != pending_.end()) pending_.erase(it);
    helloDone = c->helloDone;
  }
  if (helloDone) {
    log(strf("bridge: mod connection closed (%s)", reason));
    if (wasCur) h_.ModGone(reason);
  }
  c->finished.store(true);
}

// ---- the hint file ------------------------------------------------------------------------------

std::filesystem::path hintPath(const std::filesystem::path& userFolder) {
  return userFolder / "settings" / "drovelin" / "bridge.json";
}

Outcome writeHint(const std::filesystem::path& userFolder, const std::string& launcherVersion, int port,
                  const std::string& secret) {
  if (userFolder.empty() || port <= 0) return ok();
  std::filesystem::path file = hintPath(userFolder);
  if (auto st = makeDirs(file.parent_path(), 0755); !st) return st;
  ojson hint;
  hint["launcherVersion"] = launcherVersion;
  hint["port"] = port;
  hint["secret"] = secret;
  return writeFileAtomic(file, hint.dump(-1, ' ', false, ojson::error_handler_t::replace), 0600);
}

}  // namespace drovelin::bridge
