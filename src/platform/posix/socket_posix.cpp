#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>

#include "core/strf.h"
#include "platform/socket.h"

namespace drovelin::sock {

// A descriptor that is closed only when nobody is using it: users hold the shared lock for the
// length of one system call; close() first shuts the socket down (waking blocked calls), then
// takes the exclusive lock and closes the descriptor.
class Handle {
 public:
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() { close(); }
  void close() {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    std::unique_lock lock(mu_);
    ::close(fd_);
    fd_ = -1;
  }
  bool closed() const { return closed_.load(); }
  // Runs f(fd) unless closed; returns nullopt when closed.
  template <class F>
  auto use(F&& f) -> std::optional<decltype(f(0))> {
    std::shared_lock lock(mu_);
    if (fd_ < 0 || closed_.load()) return std::nullopt;
    return f(fd_);
  }

 private:
  std::shared_mutex mu_;  // guards: fd_ (shared for use, exclusive for close)
  int fd_;
  std::atomic<bool> closed_{false};
};

namespace {

constexpr int kSliceMs = 250;  // readers look at the closed flag at least this often

Error closedError() { return Error("use of closed network connection", ErrorKind::Closed); }
Error canceledError() { return Error("connect: cancelled", ErrorKind::Canceled); }

int msUntil(std::optional<SteadyTime> deadline) {
  if (!deadline) return kSliceMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, kSliceMs));
}

// Waits until fd is ready for `events`, the deadline passes (false) or the handle closes.
Result<bool> waitReady(Handle& h, short events, std::optional<SteadyTime> deadline) {
  for (;;) {
    if (h.closed()) return fail(closedError());
    int ms = msUntil(deadline);
    auto rc = h.use([&](int fd) {
      pollfd p{fd, events, 0};
      return ::poll(&p, 1, ms);
    });
    if (!rc) return fail(closedError());
    if (*rc > 0) return true;
    if (*rc < 0 && errno != EINTR) return fail(errnoError("poll", errno));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

// A name lookup by name runs the C library's blocking resolver on a thread of its own, so that
// a caller that is stopped returns at once and leaves the lookup behind. The thread holds a
// share of the lookup's state and ends by itself when the resolver answers (the resolver's own
// time limits bound it). (The library's asynchronous resolver, getaddrinfo_a, notifies on threads
// of its own that ThreadSanitizer cannot follow: its builds crashed in every lookup by name.)
struct Lookup {
  std::mutex mu;  // guards: done, rc, result
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

Result<addrinfo*> resolve(const std::string& host, int port, int socktype, int family = AF_UNSPEC,
                          std::stop_token stop = {}) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  // An address written as numbers needs no lookup.
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &res) == 0) return res;

  if (stop.stop_requested()) return fail(Error(strf("lookup %s: cancelled", host), ErrorKind::Canceled));
  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, host, service, hints] {
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      {
        std::lock_guard lock(l->mu);
        l->done = true;
        l->rc = rc;
        l->result = found;
      }
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: look the name up in this one.
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
      return fail(Error(strf("lookup %s: %s", host, gai_strerror(rc)), ErrorKind::Network));
    return res;
  }
  std::unique_lock lock(l->mu);
  if (!l->cv.wait(lock, stop, [&l] { return l->done; }))
    return fail(Error(strf("lookup %s: cancelled", host), ErrorKind::Canceled));
  if (l->rc != 0) return fail(Error(strf("lookup %s: %s", host, gai_strerror(l->rc)), ErrorKind::Network));
  res = l->result;
  l->result = nullptr;
  return res;
}

}  // namespace

TcpConn::TcpConn(std::unique_ptr<Handle> h, std::string host, int port) : h_(std::move(h)), host_(std::move(host)), port_(port) {}
TcpConn::~TcpConn() { Close(); }

Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                                               std::stop_token stop) {
  if (stop.stop_requested()) return fail(canceledError());
  auto res = resolve(host, port, SOCK_STREAM, AF_UNSPEC, stop);
  if (!res) return fail(res.error());
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(*res, ::freeaddrinfo);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last("no address to connect to", ErrorKind::Network);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    auto h = std::make_unique<Handle>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = errnoError("connect", errno);
      continue;
    }
    Result<bool> ready = false;
    {
      // A stop closes the socket: the wait wakes and fails, and the dial ends here.
      std::stop_callback wake(stop, [handle = h.get()] { handle->close(); });
      ready = waitReady(*h, POLLOUT, deadline);
    }
    if (stop.stop_requested()) return fail(canceledError());
    if (!ready) {
      last = ready.error();
      continue;
    }
    if (!*ready) {
      last = Error("connect: i/o timeout", ErrorKind::Timeout);
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = errnoError("connect", err);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return std::shared_ptr<TcpConn>(new TcpConn(std::move(h), host, port));
  }
  return fail(last);
}

