// Portable TCP and UDP sockets for the game-server link: connect with a time limit, reads with
// deadlines, whole writes, and a Close that is safe against any other thread using the socket
// at the same moment (a closed socket is never used again, so a reused descriptor is never
// touched).
//
// Thread use: one reader and any number of writers may use a socket at once; close() may be
// called from any thread at any time and wakes a blocked reader within a short moment.
// Blocking: connect, reads and writes block up to their limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <atomic>

#include "core/clock.h"
#include "core/error.h"

namespace drovelin::sock {

// The OS handle with its use/close discipline (implemented per platform).
class Handle;

class TcpConn {
 public:
  // Resolves `host` and connects to `port` within `timeout`. Requesting `stop` ends the name
  // lookup (whose result is then dropped) or a connect in progress (its socket is closed, which
  // wakes the wait) at once with an error of kind Canceled.
  static Result<std::shared_ptr<TcpConn>> Dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                                               std::stop_token stop = {});
  ~TcpConn();

  // Writes all bytes, failing when `timeout` passes first.
  Outcome WriteAll(std::string_view data, std::chrono::milliseconds timeout);
  // Writes all bytes of `parts`, in order, with as few system calls as the system allows (one
  // gathering write for a batch that the socket can take at once). Waits until `deadline`
  // (none: until written or closed); a deadline that passes gives an error of kind Timeout.
  Outcome WriteGather(std::span<const std::string_view> parts, std::optional<SteadyTime> deadline);
  // Reads up to `n` bytes: 0 means the peer closed the stream. Waits until `deadline` (none:
  // no limit); a deadline that passes gives an error of kind Timeout.
  Result<size_t> ReadSome(char* buf, size_t n, std::optional<SteadyTime> deadline);
  void Close();
  bool Closed() const;
  std::string RemoteHost() const { return host_; }
  int RemotePort() const { return port_; }

 private:
  friend class TcpListener;
  TcpConn(std::unique_ptr<Handle> h, std::string host, int port);
  std::unique_ptr<Handle> h_;
  std::string host_;
  int port_;
};

// A TCP listener on a loopback address that owns its port alone.
class TcpListener {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port).
  static Result<std::shared_ptr<TcpListener>> Listen(int port);
  ~TcpListener();
  int Port() const { return port_; }
  // Waits for the next connection until `deadline` (none: until Close).
  Result<std::shared_ptr<TcpConn>> Accept(std::optional<SteadyTime> deadline);
  void Close();

 private:
  TcpListener(std::unique_ptr<Handle> h, int port);
  std::unique_ptr<Handle> h_;
  int port_;
};

class UdpConn {
 public:
  // A UDP socket connected to host:port (datagrams from anyone else are not received).
  static Result<std::shared_ptr<UdpConn>> Dial(const std::string& host, int port);
  ~UdpConn();

  // Sends one datagram. An earlier ICMP "port unreachable" is not an error here: datagrams are
  // allowed to be lost, and a passing one must not end a session.
  Outcome Send(std::string_view datagram);
  // Receives one datagram into buf (up to n bytes); waits until `deadline` (none: no limit).
  Result<size_t> Recv(char* buf, size_t n, std::optional<SteadyTime> deadline);
  void Close();
  bool Closed() const;

 private:
  explicit UdpConn(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// The first IPv4 address of a host name, as text; an error when it has none. Requesting `stop`
// ends the wait at once with an error of kind Canceled; the system's lookup may go on behind
// and its result is dropped.
Result<std::string> LookupIPv4(const std::string& host, std::stop_token stop = {});

}  // namespace drovelin::sock
