// The relay benchmark's baseline: the least program that does a launcher's hops for one game.
// It joins the game server (handshake with a developer key, mod list, "Done", the map), opens
// UDP, writes the bridge hint for the scripted game, hands it the session ("DV:hello", "DV:join",
// "M" + map) and then forwards: the game's frames to the server ("Z" packets as datagrams headed
// by the player id + 1 and ":", compressed above 1,000 bytes with one kept zlib stream; the rest
// as TCP frames), server datagrams to the game as frames (inflated with one kept stream), server
// TCP frames to the game as they are, and a UDP ping every 2 s. Buffers are reused; writes to the
// game are one writev under a lock.
//
//   bench_relay_forwarder HOST:PORT KEY USER_FOLDER
// Prints "forwarder ready: player ID, bridge port PORT" once the hint is written, then runs until
// killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "relay_forwarder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Buffered frame reads from one TCP socket into a reused payload buffer.
class Frames {
 public:
  explicit Frames(int fd) : fd_(fd), buf_(64 * 1024) {}
  // False at the end of the stream.
  bool next(std::string& payload) {
    char h[4];
    if (!read(h, 4)) return false;
    uint32_t n = uint32_t(uint8_t(h[0])) | uint32_t(uint8_t(h[1])) << 8 | uint32_t(uint8_t(h[2])) << 16 |
                 uint32_t(uint8_t(h[3])) << 24;
    if (n > 100u * 1024 * 1024) return false;
    payload.resize(n);
    return read(payload.data(), n);
  }
  bool readRaw(char* out, size_t n) { return read(out, n); }

 private:
  bool read(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        ssize_t got = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (got <= 0) return false;
        pos_ = 0;
        end_ = size_t(got);
      }
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One frame with one writev (header and payload), under the socket's lock.
bool writeFrame(int fd, std::mutex& mu, std::string_view payload) {
  uint32_t n = uint32_t(payload.size());
  char h[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  iovec iov[2] = {{h, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  std::lock_guard lock(mu);
  size_t total = 4 + payload.size();
  ssize_t w = ::writev(fd, iov, 2);
  if (w < 0) return false;
  if (size_t(w) == total) return true;
  // A short write: the rest the plain way.
  std::string rest(h, 4);
  rest.append(payload);
  return writeAll(fd, rest.data() + w, total - size_t(w));
}

int connectTcp(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST:PORT KEY USER_FOLDER\n", argv[0]);
    return 2;
  }
  std::string address = argv[1];
  size_t colon = address.rfind(':');
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &server.sin_addr);

  // ---- the server: handshake, mods, map -------------------------------------------------------
  int tcp = connectTcp(server);
  std::mutex tcpMu, gameMu;
  Frames fromServer(tcp);
  std::string answer;
  auto ask = [&](std::string_view payload) {
    if (!writeFrame(tcp, tcpMu, payload) || !fromServer.next(answer)) die("handshake");
  };
  writeAll(tcp, "C", 1);
  ask("VC0.1.0");
  if (answer != "A") die("version refused");
  ask(argv[2]);
  if (answer.size() < 2 || answer[0] != 'P') die("key refused");
  const int id = std::atoi(answer.c_str() + 1);
  ask("SR");
  writeFrame(tcp, tcpMu, "Done");
  std::string map;
  while (fromServer.next(answer))
    if (!answer.empty() && answer[0] == 'M') {
      map = answer.substr(1);
      break;
    }
  if (map.empty()) die("no map");

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (udp < 0 || ::connect(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) die("udp");
  const char prefix[2] = {char(id + 1), ':'};
  std::thread([&] {
    for (;;) {
      char ping[3] = {prefix[0], ':', 'P'};
      ::send(udp, ping, 3, 0);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }).detach();

  // ---- the bridge: listen, hint, hello, hand-over ------------------------------------------------
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(ln, 4) != 0) die("listen");
  socklen_t len = sizeof local;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&local), &len);
  const int port = ntohs(local.sin_port);
  std::string folder = std::string(argv[3]) + "/settings";
  ::mkdir(folder.c_str(), 0755);
  folder += "/drovelin";
  ::mkdir(folder.c_str(), 0755);
  const std::string secret(64, 'b');
  std::ofstream(folder + "/bridge.json") << "{\"launcherVersion\":\"0.1.0\",\"port\":" << port << ",\"secret\":\""
                                         << secret << "\"}";
  std::printf("forwarder ready: player %d, bridge port %d\n", id, port);
  std::fflush(stdout);

  int game = ::accept(ln, nullptr, nullptr);
  if (game < 0) die("accept");
  int one = 1;
  ::setsockopt(game, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Frames fromGame(game);
  std::string frame;
  while (fromGame.next(frame) && !frame.starts_with("DV:hello")) {
  }
  const std::string pid = std::to_string(id);
  writeFrame(game, gameMu, "DV:hello{\"launcherVersion\":\"0.1.0\",\"playerId\":" + pid + ",\"username\":\"bench\"}");
  writeFrame(game, gameMu,
             "DV:join{\"map\":\"" + map + "\",\"mods\":[],\"modsDir\":\"mods/drovelin\",\"playerId\":" + pid +
                 ",\"server\":{}}");
  writeFrame(game, gameMu, "M" + map);

  // ---- forwarding ---------------------------------------------------------------------------------
  std::thread serverTcp([&] {
    std::string p;
    while (fromServer.next(p))
      if (!p.empty() && p != "p" && !writeFrame(game, gameMu, p)) break;
    std::_Exit(0);
  });
  std::thread serverUdp([&] {
    std::vector<char> buf(65536 + 16);
    std::string inflated;
    z_stream zs{};
    inflateInit(&zs);
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      std::string_view d(buf.data(), size_t(n));
      if (d.starts_with("ABG:")) {
        inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(buf.data() + 4);
        zs.avail_in = uInt(n - 4);
        inflated.clear();
        int rc;
        do {
          zs.next_out = reinterpret_cast<Bytef*>(chunk);
          zs.avail_out = sizeof chunk;
          rc = inflate(&zs, Z_NO_FLUSH);
          inflated.append(chunk, sizeof chunk - zs.avail_out);
        } while (rc == Z_OK && inflated.size() <= 65536);
        if (rc != Z_STREAM_END) continue;
        d = inflated;
      }
      if (!d.empty() && d[0] == 'Z') writeFrame(game, gameMu, d);
    }
  });
  // The game's frames, on this thread.
  z_stream zs{};
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  std::string datagram;
  while (fromGame.next(frame)) {
    if (frame.empty() || frame.starts_with("DV:")) continue;
    if (frame[0] != 'Z') {
      if (!writeFrame(tcp, tcpMu, frame)) break;
      continue;
    }
    datagram.assign(prefix, 2);
    if (frame.size() > 1000) {
      deflateReset(&zs);
      uLong bound = deflateBound(&zs, uLong(frame.size()));
      datagram.append("ABG:");
      size_t head = datagram.size();
      datagram.resize(head + bound);
      zs.next_in = reinterpret_cast<Bytef*>(frame.data());
      zs.avail_in = uInt(frame.size());
      zs.next_out = reinterpret_cast<Bytef*>(datagram.data() + head);
      zs.avail_out = uInt(bound);
      deflate(&zs, Z_FINISH);
      datagram.resize(head + bound - zs.avail_out);
    } else {
      datagram.append(frame);
    }
    if (datagram.size() - 2 > 60000) writeFrame(tcp, tcpMu, std::string_view(datagram).substr(2));
    else ::send(udp, datagram.data(), datagram.size(), 0);
  }
  std::_Exit(0);
}
