/*
 * Implements the server link on top of one TCP connection and an optional UDP socket. Dial sends
 * the handshake. ModList, Download and Done each exchange framed packets through readHandshake,
 * which reads one length-prefixed frame via BufReader and inflates it within the 4 MiB limit.
 * Relay then reads TCP frames on the caller's thread while its UDP loop and keep-alive loop run on
 * their own threads; all three share the ping fields under pingMu_. Close takes lifeMu_, marks
 * closed_, closes both sockets and asks the loops to stop, so their blocking reads fail and they
 * exit.
 */
#include "session/server_conn.h"

#include <charconv>
#include <cstring>

#include "core/jsonutil.h"
#include "core/strf.h"

namespace drovelin::session {

using namespace std::chrono_literals;
using protocol::kErrPacketTooLarge;
using protocol::QuotePacket;

const ErrorTag kErrNeedsPassword{"the server needs a password"};
const ErrorTag kErrKick{"kicked"};

namespace {
constexpr auto kConnectTimeout = 10s;
constexpr auto kAnswerTimeout = 10s;
constexpr auto kWriteTimeout = 30s;
// Limit for one TCP payload, checked both on the framed length and on the inflated size.
constexpr size_t kMaxTcpPacket = 4 * 1024 * 1024;
constexpr size_t kMaxUdpPayload = 64 * 1024;
constexpr auto kDownloadIdle = 60s;
constexpr auto kMapWait = 30s;
constexpr auto kTick = 2s;
constexpr auto kUdpAlive = 10s;
constexpr auto kTcpPingGap = 5s;
constexpr size_t kMaxTcpPings = 16;
// SendUDP compresses payloads longer than 1000 bytes, and sends a datagram body longer than 60000
// bytes over TCP instead.
constexpr size_t kCompressAbove = 1000;
constexpr size_t kTcpAbove = 60000;
constexpr int64_t kMaxReportedRtt = 60000;
constexpr auto kDropQuiet = 10s;
constexpr auto kUdpRetryPause = 200ms;

// The end of the stream is an error of kind Closed internally, so ReadFull, Relay and
// BufReader::ReadSome can tell it from other failures with is(kErrEOF).
const ErrorTag kErrEOF{"EOF", ErrorKind::Closed};
Error eofError() { return Error(kErrEOF); }

// Inflates a compressed payload into `out` (a buffer the caller may reuse), refusing more than
// `max` inflated bytes.
Outcome inflateInto(std::string_view payload, size_t max, std::string& out) {
  // The limit is max+1 so an inflated size of exactly max passes while anything larger stops early
  // and shows as n > max; with max 4 MiB, a stream that would inflate to 5 MiB stops at 4 MiB+1
  // and is refused.
  auto n = protocol::Inflate(payload.substr(protocol::kCompressedMark.size()), out, max + 1);
  if (!n) return fail(n.error());
  if (*n > max)
    return fail(Error::withCause(strf("%s: more than %s after inflating %s", kErrPacketTooLarge.text,
                                      humanBytes(int64_t(max)), humanBytes(int64_t(payload.size()))),
                                 Error(kErrPacketTooLarge)));
  return ok();
}

// The size rules of the server link for one payload.
Result<std::string> inflateLimit(std::string payload, size_t max) {
  // Plain payloads are measured by their own size, compressed ones by their inflated size; both
  // failures carry kErrPacketTooLarge as cause so callers test it with is().
  if (!protocol::IsCompressed(payload)) {
    if (payload.size() > max)
      return fail(Error::withCause(strf("%s: %s", kErrPacketTooLarge.text, humanBytes(int64_t(payload.size()))),
                                   Error(kErrPacketTooLarge)));
    return payload;
  }
  std::string out;
  if (auto st = inflateInto(payload, max, out); !st) return fail(st.error());
  return out;
}

// A buffer kept by the thread that fills it, for the next packet; one that a rare large packet
// made big is given back.
constexpr size_t kKeepBuffer = 256 * 1024;
void trimBuffer(std::string& buf) {
  // Swapping with an empty string frees the storage: a buffer grown to 1 MiB by one datagram is
  // released, while one at 200 KiB is kept.
  if (buf.capacity() > kKeepBuffer) std::string().swap(buf);
}

std::string udpDatagram(int id, std::string_view payload) {
  std::string d;
  d.reserve(2 + payload.size());
  // The UDP prefix is the player id plus one as a single byte, then ':'; Dial accepts ids 0..254,
  // so the byte ranges from 1 to 255.
  d += static_cast<char>(id + 1);
  d += ':';
  d.append(payload);
  return d;
}

std::optional<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  // Splitting at the last colon lets "[::1]:30814" yield host "::1" (brackets removed below) and
  // port 30814.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  auto portText = std::string_view(addr).substr(colon + 1);
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must be the whole remaining text and within 1..65535, so "host:" and "host:80x" are
  // refused.
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 1 || port > 65535) return std::nullopt;
  return std::pair{host, port};
}

}  // namespace

