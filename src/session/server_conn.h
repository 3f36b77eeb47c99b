// The live connection to one game server: Dial (connect and handshake), the mod exchange, the
// wait for the map, and the relay phase (TCP reader, UDP loop, keep-alive with pings and round
// trips). Byte formats are those of protocol/protocol.h.
//
// Ownership: the join session owns a ServerConn and closes it. Threads: the owner calls Dial,
// the mod phase and Relay (which blocks until the connection ends); Relay starts the UDP loop
// and the keep-alive loop on threads of this object, joined by its destructor. Send, SendUDP
// and SendVoice may be called from any thread; Close from any thread at any time. OnPing and
// the voice sink are called from the relay's threads with no lock of this object held.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "platform/socket.h"
#include "protocol/protocol.h"

namespace drovelin::session {

using LogFn = std::function<void(std::string)>;

using protocol::ModListEntry;

struct PingInfo {
  std::chrono::nanoseconds rtt{0};
  bool measured = false;
  bool udp = false;
  // -1 when not measured, else whole milliseconds rounded half up (negative counts as 0).
  int64_t Millis() const;
};

// "the server needs a password"
extern const ErrorTag kErrNeedsPassword;
// A kick: the text is "kicked: " + reason; the reason is kickReason().
extern const ErrorTag kErrKick;
Error kickError(const std::string& reason);
std::optional<std::string> kickReason(const Error& e);

// Buffered reads over a TCP connection with deadlines.
class BufReader {
 public:
  BufReader(std::shared_ptr<sock::TcpConn> conn, size_t size);
  // Reads exactly n bytes; an early end of the stream is an error of kind Closed ("EOF").
  Outcome ReadFull(char* buf, size_t n, std::optional<SteadyTime> deadline);
  // Reads 1..n bytes (0 only at the end of the stream).
  Result<size_t> ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline);
  Outcome Discard(size_t n, std::optional<SteadyTime> deadline);

 private:
  Outcome fill(std::optional<SteadyTime> deadline);
  std::shared_ptr<sock::TcpConn> conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Yields exactly a mod's bytes from the connection, renewing a 60 s deadline before each read.
class BodyReader {
 public:
  BodyReader(BufReader& r, int64_t size, const Clock& clock) : r_(r), left_(size), clock_(clock) {}
  // 0 means all bytes were read (or the stream ended early: see Count()).
  Result<size_t> Read(char* buf, size_t n);
  int64_t Count() const { return count_; }

 private:
  BufReader& r_;
  int64_t left_;
  int64_t count_ = 0;
  const Clock& clock_;
};

class ServerConn {
 public:
  struct DialOptions {
    std::string address;   // host:port
    std::string key;       // join ticket or developer key
    std::string password;  // empty: none
    std::string clientVersion;
    LogFn log;
    const Clock* clock = nullptr;
    std::stop_token stop;  // cancels the dial
  };
  static Result<std::unique_ptr<ServerConn>> Dial(DialOptions opt);
  ~ServerConn();

  const std::string& Addr() const { return addr_; }
  int ID() const { return id_; }

  Outcome Send(std::string_view payload);
  Result<std::vector<ModListEntry>> ModList();
  Outcome Download(const ModListEntry& entry, const std::function<Outcome(BodyReader&)>& sink);
  Result<std::string> Done();
  Outcome OpenUDP();
  Outcome SendUDP(std::string_view payload);
  Outcome SendVoice(std::string_view payload);
  // Runs until the connection ends and returns why. toGame(packet, viaUDP) runs on the TCP
  // reader's or the UDP loop's thread; the packet's bytes are valid during the call only (a
  // UDP packet lies in the loop's buffer), so whoever keeps one copies it.
  using ToGame = std::function<void(std::string_view, bool)>;
  Error Relay(const ToGame& toGame);
  Signal& UDPReady() { return udpOK_; }
  void Close();

  // Set before Relay.
  std::function<void(PingInfo)> OnPing;
  protocol::VoiceSink* Voice = nullptr;

 private:
  ServerConn(std::shared_ptr<sock::TcpConn> conn, std::string addr, LogFn log, const Clock& clock);
  struct DropLog {
    std::optional<SteadyTime> last;
    int suppressed = 0;
  };
  Result<std::string> read(std::optional<SteadyTime> deadline);
  Result<std::string> readHandshake();
  void note(DropLog& d, const std::string& msg);
  bool swallowPing();
  void gotUDPPong(SteadyTime now);
  bool udpWorkingLocked(SteadyTime now) const;
  void keepAliveTick();
  void udpLoop(std::stop_token stop, const ToGame& toGame);
  void keepAliveLoop(std::stop_token stop);
  void logf(std::string msg) const { log_(std::move(msg)); }

  std::string addr_;
  int id_ = 0;
  std::shared_ptr<sock::TcpConn> conn_;
  BufReader r_;
  LogFn log_;
  const Clock& clock_;
  std::mutex wmu_;  // guards: TCP frame writes (held for one frame's write)
  // Guards: udp_ while OpenUDP sets it, and the two loop threads while Relay starts them, against
  // a Close from another thread. The loops, pings and sends read udp_ without it: they all run
  // after OpenUDP has returned (the loops are started by Relay, the sends by the owner once the
  // relay runs).
  std::mutex lifeMu_;
  std::shared_ptr<sock::UdpConn> udp_;  // set once by OpenUDP before Relay, then read-only
  Signal udpOK_;
  Signal closed_;

  mutable std::mutex pingMu_;  // guards: the ping fields below
  SteadyTime relayStart_{};
  std::optional<SteadyTime> lastPong_;
  std::optional<SteadyTime> udpPing_;
  std::deque<SteadyTime> tcpPings_;
  std::optional<SteadyTime> lastTcpPing_;  // when the last TCP ping went out
  std::chrono::nanoseconds rtt_{0};
  bool measured_ = false;
  bool udpUp_ = false;

  DropLog tcpDrops_, udpDrops_;  // each used by one loop only
  std::jthread udpThread_;        // joined by the destructor (declared last)
  std::jthread keepAliveThread_;
};

}  // namespace drovelin::session
