// The game bridge: the launcher's TCP server on 127.0.0.1 through which its in-game mod talks to
// it. The mod connects, proves with the secret from the hint file that this launcher run started
// it ("DV:hello" + {"modVersion","gameVersion","secret"}), and from then on every frame it sends
// goes to the handler; in the other direction Send and SendControl queue frames for it. Frames
// are those of the game-server link (protocol/protocol.h); the mod may compress its own.
//
// Threads: Start runs an accept loop; each connection gets a reader thread and, once its hello
// is accepted, a writer thread. The bridge owns and joins all of them: a connection's writer is
// joined by its reader when the connection ends, finished readers by the accept loop, and
// everything that is left by Stop and the destructor.
//
// Thread use: every member may be called from any thread, except that Stop and the destructor
// must not be called from inside a Handler call (they wait for the thread that makes it).
// Handler calls run on the connection's reader thread with no lock of the bridge held. Send and
// SendControl never block on the network.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/jsonutil.h"

namespace drovelin::sock {
class TcpConn;
class TcpListener;
}  // namespace drovelin::sock

namespace drovelin::bridge {

using LogFn = std::function<void(std::string)>;

// What the mod said in its accepted hello.
struct Hello {
  std::string modVersion, gameVersion;
};

// Implemented by the application; called on the connection's reader thread, no bridge lock held.
class Handler {
 public:
  virtual ~Handler() = default;
  // A connection's hello was accepted; it is now the current one.
  virtual void ModHello(const Hello& hello) = 0;
  // The current connection ended (not called for one that a newer connection replaced).
  virtual void ModGone(const std::string& reason) = 0;
  // A frame from the current connection after its hello (inflated when it came compressed).
  // The bytes lie in the reader's buffer, valid during the call only.
  virtual void ModPacket(std::string_view payload) = 0;
  // A connection was refused: "outdated", "unreadable" or "mismatch".
  virtual void ModRejected(const std::string& kind) = 0;
};

inline constexpr int kDefaultPort = 47800;

// The hint file under the game's user folder: settings/drovelin/bridge.json.
std::filesystem::path hintPath(const std::filesystem::path& userFolder);

// Writes the hint file ({"launcherVersion","port","secret"}, in that order; the file 0600, its
// folder 0755): "<file>.tmp" renamed over the file, or, when the rename fails, the temporary file
// removed and the file written directly. Writes nothing when the user folder is empty or the
// port is not a listening one. The error's text is what to log as "warning: cannot write %s: %v"
// with hintPath(userFolder).
Outcome writeHint(const std::filesystem::path& userFolder, const std::string& launcherVersion, int port,
                  const std::string& secret);

class Bridge {
 public:
  // Seams for tests.
  struct Options {
    const Clock* clock = nullptr;  // paces the refusal log; the system clock when null
    std::chrono::milliseconds helloTimeout = std::chrono::seconds(5);
  };

  // Draws the secret; does not listen yet. `logf` may be empty.
  Bridge(Handler& h, LogFn logf);
  Bridge(Handler& h, LogFn logf, Options opt);
  ~Bridge();  // Stop()s and joins every thread it started
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts accepting; logs "bridge listening
  // on %s". Fails when the port cannot be had or the bridge is already listening.
  Outcome Start(int port);
  // Closes the listener, the current connection and all waiting ones ("launcher stopped") and
  // joins every thread. The current connection's end is reported to ModGone as usual.
  void Stop();
  // The bound port, 0 when not listening.
  int Port() const;
  // The current connection's hello, when one has been accepted.
  std::optional<Hello> Mod() const;
  // 64 lower-case hexadecimal characters; never logged.
  const std::string& Secret() const { return secret_; }
  // Queues one frame for the current connection; false when there is none or it is closed.
  bool Send(std::string_view payload);
  // Sends "DV:" + name + the JSON of `value`; false when the value cannot be encoded (text that
  // is not UTF-8) or nothing could be queued.
  bool SendControl(std::string_view name, const ojson& value);

 private:
  struct Conn;
  class FrameReader;
  struct Worker {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };

  void acceptLoop(std::shared_ptr<sock::TcpListener> ln);
  void readLoop(const std::shared_ptr<Conn>& c);
  // The hello phase: the accepted hello, or the reason the connection ends.
  std::expected<Hello, std::string> handshake(Conn& c, FrameReader& r);
  std::string relay(Conn& c, FrameReader& r);
  // Sends the refusal message, logs it (at most every 30 s) and tells the handler.
  void reject(Conn& c, std::string_view kind, std::string_view explanation, std::string_view advice);
  void finish(const std::shared_ptr<Conn>& c, std::string reason);
  // Joins the readers that have ended (all == false) or all of them (all == true).
  void reap(bool all);
  void log(std::string msg) const { logf_(std::move(msg)); }

  Handler& h_;
  LogFn logf_;
  const Clock& clock_;
  const std::chrono::milliseconds helloTimeout_;
  const std::string secret_;

  std::mutex startMu_;        // serialises Start and Stop
  std::thread acceptThread_;  // guarded by startMu_

  mutable std::mutex mu_;  // guards: ln_, port_, cur_, pending_
  std::shared_ptr<sock::TcpListener> ln_;
  int port_ = 0;
  std::shared_ptr<Conn> cur_;
  std::deque<std::shared_ptr<Conn>> pending_;

  std::mutex rejectMu_;  // guards: rejectLogged_, rejectsHidden_
  std::optional<SteadyTime> rejectLogged_;
  int rejectsHidden_ = 0;

  std::mutex workersMu_;  // guards: workers_
  std::vector<Worker> workers_;
};

}  // namespace drovelin::bridge