// The full text reads "kicked: reason", while the stored message is the bare reason that
// kickReason returns.
Error kickError(const std::string& reason) { return Error("kicked: " + reason).tagged(kErrKick).withMessage(reason); }

std::optional<std::string> kickReason(const Error& e) {
  if (!e.is(kErrKick)) return std::nullopt;
  return e.message();
}

int64_t PingInfo::Millis() const {
  if (!measured) return -1;
  // A negative round trip counts as 0; adding half a millisecond rounds half up: 1'500'000 ns
  // gives 2, 1'499'999 ns gives 1.
  int64_t ns = rtt.count() < 0 ? 0 : rtt.count();
  return (ns + 500'000) / 1'000'000;
}

// ---- buffered reads -----------------------------------------------------------------------------

BufReader::BufReader(std::shared_ptr<sock::TcpConn> conn, size_t size) : conn_(std::move(conn)), buf_(size) {}

Outcome BufReader::fill(std::optional<SteadyTime> deadline) {
  auto n = conn_->ReadSome(buf_.data(), buf_.size(), deadline);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(eofError());
  pos_ = 0;
  end_ = *n;
  return ok();
}

Result<size_t> BufReader::ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  if (pos_ == end_) {
    // Only an empty buffer is bypassed, so bytes already buffered are never skipped or reordered.
    if (n >= buf_.size()) return conn_->ReadSome(buf, n, deadline);  // large reads skip the copy
    auto st = fill(deadline);
    if (!st) {
      // The end of the stream from the server reads as 0, but after a local Close the EOF error is
      // passed on instead.
      if (st.error().is(kErrEOF) && !conn_->Closed()) return 0;
      return fail(st.error());
    }
  }
  size_t take = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

Outcome BufReader::ReadFull(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  while (n > 0) {
    auto got = ReadSome(buf, n, deadline);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(eofError());
    buf += *got;
    n -= *got;
  }
  return ok();
}

Outcome BufReader::Discard(size_t n, std::optional<SteadyTime> deadline) {
  // Skips a refused frame through a 16 KiB stack buffer in pieces, so its bytes are never held at
  // once and the stream stays aligned on the next header.
  char scratch[16384];
  while (n > 0) {
    auto got = ReadSome(scratch, std::min(n, sizeof scratch), deadline);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(eofError());
    n -= *got;
  }
  return ok();
}

Result<size_t> BodyReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return 0;
  // Reads are capped at the bytes left, so the body never consumes the frame that follows it. If
  // the stream ends early, ReadSome yields 0 with left_ still positive, which Download detects
  // through Count().
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
  // Socket deadlines are in the system's time: the socket layer waits in real time.
  auto got = r_.ReadSome(buf, n, std::chrono::steady_clock::now() + kDownloadIdle);
  if (!got) return fail(got.error());
  left_ -= static_cast<int64_t>(*got);
  count_ += static_cast<int64_t>(*got);
  return *got;
}

