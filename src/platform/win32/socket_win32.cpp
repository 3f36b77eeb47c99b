/*
 * Provides TCP and UDP sockets on Winsock. A host name is resolved to a list of addresses, and
 * each address is tried in turn until one connects. Every socket is made non-blocking. TCP reads
 * and writes, UDP receives and accepts first wait in select, each wait at most 250 ms, and recheck
 * the deadline and whether the socket was closed between waits. Every socket lives in a Handle.
 * Each call holds the Handle's shared lock while it touches the raw socket, and another thread may
 * call close at any time to wake a waiting call and make it fail. Failures become Error values
 * whose kind separates refused, timed-out, closed and cancelled cases from other network errors.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/strf.h"
#include "platform/socket.h"
#include "platform/win32/wide.h"

#ifndef SIO_UDP_CONNRESET
// Defined only where the headers lack it; UdpConn::Dial uses it to switch off the reporting of
// connection resets on UDP sockets.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace drovelin::sock {

// See the POSIX version: users hold the shared lock for one call; close() shuts the socket
// down, then closes it under the exclusive lock.
class Handle {
 public:
  // Takes ownership of the socket; the destructor closes it.
  explicit Handle(SOCKET s) : s_(s) {}
  ~Handle() { close(); }
  void close() {
    // The exchange lets only the first of any number of callers shut down and close. Later callers
    // return at once, possibly before the first has finished.
    if (closed_.exchange(true)) return;
    ::shutdown(s_, SD_BOTH);
    std::unique_lock lock(mu_);
    ::closesocket(s_);
    // Cleared under the exclusive lock, so no later use can act on a socket number that Winsock
    // may hand out again.
    s_ = INVALID_SOCKET;
  }
  // Lock-free, so it may turn true while another call is still inside use.
  bool closed() const { return closed_.load(); }
  // Runs f on the raw socket under the shared lock and returns its result, or nullopt once the
  // socket is closed; every caller maps nullopt to the closed error. The socket cannot be closed
  // while f runs, because close waits for the exclusive lock.
  template <class F>
  auto use(F&& f) -> std::optional<decltype(f(SOCKET{}))> {
    std::shared_lock lock(mu_);
    if (s_ == INVALID_SOCKET || closed_.load()) return std::nullopt;
    return f(s_);
  }

 private:
  std::shared_mutex mu_;  // guards: s_
  SOCKET s_;
  // Set first in close, before shutdown, so waiters see the close even before closesocket runs.
  std::atomic<bool> closed_{false};
};

namespace {

// The longest single select wait in milliseconds; waits are cut into slices so that a close or a
// passing deadline is noticed within this time.
constexpr int kSliceMs = 250;

// Winsock must be started once per process before the first socket; the layer does it itself
// so that no caller can forget.
void startWinsock() {
  // The static flag and call_once give one startup per process, even when the first sockets are
  // made on several threads at once.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
  });
}

Error closedError() { return Error("use of closed network connection", ErrorKind::Closed); }
Error canceledError() { return Error("connect: cancelled", ErrorKind::Canceled); }

// Maps a Winsock code to an ErrorKind: refused and timed out get kinds of their own, and every
// other code is Network. The raw code is kept in the error, e.g. a refused connect gives "connect:
// Winsock error N" of kind ConnectionRefused.
Error wsaError(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::Network;
  if (err == WSAECONNREFUSED) kind = ErrorKind::ConnectionRefused;
  else if (err == WSAETIMEDOUT) kind = ErrorKind::Timeout;
  return Error(strf("%s: Winsock error %d", what, static_cast<int64_t>(err)), kind, err);
}

// Gives the next select timeout: 250 with no deadline, 0 once the deadline has passed, else the
// time left capped at 250. For example, 900 ms left gives 250 and 120 ms left gives 120.
int msUntil(std::optional<SteadyTime> deadline) {
  if (!deadline) return kSliceMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, kSliceMs));
}

// forWrite: wait for writability (and report a failed connect); else readability.
Result<bool> waitReady(Handle& h, bool forWrite, std::optional<SteadyTime> deadline) {
  // Returns true when the socket is ready, and false only when a deadline was given and has
  // passed. It returns an error on a close or a select failure, and with no deadline it loops
  // until one of those happens.
  for (;;) {
    if (h.closed()) return fail(closedError());
    int ms = msUntil(deadline);
    // select runs under the shared lock, so the socket stays open while it is watched.
    auto rc = h.use([&](SOCKET s) {
      fd_set set, err;
      FD_ZERO(&set);
      FD_ZERO(&err);
      FD_SET(s, &set);
      // The error set is watched too, because a failed non-blocking connect is reported there
      // rather than as writable; a positive count then sends the dialer on to read SO_ERROR.
      FD_SET(s, &err);
      // With ms 0 the select only polls; ms 250 gives 0 seconds and 250000 microseconds.
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      // Winsock ignores the first argument of select.
      return ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &err, &tv);
    });
    if (!rc) return fail(closedError());
    if (*rc > 0) return true;
    if (*rc < 0) return fail(wsaError("select", WSAGetLastError()));
    // A zero count before the deadline just starts the next slice.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

// One address of a looked-up name.
struct Addr {
  // Copied from the resolver entry and passed to socket() unchanged.
  int family = 0, socktype = 0, protocol = 0;
  // Big enough for an address of any family.
  sockaddr_storage storage{};
  // The length actually used, passed to connect.
  int len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Copies every usable entry of a resolver list into out, in the resolver's order. Entries with no
// address, or with one longer than sockaddr_storage, are skipped, so out may stay empty.
template <class Info>
void appendAddrs(const Info* list, std::vector<Addr>& out) {
  // (mingw-w64 declares ADDRINFOEXW's ai_next with a misspelt, incomplete type: hence the cast.)
  for (const Info* ai = list; ai; ai = reinterpret_cast<const Info*>(ai->ai_next)) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<int>(ai->ai_addrlen);
    out.push_back(a);
  }
}

// A name lookup by name runs the system's blocking resolver on a thread of its own, so that a
// caller that is stopped returns at once and leaves the lookup behind. The thread holds a share
// of the lookup's state and ends by itself when the resolver answers (the resolver's own time
// limits bound it). The asynchronous resolver (GetAddrInfoExW with an event) was tried first:
// under Wine its completion sometimes never arrives, which hung every lookup by name.
struct Lookup {
  std::mutex mu;  // guards: done, rc, result
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  // Owned by the Lookup and freed in its destructor. That destructor runs when the last of the
  // caller and the thread drops its share, so a result whose caller gave up is still freed.
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

// Resolves host and port to addresses of the given socket type and family. A numeric host is
// handled at once in the calling thread. Any other name goes to a detached thread while the caller
// waits on the condition variable until the answer arrives or a stop is requested. The returned
// vector may be empty.
Result<std::vector<Addr>> resolve(const std::string& host, int port, int socktype, int family = AF_UNSPEC,
                                  std::stop_token stop = {}) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  std::string service = std::to_string(port);
  std::vector<Addr> out;
  // An address written as numbers needs no lookup.
  addrinfo numeric = hints;
  // Refuses any name that is not a numeric address, so this call never goes to the network.
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &res) == 0) {
    appendAddrs(res, out);
    ::freeaddrinfo(res);
    return out;
  }
  // Checked before a thread is started, so a caller that is already stopped spends nothing on the
  // lookup.
  if (stop.stop_requested()) return fail(Error(strf("lookup %s: cancelled", host), ErrorKind::Canceled));
  auto l = std::make_shared<Lookup>();
  try {
    // The thread captures the shared Lookup and copies of host, service and hints, so it can run
    // on after resolve has returned.
    std::thread([l, host, service, hints] {
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      {
        // Results are stored under the mutex before the notify, so the waiter's predicate sees
        // done and the result together.
        std::lock_guard lock(l->mu);
        l->done = true;
        l->rc = rc;
        l->result = found;
      }
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: look the name up in this one.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0)
      return fail(Error(strf("lookup %s: error %d", host, static_cast<int64_t>(WSAGetLastError())), ErrorKind::Network));
    appendAddrs(res, out);
    ::freeaddrinfo(res);
    return out;
  }
  std::unique_lock lock(l->mu);
  // The stop_token wait returns false when a stop comes before done. The caller then leaves while
  // the thread runs on and frees the result through its share.
  if (!l->cv.wait(lock, stop, [&l] { return l->done; }))
    return fail(Error(strf("lookup %s: cancelled", host), ErrorKind::Canceled));
  if (l->rc != 0) return fail(Error(strf("lookup %s: error %d", host, static_cast<int64_t>(l->rc)), ErrorKind::Network));
  // The result stays owned by l; the addresses are copied out, so the list can be freed when the
  // last share goes.
  appendAddrs(l->result, out);
  return out;
}

// In non-blocking mode, connect, send, recv and accept return WSAEWOULDBLOCK instead of waiting;
// the callers do their waiting in waitReady.
void setNonBlocking(SOCKET s) {
  u_long yes = 1;
  ::ioctlsocket(s, FIONBIO, &yes);
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<Handle> h, std::string host, int port) : h_(std::move(h)), host_(std::move(host)), port_(port) {}
TcpConn::~TcpConn() { Close(); }

// Tries each resolved address in order until a connection completes, and returns the last failure
// if none does. One deadline, now plus timeout, covers the waits for all addresses together, so a
// slow first address leaves less time for the rest.
Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                                               std::stop_token stop) {
  if (stop.stop_requested()) return fail(canceledError());
  auto res = resolve(host, port, SOCK_STREAM, AF_UNSPEC, stop);
  if (!res) return fail(res.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reported only when the resolver gave no usable address; otherwise each failed address replaces
  // it.
  Error last("no address to connect to", ErrorKind::Network);
  for (const Addr& a : *res) {
    SOCKET s = ::socket(a.family, a.socktype, a.protocol);
    if (s == INVALID_SOCKET) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    // Wrapping the socket at once means each continue below closes it through h's destructor.
    auto h = std::make_unique<Handle>(s);
    setNonBlocking(s);
    // A non-blocking connect still in progress fails with WSAEWOULDBLOCK; only other errors move
    // on to the next address.
    if (::connect(s, a.sa(), a.len) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      last = wsaError("connect", WSAGetLastError());
      continue;
    }
    Result<bool> ready = false;
    {
      // A stop closes the socket: the wait wakes and fails, and the dial ends here.
      std::stop_callback wake(stop, [handle = h.get()] { handle->close(); });
      ready = waitReady(*h, true, deadline);
    }
    // Checked after the callback is gone. A close caused by the stop makes waitReady fail with a
    // closed error, which must be reported as a cancel instead.
    if (stop.stop_requested()) return fail(canceledError());
    if (!ready) {
      last = ready.error();
      continue;
    }
    if (!*ready) {
      last = Error("connect: i/o timeout", ErrorKind::Timeout);
      continue;
    }
    // Readiness alone does not say whether the connect worked; SO_ERROR holds the outcome, and 0
    // means success.
    int err = 0, len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) {
      last = wsaError("connect", err);
      continue;
    }
    // Turns off Nagle's algorithm so small frames go out without delay.
    BOOL yes = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return std::shared_ptr<TcpConn>(new TcpConn(std::move(h), host, port));
  }
  return fail(last);
}

// Sends all of data before returning, waiting for writability before each send. The timeout runs
// from the start of the call and covers the whole write. Each send is capped at 1 GiB so its
// length fits in an int, and a partial send leaves the rest for the next round.
Outcome TcpConn::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    auto ready = waitReady(*h_, true, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("write: i/o timeout", ErrorKind::Timeout));
    auto n = h_->use([&](SOCKET s) {
      return ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    });
    if (!n) return fail(closedError());
    if (*n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      // A would-block after select reported the socket writable goes back to waiting.
      if (e == WSAEWOULDBLOCK) continue;
      return fail(wsaError("write", e));
    }
    data.remove_prefix(static_cast<size_t>(*n));
  }
  return ok();
}

// Sends the parts in order as one byte stream, with each WSASend covering up to 256 buffers.
// Unlike WriteAll it takes an absolute deadline, and with none it waits without limit.
Outcome TcpConn::WriteGather(std::span<const std::string_view> parts, std::optional<SteadyTime> deadline) {
  constexpr size_t kMaxBufs = 256;
  constexpr size_t kMaxBuf = size_t(1) << 30;  // WSABUF lengths are 32-bit
  size_t idx = 0, off = 0;                      // the first byte not yet written: parts[idx][off]
  for (;;) {
    // Skips empty parts and a part just finished, so idx either points at a byte still to send or
    // equals parts.size().
    while (idx < parts.size() && off == parts[idx].size()) {
      ++idx;
      off = 0;
    }
    if (idx == parts.size()) return ok();
    auto ready = waitReady(*h_, true, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("write: i/o timeout", ErrorKind::Timeout));
    WSABUF bufs[kMaxBufs];
    DWORD count = 0;
    // Builds the buffer list from the first unsent byte. For example, parts of sizes 3 and 5 with
    // idx 0 and off 2 give buffers of 1 and 5 bytes.
    for (size_t i = idx; i < parts.size() && count < kMaxBufs; ++i) {
      size_t skip = i == idx ? off : 0;
      if (parts[i].size() == skip) continue;
      bufs[count].buf = const_cast<CHAR*>(parts[i].data() + skip);
      bufs[count].len = static_cast<ULONG>(std::min(parts[i].size() - skip, kMaxBuf));
      ++count;
      if (parts[i].size() - skip > kMaxBuf) break;  // the rest of this part goes in a later call
    }
    DWORD sent = 0;
    auto rc = h_->use([&](SOCKET s) { return ::WSASend(s, bufs, count, &sent, 0, nullptr, nullptr); });
    if (!rc) return fail(closedError());
    if (*rc == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK) continue;
      return fail(wsaError("write", e));
    }
    // Moves the cursor forward by the bytes sent, across as many parts as they span. For example,
    // sizes 3 and 5 with off 2 and sent 4 use 1 byte of part 0 and 3 of part 1, leaving idx 1 and
    // off 3.
    for (size_t left = sent; left > 0;) {
      size_t take = std::min(left, parts[idx].size() - off);
      off += take;
      left -= take;
      if (off == parts[idx].size()) {
        ++idx;
        off = 0;
      }
    }
  }
}

// Returns once some bytes have arrived, at most n and at most 1 GiB; 0 means the peer ended its
// side of the stream.
Result<size_t> TcpConn::ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, false, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("read: i/o timeout", ErrorKind::Timeout));
    auto got = h_->use([&](SOCKET s) { return ::recv(s, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0); });
    if (!got) return fail(closedError());
    if (*got == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK) continue;
      return fail(wsaError("read", e));
    }
    // A zero-byte read right after a local close comes from the shutdown, not the peer, so it is
    // reported as closed.
    if (*got == 0 && h_->closed()) return fail(closedError());
    return static_cast<size_t>(*got);
  }
}

// May be called from any thread; pending calls on this connection then fail with the closed error.
void TcpConn::Close() { h_->close(); }
bool TcpConn::Closed() const { return h_->closed(); }

TcpListener::TcpListener(std::unique_ptr<Handle> h, int port) : h_(std::move(h)), port_(port) {}
TcpListener::~TcpListener() { Close(); }
void TcpListener::Close() { h_->close(); }

// Binds to the loopback address only, so only local processes can connect. Port 0 takes a free
// port, and the port reported is the one read back from getsockname. SO_EXCLUSIVEADDRUSE keeps
// other sockets from binding the same port.
Result<std::shared_ptr<TcpListener>> TcpListener::Listen(int port) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(wsaError("socket", WSAGetLastError()));
  auto h = std::make_unique<Handle>(s);
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  setNonBlocking(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(wsaError(strf("listen on 127.0.0.1:%d", port), WSAGetLastError()));
  if (::listen(s, 16) != 0) return fail(wsaError("listen", WSAGetLastError()));
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(h), ntohs(a.sin_port)));
}

// Waits for a pending connection and returns it as a non-blocking TcpConn with Nagle's algorithm
// off, named by the peer's dotted address and port.
Result<std::shared_ptr<TcpConn>> TcpListener::Accept(std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, false, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("accept: i/o timeout", ErrorKind::Timeout));
    sockaddr_in peer{};
    int len = sizeof peer;
    auto s = h_->use([&](SOCKET ls) { return ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len); });
    if (!s) return fail(closedError());
    if (*s == INVALID_SOCKET) {
      int e = WSAGetLastError();
      // A would-block, or a reset before accept took the connection, means that connection is
      // gone, so the wait starts again.
      if (e == WSAEWOULDBLOCK || e == WSAECONNRESET) continue;
      return fail(wsaError("accept", e));
    }
    setNonBlocking(*s);
    BOOL nd = TRUE;
    ::setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nd), sizeof nd);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return std::shared_ptr<TcpConn>(new TcpConn(std::make_unique<Handle>(*s), host, ntohs(peer.sin_port)));
  }
}

UdpConn::UdpConn(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
UdpConn::~UdpConn() { Close(); }

// Connects a UDP socket to the first address that takes it. Connecting fixes the peer, so Send and
// Recv need no address and datagrams from other sources are not delivered.
Result<std::shared_ptr<UdpConn>> UdpConn::Dial(const std::string& host, int port) {
  auto res = resolve(host, port, SOCK_DGRAM);
  if (!res) return fail(res.error());
  Error last("no address to connect to", ErrorKind::Network);
  for (const Addr& a : *res) {
    SOCKET s = ::socket(a.family, a.socktype, a.protocol);
    if (s == INVALID_SOCKET) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    auto h = std::make_unique<Handle>(s);
    // Without this, an ICMP "port unreachable" makes the next receive fail with a reset.
    BOOL off = FALSE;
    DWORD bytes = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    setNonBlocking(s);
    if (::connect(s, a.sa(), a.len) != 0) {
      last = wsaError("connect", WSAGetLastError());
      continue;
    }
    // Asks for a 1 MiB receive buffer, so that bursts of datagrams can queue.
    int size = 1 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return std::shared_ptr<UdpConn>(new UdpConn(std::move(h)));
  }
  return fail(last);
}

// Sends one datagram without waiting. Would-block, reset, refused and no-buffer errors count as
// success, so such a datagram is simply lost, as UDP allows.
Outcome UdpConn::Send(std::string_view datagram) {
  auto n = h_->use([&](SOCKET s) { return ::send(s, datagram.data(), static_cast<int>(datagram.size()), 0); });
  if (!n) return fail(closedError());
  if (*n == SOCKET_ERROR) {
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAECONNREFUSED || e == WSAENOBUFS) return ok();
    return fail(wsaError("write udp", e));
  }
  return ok();
}

// Returns one whole datagram, waiting for readability first and retrying on errors that leave the
// socket usable.
Result<size_t> UdpConn::Recv(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, false, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("read udp: i/o timeout", ErrorKind::Timeout));
    auto got = h_->use([&](SOCKET s) { return ::recv(s, buf, static_cast<int>(n), 0); });
    if (!got) return fail(closedError());
    if (*got == SOCKET_ERROR) {
      int e = WSAGetLastError();
      // WSAEMSGSIZE means the datagram did not fit in n bytes; it is dropped and the wait goes on,
      // so callers must pass a buffer as large as any datagram they expect.
      if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAECONNREFUSED || e == WSAEMSGSIZE) continue;
      return fail(wsaError("read udp", e));
    }
    // A datagram read while the socket was being closed is discarded and the close is reported.
    if (h_->closed()) return fail(closedError());
    return static_cast<size_t>(*got);
  }
}

void UdpConn::Close() { h_->close(); }
bool UdpConn::Closed() const { return h_->closed(); }

// Resolves host to its first IPv4 address as dotted text. The port 0 only fills the service field
// of the lookup.
Result<std::string> LookupIPv4(const std::string& host, std::stop_token stop) {
  auto res = resolve(host, 0, SOCK_STREAM, AF_INET, stop);
  if (!res) return fail(res.error());
  // The family check guards the cast below, so only an IPv4 entry is read as sockaddr_in.
  if (res->empty() || res->front().family != AF_INET)
    return fail(Error("lookup " + host + ": no IPv4 address", ErrorKind::NotFound));
  char text[64] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(res->front().sa());
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
    return fail(Error("lookup " + host + ": no IPv4 address", ErrorKind::NotFound));
  return std::string(text);
}

}  // namespace drovelin::sock
