// Runs one command and reports what it cost as a whole process: the wall time
// from fork to reaping, the peak resident set size the kernel recorded for it,
// its exit status, and the processor time it used in user and in system mode. The command's standard output goes to a file of the
// caller's choice (by default /dev/null); its standard error is inherited.
//
// usage: bench_timed [-o FILE] COMMAND [ARG ...]
// prints: WALL_MS MAX_RSS_KB STATUS USER_MS SYS_MS

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* out = "/dev/null";
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    out = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [-o FILE] COMMAND [ARG ...]\n", argv[0]);
    return 2;
  }
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(out);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::execvp(argv[first], argv + first);
    std::perror(argv[first]);
    ::_exit(127);
  }
  ::close(fd);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto msOf = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  std::printf("%.2f %ld %d %.1f %.1f\n", ms, usage.ru_maxrss, code, msOf(usage.ru_utime), msOf(usage.ru_stime));
  return 0;
}