// ---- dial ---------------------------------------------------------------------------------------

ServerConn::ServerConn(std::shared_ptr<sock::TcpConn> conn, std::string addr, LogFn log, const Clock& clock)
    : addr_(std::move(addr)), conn_(conn), r_(conn, 256 * 1024), log_(std::move(log)), clock_(clock) {
  // A missing log function becomes a no-op so logf can be called without checks.
  if (!log_) log_ = [](std::string) {};
}

ServerConn::~ServerConn() {
  // Closing first wakes any blocked socket reads in the loops, so the joins below can finish.
  Close();
  udpThread_.request_stop();
  keepAliveThread_.request_stop();
  if (udpThread_.joinable()) udpThread_.join();
  if (keepAliveThread_.joinable()) keepAliveThread_.join();
}

Result<std::unique_ptr<ServerConn>> ServerConn::Dial(DialOptions opt) {
  const Clock& clock = opt.clock ? *opt.clock : systemClock();
  auto hp = splitHostPort(opt.address);
  if (!hp) return fail(errorf("could not connect to %s: %w", opt.address, Error("invalid address", ErrorKind::InvalidInput)));
  auto tcp = sock::TcpConn::Dial(hp->first, hp->second, kConnectTimeout, opt.stop);
  if (!tcp) return fail(errorf("could not connect to %s: %w", opt.address, tcp.error()));
  std::unique_ptr<ServerConn> c(new ServerConn(*tcp, opt.address, opt.log, clock));
  // Cancelling the dial closes the connection, which makes the current step fail.
  std::stop_callback onStop(opt.stop, [conn = *tcp] { conn->Close(); });
  auto failed = [&](Error e) -> Result<std::unique_ptr<ServerConn>> {
    c->Close();
    return fail(std::move(e));
  };
  // Handshake order: a bare unframed "C", then "VC"+version answered by "A", then the key,
  // optionally a "W" password round, and finally "P" followed by the player id.
  if (auto st = c->conn_->WriteAll("C", kWriteTimeout); !st) return failed(errorf("version handshake: %w", st.error()));
  if (auto st = c->Send("VC" + opt.clientVersion); !st) return failed(errorf("version handshake: %w", st.error()));
  auto answer = c->readHandshake();
  if (!answer) return failed(errorf("version handshake: %w", answer.error()));
  if (*answer != "A") return failed(errorf("unexpected reply to version: %s", QuotePacket(*answer)));
  if (auto st = c->Send(opt.key); !st) return failed(errorf("authentication: %w", st.error()));
  answer = c->readHandshake();
  if (!answer) return failed(errorf("authentication: %w", answer.error()));
  if (*answer == "W") {
    // An empty password fails at once rather than sending "W" with nothing after it.
    if (opt.password.empty()) return failed(Error(kErrNeedsPassword));
    if (auto st = c->Send("W" + opt.password); !st) return failed(errorf("authentication: %w", st.error()));
    answer = c->readHandshake();
    if (!answer) return failed(errorf("authentication: %w", answer.error()));
  }
  if (answer->size() < 2 || (*answer)[0] != 'P') return failed(errorf("unexpected reply to ticket: %s", QuotePacket(*answer)));
  std::string_view digits = std::string_view(*answer).substr(1);
  int id = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The id must be all digits in 0..254: "P7" gives 7, while "P255", "P7x" and a bare "P" are
  // refused.
  if (ec != std::errc() || p != digits.data() + digits.size() || id < 0 || id > 254)
    return failed(errorf("bad player id packet %q", *answer));
  c->id_ = id;
  return c;
}

// ---- reading ------------------------------------------------------------------------------------