Outcome TcpConn::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    auto ready = waitReady(*h_, POLLOUT, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("write: i/o timeout", ErrorKind::Timeout));
    auto n = h_->use([&](int fd) { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (!n) return fail(closedError());
    if (*n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(*n));
  }
  return ok();
}

Outcome TcpConn::WriteGather(std::span<const std::string_view> parts, std::optional<SteadyTime> deadline) {
  constexpr size_t kMaxIov = 256;  // well under every system's IOV_MAX
  size_t idx = 0, off = 0;         // the first byte not yet written: parts[idx][off]
  for (;;) {
    while (idx < parts.size() && off == parts[idx].size()) {
      ++idx;
      off = 0;
    }
    if (idx == parts.size()) return ok();
    auto ready = waitReady(*h_, POLLOUT, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("write: i/o timeout", ErrorKind::Timeout));
    iovec iov[kMaxIov];
    size_t count = 0;
    for (size_t i = idx; i < parts.size() && count < kMaxIov; ++i) {
      size_t skip = i == idx ? off : 0;
      if (parts[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(parts[i].data() + skip);
      iov[count].iov_len = parts[i].size() - skip;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    auto n = h_->use([&](int fd) { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (!n) return fail(closedError());
    if (*n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    for (size_t left = static_cast<size_t>(*n); left > 0;) {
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

Result<size_t> TcpConn::ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, POLLIN, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("read: i/o timeout", ErrorKind::Timeout));
    auto got = h_->use([&](int fd) { return ::recv(fd, buf, n, 0); });
    if (!got) return fail(closedError());
    if (*got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errnoError("read", errno));
    }
    if (*got == 0 && h_->closed()) return fail(closedError());
    return static_cast<size_t>(*got);
  }
}

void TcpConn::Close() { h_->close(); }
bool TcpConn::Closed() const { return h_->closed(); }

TcpListener::TcpListener(std::unique_ptr<Handle> h, int port) : h_(std::move(h)), port_(port) {}
TcpListener::~TcpListener() { Close(); }
void TcpListener::Close() { h_->close(); }

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoError("socket", errno));
  auto h = std::make_unique<Handle>(fd);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errnoError(strf("listen on 127.0.0.1:%d", port), errno));
  if (::listen(fd, 16) != 0) return fail(errnoError("listen", errno));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(h), ntohs(a.sin_port)));
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept(std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, POLLIN, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("accept: i/o timeout", ErrorKind::Timeout));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    auto fd = h_->use([&](int lfd) { return ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (!fd) return fail(closedError());
    if (*fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return fail(errnoError("accept", errno));
    }
    int yes = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return std::shared_ptr<TcpConn>(new TcpConn(std::make_unique<Handle>(*fd), host, ntohs(peer.sin_port)));
  }
}

UdpConn::UdpConn(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
UdpConn::~UdpConn() { Close(); }

Result<std::shared_ptr<UdpConn>> UdpConn::Dial(const std::string& host, int port) {
  auto res = resolve(host, port, SOCK_DGRAM);
  if (!res) return fail(res.error());
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(*res, ::freeaddrinfo);
  Error last("no address to connect to", ErrorKind::Network);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    auto h = std::make_unique<Handle>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errnoError("connect", errno);
      continue;
    }
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return std::shared_ptr<UdpConn>(new UdpConn(std::move(h)));
  }
  return fail(last);
}

Outcome UdpConn::Send(std::string_view datagram) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto n = h_->use([&](int fd) { return ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL); });
    if (!n) return fail(closedError());
    if (*n >= 0) return ok();
    // A connected UDP socket reports an earlier ICMP "port unreachable" on its next call; it
    // says nothing about this datagram, so it is sent again once and otherwise let go.
    if (errno == ECONNREFUSED) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return ok();  // dropped, as datagrams may be
    return fail(errnoError("write udp", errno));
  }
  return ok();
}

Result<size_t> UdpConn::Recv(char* buf, size_t n, std::optional<SteadyTime> deadline) {
  for (;;) {
    auto ready = waitReady(*h_, POLLIN, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error("read udp: i/o timeout", ErrorKind::Timeout));
    auto got = h_->use([&](int fd) { return ::recv(fd, buf, n, 0); });
    if (!got) return fail(closedError());
    if (*got < 0) {
      // See Send: an ICMP report is not a failure of the socket.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
      return fail(errnoError("read udp", errno));
    }
    if (h_->closed()) return fail(closedError());
    return static_cast<size_t>(*got);
  }
}

void UdpConn::Close() { h_->close(); }
bool UdpConn::Closed() const { return h_->closed(); }

Result<std::string> LookupIPv4(const std::string& host, std::stop_token stop) {
  auto res = resolve(host, 0, SOCK_STREAM, AF_INET, stop);
  if (!res) return fail(res.error());
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(*res, ::freeaddrinfo);
  char text[64] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
    return fail(Error("lookup " + host + ": no IPv4 address", ErrorKind::NotFound));
  return std::string(text);
}

}  // namespace drovelin::sock
