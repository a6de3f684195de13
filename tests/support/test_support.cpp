#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorl::test {

ScopedTempDir::ScopedTempDir() {
  std::string tmpl = "/tmp/quorl-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

namespace {

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

void WriteFile(const std::string& path, const std::string& content) {
  // A new file is 0644 whatever the umask, since the agent refuses files its
  // group can write; an existing one keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DrainUntilClosed(pid_t pid, const std::vector<DrainedFd>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  for (const DrainedFd& d : fds) polled.push_back({d.fd, POLLIN, 0});
  std::size_t open_fds = polled.size();
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(polled[i].fd);
        polled[i].fd = -1;
        --open_fds;
      } else {
        fds[i].into->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& p : polled) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return killed;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>* env, const std::string& cwd,
                   int out, int err, const std::vector<int>& close_in_child) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const int fd : close_in_child) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (env != nullptr) {
      ::execve(args[0], args.data(), envp.data());
    } else {
      ::execv(args[0], args.data());
    }
    ::_exit(127);
  }
  return pid;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                         const std::string& cwd, int timeout_s, const std::vector<int>& closed) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = SpawnProcess(argv, env, cwd, out_pipe[1], err_pipe[1], closed);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  const bool killed =
      DrainUntilClosed(pid, {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}}, std::chrono::seconds(timeout_s));
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  if (killed) result.err += "\n[killed after timeout]";
  return result;
}

std::vector<CaptureLogger::Entry> CaptureLogger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

Status CaptureLogger::Write(log::Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, std::string(message)});
  return OkStatus();
}

}  // namespace quorl::test