Result<std::string> ServerConn::read(std::optional<SteadyTime> deadline) {
  char header[4];
  if (auto st = r_.ReadFull(header, 4, deadline); !st) return fail(st.error());
  auto len = protocol::ParseHeader(header);
  if (!len) return fail(len.error());
  // The oversized payload is still read off the stream so the next read starts at a header; Relay
  // logs this error and keeps reading.
  if (static_cast<size_t>(*len) > kMaxTcpPacket) {
    if (auto st = r_.Discard(static_cast<size_t>(*len), deadline); !st) return fail(st.error());
    return fail(Error::withCause(strf("%s: %s", kErrPacketTooLarge.text, humanBytes(*len)), Error(kErrPacketTooLarge)));
  }
  std::string payload(static_cast<size_t>(*len), '\0');
  if (auto st = r_.ReadFull(payload.data(), payload.size(), deadline); !st) return fail(st.error());
  return inflateLimit(std::move(payload), kMaxTcpPacket);
}

Result<std::string> ServerConn::readHandshake() {
  // Each answer gets its own 10 s deadline; a 'K' packet at any step becomes a kick error.
  auto p = read(std::chrono::steady_clock::now() + kAnswerTimeout);
  if (!p) return fail(p.error());
  if (!p->empty() && (*p)[0] == 'K') return fail(kickError(p->substr(1)));
  return p;
}

Outcome ServerConn::Send(std::string_view payload) {
  // The frame is built before locking, so the lock covers only the write and frames from different
  // threads never interleave.
  std::string frame = protocol::Frame(payload);
  std::lock_guard lock(wmu_);
  return conn_->WriteAll(frame, kWriteTimeout);
}

// ---- mod phase ----------------------------------------------------------------------------------

Result<std::vector<ModListEntry>> ServerConn::ModList() {
  // The reply must be a JSON list of objects, or null for no mods. A failing field reader is
  // turned into a json type_error so the single catch below reports it with the quoted packet.
  if (auto st = Send("SR"); !st) return fail(errorf("mod list: %w", st.error()));
  auto answer = readHandshake();
  if (!answer) return fail(errorf("mod list: %w", answer.error()));
  std::vector<ModListEntry> out;
  try {
    json list = json::parse(*answer);
    if (!list.is_array() && !list.is_null()) throw json::type_error::create(302, "expected a list", nullptr);
    for (const json& e : list.is_null() ? json::array() : list) {
      if (!e.is_object()) throw json::type_error::create(302, "expected an object", nullptr);
      ModListEntry m;
      for (auto st : {readString(e, "file_name", m.fileName), readInt(e, "file_size", m.fileSize),
                      readString(e, "hash_algorithm", m.hashAlgorithm), readString(e, "hash", m.hash),
                      readBool(e, "protected", m.isProtected)})
        if (!st) throw json::type_error::create(302, st.error().text(), nullptr);
      out.push_back(std::move(m));
    }
  } catch (const json::exception& e) {
    return fail(errorf("invalid mod list %s: %w", QuotePacket(*answer), Error(e.what(), ErrorKind::InvalidInput)));
  }
  return out;
}

Outcome ServerConn::Download(const ModListEntry& entry, const std::function<Outcome(BodyReader&)>& sink) {
  if (auto st = Send("f" + entry.fileName); !st) return fail(errorf("download %s: %w", entry.fileName, st.error()));
  auto answer = readHandshake();
  if (!answer) return fail(errorf("download %s: %w", entry.fileName, answer.error()));
  // "CO" means the server could not send the file; "AG" means the file's raw bytes follow,
  // unframed, on the same buffered stream that BodyReader reads.
  if (*answer == "CO") return fail(errorf("the server could not send mod %s", entry.fileName));
  if (*answer != "AG") return fail(errorf("download %s: unexpected reply %s", entry.fileName, QuotePacket(*answer)));
  BodyReader body(r_, entry.fileSize, clock_);
  if (auto st = sink(body); !st) return st;
  // A sink that stops before fileSize bytes, or a stream that ends early, leaves Count short.
  if (body.Count() < entry.fileSize) return fail(errorf("download %s: short body", entry.fileName));
  return ok();
}

