// Baseline for the UI benchmarks: the smallest loopback HTTP server built on the same library,
// answering GET /ping with a short JSON body. Prints "Drovelin launcher UI: <url>" like the
// launcher so the benchmark treats both alike.
#include <httplib.h>

#include <cstdio>

int main() {
  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
  srv.set_tcp_nodelay(true);
  srv.Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"product\":\"Drovelin\",\"version\":\"0.0.0\"}\n", "application/json");
  });
  srv.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"product\":\"Drovelin\",\"version\":\"0.0.0\"}\n", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::printf("Drovelin launcher UI: http://127.0.0.1:%d/#t=baseline\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
}
