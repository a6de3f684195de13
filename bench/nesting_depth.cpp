// How deep the configuration readers' libraries nest before they refuse or
// crash, measured on the libraries themselves, without the agent's guards: one
// child process per shape and depth, on the default 8 MiB stack, up to the
// deepest text that fits the 1 MiB configuration cap. Re-run it when a Debian
// release brings new versions of these libraries; ARCHITECTURE.md says which
// guards follow from it.
//   nesting_depth          prints, for each shape, the deepest text that is
//                          parsed and what the next depth gives (the library's
//                          error or the signal that ended it), or "ok" when
//                          the deepest text that fits the cap is parsed

#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <toml++/toml.h>

namespace {

constexpr std::size_t kCap = 1 << 20;

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Shape {
  const char* name;
  std::string (*text)(std::size_t depth);
  void (*parse)(const std::string& text);
};

void Json(const std::string& t) { [[maybe_unused]] const auto doc = nlohmann::json::parse(t); }
void Yaml(const std::string& t) { [[maybe_unused]] const auto doc = YAML::Load(t); }
void Toml(const std::string& t) { [[maybe_unused]] const auto doc = toml::parse(t); }
void Xml(const std::string& t) {
  pugi::xml_document doc;
  const auto r = doc.load_buffer(t.data(), t.size());
  if (!r) throw std::runtime_error(r.description());
}

const Shape kShapes[] = {
    {"json array", [](std::size_t n) { return Repeat("[", n) + Repeat("]", n); }, Json},
    {"json object", [](std::size_t n) { return Repeat("{\"a\":", n) + "1" + Repeat("}", n); }, Json},
    {"yaml flow sequence", [](std::size_t n) { return Repeat("[", n) + Repeat("]", n); }, Yaml},
    {"yaml flow mapping", [](std::size_t n) { return Repeat("{a: ", n) + "1" + Repeat("}", n); }, Yaml},
    {"toml array", [](std::size_t n) { return "a = " + Repeat("[", n) + Repeat("]", n) + "\n"; }, Toml},
    {"toml inline table", [](std::size_t n) { return "a = " + Repeat("{b=", n) + "1" + Repeat("}", n) + "\n"; }, Toml},
    {"toml header parts", [](std::size_t n) { return "[" + Repeat("a.", n - 1) + "a]\n"; }, Toml},
    {"toml dotted key parts", [](std::size_t n) { return Repeat("a.", n - 1) + "a = 1\n"; }, Toml},
    {"xml elements", [](std::size_t n) { return Repeat("<a>", n) + Repeat("</a>", n); }, Xml},
};

// "ok", the library's error (its first line), or the signal that ended it.
std::string Run(const Shape& shape, std::size_t depth) {
  const std::string text = shape.text(depth);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out = "ok";
    try {
      shape.parse(text);
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what();
    }
    out = out.substr(0, out.find('\n')).substr(0, 100);
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return std::string("crash: ") + ::strsignal(WTERMSIG(status));
  return out;
}

}  // namespace

int main() {
  std::printf("%-22s %10s  %s\n", "shape", "depth", "outcome");
  for (const Shape& shape : kShapes) {
    // The deepest text of this shape that fits the cap.
    std::size_t most = 1;
    while (shape.text(most * 2).size() <= kCap) most *= 2;
    for (std::size_t step = most / 2; step > 0; step /= 2) {
      if (shape.text(most + step).size() <= kCap) most += step;
    }
    const std::string at_most = Run(shape, most);
    if (at_most == "ok") {
      std::printf("%-22s %10zu  ok (deepest that fits)\n", shape.name, most);
      continue;
    }
    // The first depth that is not parsed, by bisection: every depth below it is.
    std::size_t good = 1;
    std::size_t bad = most;
    while (bad - good > 1) {
      const std::size_t mid = good + (bad - good) / 2;
      (Run(shape, mid) == "ok" ? good : bad) = mid;
    }
    std::printf("%-22s %10zu  ok\n", shape.name, good);
    std::printf("%-22s %10zu  %s\n", shape.name, bad, Run(shape, bad).c_str());
    std::printf("%-22s %10zu  %s (deepest that fits)\n", shape.name, most, at_most.c_str());
  }
  return 0;
}