Result<std::string> ServerConn::Done() {
  if (auto st = Send("Done"); !st) return fail(errorf("waiting for map: %w", st.error()));
  SteadyTime until = clock_.steadyNow() + kMapWait;
  // The 30 s limit is checked between answers; packets other than 'M' are logged and skipped.
  while (clock_.steadyNow() < until) {
    auto answer = readHandshake();
    if (!answer) return fail(errorf("waiting for map: %w", answer.error()));
    if (!answer->empty() && (*answer)[0] == 'M') return answer->substr(1);
    logf(strf("ignoring %s while waiting for the map", QuotePacket(*answer)));
  }
  return fail(Error("timeout waiting for the map", ErrorKind::Timeout));
}

// ---- UDP ----------------------------------------------------------------------------------------

Outcome ServerConn::OpenUDP() {
  // The UDP socket goes to the same host and port as the TCP connection.
  auto udp = sock::UdpConn::Dial(conn_->RemoteHost(), conn_->RemotePort());
  if (!udp) return fail(udp.error());
  std::lock_guard lock(lifeMu_);
  // A Close that came first has looked for the socket already: it is closed here instead.
  if (closed_.closed()) (*udp)->Close();
  udp_ = *udp;
  return ok();
}

Outcome ServerConn::SendUDP(std::string_view payload) {
  // Without UDP the payload goes as an ordinary TCP frame.
  if (!udp_) return Send(payload);
  // The datagram is built in a buffer that the sending thread (the bridge's reader) keeps, so
  // the game's packets go out without an allocation each.
  thread_local std::string datagram;
  datagram.clear();
  datagram += static_cast<char>(id_ + 1);
  datagram += ':';
  if (payload.size() > kCompressAbove) protocol::CompressTo(payload, datagram);
  else datagram.append(payload);
  // The size tested is the body after the two-byte prefix, possibly compressed: a 70000-byte
  // payload that compresses to 65000 bytes goes over TCP as the "ABG:" payload, without the
  // prefix.
  Outcome sent = datagram.size() - 2 > kTcpAbove ? Send(std::string_view(datagram).substr(2)) : udp_->Send(datagram);
  trimBuffer(datagram);
  return sent;
}

Outcome ServerConn::SendVoice(std::string_view payload) {
  // Voice has no TCP fallback.
  if (!udp_) return fail(Error("no UDP connection to the server", ErrorKind::Closed));
  return udp_->Send(udpDatagram(id_, payload));
}

// ---- relay --------------------------------------------------------------------------------------

void ServerConn::note(DropLog& d, const std::string& msg) {
  SteadyTime now = clock_.steadyNow();
  // Within 10 s of the last report a warning is only counted: drops at 0 s, 3 s, 7 s and 12 s log
  // at 0 s, then at 12 s with "(and 2 more since the last report)".
  if (d.last && now - *d.last < kDropQuiet) {
    ++d.suppressed;
    return;
  }
  std::string line = "warning: " + msg;
  if (d.suppressed >= 1) line += strf(" (and %d more since the last report)", d.suppressed);
  logf(line);
  d.last = now;
  d.suppressed = 0;
}

bool ServerConn::swallowPing() {
  std::optional<PingInfo> report;
  {
    std::lock_guard lock(pingMu_);
    // A "p" with no TCP ping pending is not an answer; returning false passes it on to the game.
    if (tcpPings_.empty()) return false;
    SteadyTime sent = tcpPings_.front();
    tcpPings_.pop_front();
    SteadyTime now = clock_.steadyNow();
    // Answers are matched to pings oldest first. While UDP works the answer is consumed but the
    // round trip is not taken from it, because UDP pongs measure it.
    if (udpWorkingLocked(now)) return true;
    rtt_ = now - sent;
    measured_ = true;
    report = PingInfo{rtt_, measured_, udpUp_};
  }
  // OnPing runs after the lock is released, so the callback may call back into this object.
  if (OnPing) OnPing(*report);
  return true;
}

