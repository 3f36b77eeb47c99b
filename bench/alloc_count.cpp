// Counts a process's heap allocations for the benchmarks: loaded with LD_PRELOAD, it stands in
// front of glibc's malloc, calloc, realloc and the aligned variants (operator new and zlib go
// through them) and adds one to a counter per call, then hands the call to glibc.
//
// On SIGUSR2 it writes "<allocations> <signals so far>\n" to the file named by
// DROVELIN_BENCH_ALLOC_FILE (with only async-signal-safe calls). It removes LD_PRELOAD and that
// variable from its own environment at start, so the processes it starts are not counted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long long> gAllocs{0};
std::atomic<unsigned long long> gReports{0};
char gPath[4096];

// Decimal digits of v at the end of buf; returns where they start.
char* digits(unsigned long long v, char* end) {
  do {
    *--end = char('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

void report(int) {
  int saved = errno;
  char buf[64];
  char* end = buf + sizeof buf;
  *--end = '\n';
  end = digits(gReports.fetch_add(1) + 1, end);
  *--end = ' ';
  end = digits(gAllocs.load(std::memory_order_relaxed), end);
  int fd = ::open(gPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, end, size_t(buf + sizeof buf - end));
    ::close(fd);
  }
  errno = saved;
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("DROVELIN_BENCH_ALLOC_FILE");
  if (path && std::strlen(path) < sizeof gPath) {
    std::strcpy(gPath, path);
    struct sigaction sa {};
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
  }
  unsetenv("LD_PRELOAD");
  unsetenv("DROVELIN_BENCH_ALLOC_FILE");
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