void ServerConn::gotUDPPong(SteadyTime now) {
  std::optional<PingInfo> report;
  {
    std::lock_guard lock(pingMu_);
    lastPong_ = now;
    // A pong reports a change when UDP had been down, or when it answered a pending UDP ping and
    // so gave a new round trip.
    bool due = !udpUp_;
    if (udpPing_) {
      rtt_ = now - *udpPing_;
      measured_ = true;
      udpPing_.reset();
      due = true;
    }
    udpUp_ = true;
    if (due) report = PingInfo{rtt_, measured_, true};
  }
  if (report && OnPing) OnPing(*report);
}

bool ServerConn::udpWorkingLocked(SteadyTime now) const {
  if (!udp_) return false;
  // Before the first pong, the start of the relay counts as the last sign of life, giving UDP 10 s
  // to answer.
  SteadyTime since = lastPong_ ? *lastPong_ : relayStart_;
  return now - since < kUdpAlive;
}

void ServerConn::keepAliveTick() {
  std::optional<PingInfo> report;
  bool tcpDue = false;
  int64_t ms;
  {
    std::lock_guard lock(pingMu_);
    SteadyTime now = clock_.steadyNow();
    bool working = udpWorkingLocked(now);
    bool was = udpUp_;
    udpUp_ = working;
    // When UDP goes down the old round trip stops counting as measured, so a stale value is not
    // reported.
    if (was && !working) measured_ = false;
    // The number is computed before the new ping is stamped; a round trip of 42.6 ms is sent as
    // "P43", and "P" alone when nothing has been measured.
    ms = PingInfo{rtt_, measured_, udpUp_}.Millis();
    // A new stamp replaces any unanswered UDP ping, so a late pong measures from the latest ping.
    if (udp_) udpPing_ = now;
    // TCP pings go out only while UDP is not working, at most one every 5 s, and never with 16
    // unanswered.
    if (!working && (!lastTcpPing_ || now - *lastTcpPing_ >= kTcpPingGap) && tcpPings_.size() < kMaxTcpPings) {
      tcpPings_.push_back(now);
      lastTcpPing_ = now;
      tcpDue = true;
    }
    if (was != udpUp_) report = PingInfo{rtt_, measured_, udpUp_};
  }
  if (report && OnPing) OnPing(*report);
  std::string number = ms < 0 ? "" : std::to_string(std::min(ms, kMaxReportedRtt));
  // Send failures are ignored here; the relay's read reports a broken connection.
  if (udp_) (void)udp_->Send(udpDatagram(id_, "P" + number));
  if (tcpDue) (void)Send("p" + number);
}

void ServerConn::keepAliveLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !closed_.closed()) {
    keepAliveTick();
    // A false return from sleepFor ends the loop at once.
    if (!clock_.sleepFor(kTick, stop)) return;
  }
}

void ServerConn::udpLoop(std::stop_token stop, const ToGame& toGame) {
  // The 16 spare bytes let a datagram above the limit arrive whole enough to be refused by its
  // size below.
  std::vector<char> buf(kMaxUdpPayload + 16);
  std::string inflated;  // reused for every compressed datagram
  bool announced = false;
  while (!stop.stop_requested() && !closed_.closed()) {
    auto n = udp_->Recv(buf.data(), buf.size(), std::nullopt);
    if (!n) {
      // A receive error after Close ends the loop; otherwise the loop pauses 200 ms and tries
      // again.
      if (closed_.closed() || udp_->Closed()) return;
      clock_.sleepFor(kUdpRetryPause, stop);
      continue;
    }
    std::string_view raw(buf.data(), *n);
    std::string_view payload = raw;
    if (protocol::IsCompressed(raw)) {
      // Broken compressed datagrams are dropped without a log; only oversized ones are noted.
      auto st = inflateInto(raw, kMaxUdpPayload, inflated);
      if (!st) {
        if (st.error().is(kErrPacketTooLarge))
          note(udpDrops_, strf("dropped a UDP packet from the server that was too large for the game (%v)", st.error()));
        continue;
      }
      payload = inflated;
    } else if (raw.size() > kMaxUdpPayload) {
      note(udpDrops_, strf("dropped a UDP packet from the server that was too large for the game (%s: %s)",
                           kErrPacketTooLarge.text, humanBytes(int64_t(raw.size()))));
      continue;
    }
    if (payload.empty()) continue;
    switch (payload[0]) {
      case 'V':
        if (auto f = protocol::ParseVoiceFrame(payload); f && Voice) Voice->Receive(*f);
        break;
      case 'P':
        // Only a bare "P" is a pong; the first one releases UDPReady and is logged once.
        if (payload.size() == 1) {
          gotUDPPong(clock_.steadyNow());
          if (!announced) {
            announced = true;
            udpOK_.close();
            logf("UDP connection established");
          }
          break;
        }
        logf(strf("ignoring %s from the server over UDP", QuotePacket(payload)));
        break;
      case 'Z':
        // The bytes lie in buf or inflated and are overwritten by the next datagram.
        toGame(payload, true);  // the bridge copies it into its queue
        break;
      default:
        logf(strf("ignoring %s from the server over UDP", QuotePacket(payload)));
    }
  }
}

Error ServerConn::Relay(const ToGame& toGame) {
  {
    std::lock_guard lock(pingMu_);
    // relayStart_ begins the 10 s grace that udpWorkingLocked allows before the first pong.
    relayStart_ = clock_.steadyNow();
    udpUp_ = udp_ != nullptr;
  }
  {
    // Once Close has run no loop is started: the read below fails at once.
    std::lock_guard lock(lifeMu_);
    if (!closed_.closed()) {
      // toGame is copied into the thread, since the reference passed to Relay is only borrowed.
      if (udp_) udpThread_ = std::jthread([this, toGame](std::stop_token st) { udpLoop(st, toGame); });
      keepAliveThread_ = std::jthread([this](std::stop_token st) { keepAliveLoop(st); });
    }
  }
  for (;;) {
    auto p = read(std::nullopt);
    if (!p) {
      // read has already discarded the oversized frame, so the stream is still aligned and reading
      // can go on.
      if (p.error().is(kErrPacketTooLarge)) {
        note(tcpDrops_, strf("dropped a packet from the server that was too large for the game (%v)", p.error()));
        continue;
      }
      // Once Close has run, any read failure is reported as a disconnect by the player.
      if (closed_.closed()) return Error(protocol::kErrDisconnected);
      if (p.error().is(kErrEOF)) return Error("the server closed the connection", ErrorKind::Closed);
      return p.error();
    }
    const std::string& pk = *p;
    if (pk.empty()) continue;
    // 'K' ends the relay as a kick, 'V' carries voice settings, "p" may answer a TCP ping, "DV:"
    // is logged; everything else goes to the game.
    if (pk[0] == 'K') return kickError(pk.substr(1));
    if (pk[0] == 'V') {
      auto cfg = protocol::ParseVoiceConfig(std::string_view(pk).substr(1));
      if (!cfg) logf(strf("ignoring bad voice settings %s from the server", QuotePacket(pk)));
      else if (Voice) Voice->SetServer(*cfg);
      continue;
    }
    if (pk == "p" && swallowPing()) continue;
    if (pk.starts_with("DV:")) {
      logf(strf("ignoring %s from the server", QuotePacket(pk)));
      continue;
    }
    toGame(*p, false);
  }
}

void ServerConn::Close() {
  std::lock_guard lock(lifeMu_);
  // A second Close returns here. Holding lifeMu_ orders this against OpenUDP and the thread start
  // in Relay; the threads are joined only by the destructor.
  if (!closed_.close()) return;
  conn_->Close();
  if (udp_) udp_->Close();
  udpThread_.request_stop();
  keepAliveThread_.request_stop();
}

}  // namespace drovelin::session
