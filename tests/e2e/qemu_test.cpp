// The built agent on a real QEMU hypervisor: libvirtd with its QEMU driver runs in
// a private mount namespace, tiny TCG domains idle in their firmware, and the
// agent's document is compared byte for byte with one that python3-libvirt builds
// from the same daemon.
//
// The daemon probes QEMU for seconds on its first connection, so every case here
// shares one daemon, and CTest runs the cases as one test in one process.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "delivery/peers.hpp"
#include "e2e/e2e_support.hpp"
#include "inventory/libvirtd_daemon.hpp"
#include "support/pki.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
// Not the first python3 on PATH: python3-libvirt is installed for the system's.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kQemuDriver = "/usr/lib/x86_64-linux-gnu/libvirt/connection-driver/libvirt_driver_qemu.so";
constexpr const char* kHvName = "hv-qemu";

// Settings under which QEMU runs inside a mount namespace without KVM, cgroups,
// a security driver or virtlogd: as root, in the daemon's own namespace, its
// standard output and error written straight to files.
constexpr const char* kQemuConf =
    "user = \"root\"\n"
    "group = \"root\"\n"
    "security_driver = \"none\"\n"
    "cgroup_controllers = [ ]\n"
    "namespaces = [ ]\n"
    "remember_owner = 0\n"
    "stdio_handler = \"file\"\n";

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// Whether process `pid` runs `program`. Compared by file, not by the name its
// /proc link shows: seen from another mount namespace inside a chroot, that
// name is the path from the machine's root.
bool Runs(pid_t pid, const char* program) {
  struct stat running {};
  struct stat wanted {};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 && ::stat(program, &wanted) == 0 &&
         running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

// Text for XML element content, with the characters that XML would otherwise
// change (tab, CR and LF are normalised in places) written as references.
std::string XmlText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A domain of 32 MiB and one vCPU under TCG, with no disk, no NIC and a null
// serial port: it starts in a fraction of a second and then idles in the firmware.
std::string DomainXml(const std::string& name, const std::string& metadata = "") {
  return "<domain type='qemu'><name>" + XmlText(name) + "</name>" + metadata +
         "<memory unit='MiB'>32</memory><vcpu>1</vcpu><os><type arch='x86_64'>hvm</type></os>"
         "<devices><serial type='null'/><controller type='usb' model='none'/><memballoon model='none'/>"
         "</devices></domain>";
}

std::string Show(const ProcessResult& r) {
  return "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
}

// libvirtd with only its QEMU driver, in a mount namespace where /run, /var,
// /etc/libvirt, /etc/passwd and /etc/group are its own, so that neither the
// daemon nor its domains leave anything on the host. Clients reach it through
// nsenter, as local clients of qemu:///system. It is stopped by its pid, after
// every domain has been destroyed: QEMU processes outlive the daemon.
class QemuDaemon {
 public:
  explicit QemuDaemon(const ScopedTempDir& dir) : dir_(dir) {
    std::filesystem::create_directory(dir.File("drivers"));
    std::filesystem::create_symlink(kQemuDriver, dir.File("drivers/libvirt_driver_qemu.so"));
    WriteFile(dir.File("qemu.conf"), kQemuConf);
    const std::string log = "log_outputs = \"3:file:" + dir.File("libvirtd.log") + "\"\n";
    WriteFile(dir.File("libvirtd.conf"),
              "listen_tls = 0\nlisten_tcp = 0\nauth_unix_rw = \"none\"\nauth_unix_ro = \"none\"\n" + log);
    // The QEMU driver looks its default account up before it reads qemu.conf;
    // without libvirt's system package installed, the namespace supplies one.
    std::string passwd = ReadFile("/etc/passwd");
    std::string group = ReadFile("/etc/group");
    if (::getpwnam("libvirt-qemu") == nullptr) passwd += "libvirt-qemu:x:64055:64055::/var/lib/libvirt:/bin/false\n";
    if (::getgrnam("libvirt-qemu") == nullptr) group += "libvirt-qemu:x:64055:\n";
    WriteFile(dir.File("passwd"), passwd);
    WriteFile(dir.File("group"), group);
    // With /var on a tmpfs, /var/run must lead to /run again: clients look for
    // /var/run/libvirt/libvirt-sock.
    std::string script =
        "set -e\n"
        "mount -t tmpfs tmpfs /run\n"
        "mount -t tmpfs tmpfs /var\n"
        "mkdir -p /var/lib/libvirt /var/cache/libvirt /var/log/libvirt\n"
        "ln -s /run /var/run\n"
        "mount -t tmpfs tmpfs /etc/libvirt\n";
    script += "cp '" + dir.File("qemu.conf") + "' '" + dir.File("libvirtd.conf") + "' /etc/libvirt/\n";
    script += "mount --bind '" + dir.File("passwd") + "' /etc/passwd\n";
    script += "mount --bind '" + dir.File("group") + "' /etc/group\n";
    script += std::string("exec ") + kLibvirtd + "\n";
    const std::string drivers = "LIBVIRT_DRIVER_DIR=" + dir.File("drivers");
    const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", drivers.c_str(), nullptr};
    const char* argv[] = {"unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(), nullptr};
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = ::open(dir.File("daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(kUnshare, const_cast<char**>(argv), const_cast<char**>(env));
      ::_exit(127);
    }
    ::close(null);
    ::close(err);
  }

  ~QemuDaemon() { Stop(); }
  QemuDaemon(const QemuDaemon&) = delete;
  QemuDaemon& operator=(const QemuDaemon&) = delete;

  // Waits until the daemon has its namespace and listens, then makes the first
  // connection, which waits for the probe of QEMU. Empty, or why it failed.
  std::string Start() {
    const auto deadline = Clock::now() + 60s;
    const std::string socket = "/proc/" + std::to_string(pid_) + "/root/run/libvirt/libvirt-sock";
    // The socket is looked for only once libvirtd runs, that is, once the
    // script has made its mounts: before, the path would be the host's.
    std::error_code ec;
    while (!Runs(pid_, kLibvirtd) || !std::filesystem::exists(socket, ec)) {
      if (WaitExit(pid_, 20ms)) {
        pid_ = -1;
        return "libvirtd ended: " + Slurp(dir_.File("daemon.err")) + Slurp(dir_.File("libvirtd.log"));
      }
      if (Clock::now() > deadline) return "libvirtd never listened: " + Slurp(dir_.File("libvirtd.log"));
    }
    // Kept only when it is the daemon's own: every process found in it is
    // killed once the daemon has stopped.
    const std::string ns = ReadLink("/proc/" + std::to_string(pid_) + "/ns/mnt");
    if (ns.empty() || ns == ReadLink("/proc/self/ns/mnt")) return "libvirtd has no namespace of its own";
    namespace_ = ns;
    const ProcessResult version = Virsh({"version"});
    if (version.status != 0) return "first connection failed: " + Show(version) + Slurp(dir_.File("libvirtd.log"));
    return {};
  }

  // Runs `argv` in the daemon's namespace, in `cwd`, with a plain environment.
  // Entering a mount namespace leaves a process at that namespace's own root,
  // so the daemon's root is taken too, for a test run in a chroot.
  ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd = "/") const {
    std::vector<std::string> full{kNsenter, "-t", std::to_string(pid_), "-m", "-r", "--wd=" + cwd, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "TZ=UTC", "LANG=C.UTF-8"};
    return RunProcess(full, &env, {}, 120);
  }

  ProcessResult Virsh(std::vector<std::string> args) const {
    args.insert(args.begin(), {"virsh", "-q", "-c", "qemu:///system"});
    return Run(args);
  }

  // The processes in the daemon's namespace: libvirtd and its QEMUs.
  [[nodiscard]] std::vector<pid_t> Processes() const {
    std::vector<pid_t> found;
    if (namespace_.empty()) return found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that has ended (a zombie too) no longer shows its namespace.
      if (ReadLink(e.path().string() + "/ns/mnt") == namespace_) found.push_back(std::stoi(name));
    }
    return found;
  }

  // Destroys every running domain, stops the daemon and returns the pids of
  // processes that were still in its namespace afterwards, which it kills.
  std::vector<pid_t> Stop() {
    if (pid_ <= 0) return {};
    const ProcessResult running = Virsh({"list", "--uuid"});
    for (const std::string& uuid : Lines(running.out)) {
      if (!uuid.empty()) Virsh({"destroy", "--domain", uuid});
    }
    EndChild(pid_, SIGTERM, 30s);
    pid_ = -1;
    const std::vector<pid_t> left = Processes();
    for (const pid_t p : left) ::kill(p, SIGKILL);
    return left;
  }

  [[nodiscard]] const ScopedTempDir& Dir() const { return dir_; }

 private:
  const ScopedTempDir& dir_;
  pid_t pid_ = -1;
  std::string namespace_;
};

// The one daemon of this process: started by the first case that needs it and
// stopped after the last, when the environment checks that no QEMU is left.
class QemuHost : public ::testing::Environment {
 public:
  // The daemon, or null with `why` set when it cannot run here.
  static QemuDaemon* Get(std::string& why) {
    if (!tried_) {
      tried_ = true;
      if (::geteuid() != 0) {
        failure_ = "needs root for a private mount namespace";
      } else {
        for (const char* tool : {kLibvirtd, kUnshare, kNsenter, kQemu, kPython, kQemuDriver}) {
          if (::access(tool, F_OK) != 0) failure_ += std::string(tool) + " is missing (scripts/setup installs it)\n";
        }
      }
      if (failure_.empty()) {
        dir_ = std::make_unique<ScopedTempDir>();
        daemon_ = std::make_unique<QemuDaemon>(*dir_);
        failure_ = daemon_->Start();
      }
    }
    why = failure_;
    return failure_.empty() ? daemon_.get() : nullptr;
  }

  void TearDown() override {
    if (daemon_ == nullptr) return;
    for (const pid_t pid : daemon_->Stop()) ADD_FAILURE() << "process " << pid << " outlived libvirtd";
    daemon_.reset();
    dir_.reset();
  }

 private:
  static inline bool tried_ = false;
  static inline std::string failure_;
  static inline std::unique_ptr<ScopedTempDir> dir_;
  static inline std::unique_ptr<QemuDaemon> daemon_;
};

[[maybe_unused]] ::testing::Environment* const kQemuHost = ::testing::AddGlobalTestEnvironment(new QemuHost);

// A case on the shared daemon: skipped without root, failed when the daemon
// should run and does not.
class QemuCase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = QemuHost::Get(why);
    if (::geteuid() != 0) GTEST_SKIP() << why;
    ASSERT_NE(daemon_, nullptr) << why;
  }

  QemuDaemon* daemon_ = nullptr;
};

// The agent's files: a client certificate, the TLS configuration, and a
// directory to run in, where its log file lands (the namespace has no journal).
class AgentFiles {
 public:
  explicit AgentFiles(const std::string& dir)
      : dir_(dir), pki_(dir), server_(pki_.Server("server")), client_(pki_.Client("client")) {
    WriteFile(dir + "/client.json", ClientJson(client_.certPath, client_.keyPath, pki_.Root().certPath));
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/reports");
  }

  // Runs the agent in the daemon's namespace, with the default libvirt URI.
  [[nodiscard]] AgentRun Agent(const QemuDaemon& daemon, std::vector<std::string> args) const {
    args.insert(args.begin(), {QUORL_AGENT_BIN, "-n" + std::string(kHvName), "-c" + dir_ + "/client.json"});
    AgentRun run;
    run.result = daemon.Run(args, dir_ + "/run");
    if (std::filesystem::exists(dir_ + "/run/quorl_agent.log")) run.log = ReadFile(dir_ + "/run/quorl_agent.log");
    return run;
  }

  // The document python3-libvirt builds from the daemon, for this agent's version.
  [[nodiscard]] std::string Reference(const QemuDaemon& daemon) const {
    const std::string version = RunAgent({"-v"}, dir_).result.out;
    const ProcessResult r = daemon.Run({kPython, std::string(QUORL_SOURCE_DIR) + "/tests/e2e/libvirt_document.py",
                                        "qemu:///system", version.substr(0, version.find('\n')), kHvName});
    EXPECT_EQ(r.status, 0) << Show(r);
    return r.out;
  }

  // Starts the collector outside the namespace (they share the network) and
  // returns its URI.
  std::string StartCollector() {
    collector_ = std::make_unique<ReferenceCollector>(CollectorOptions{.cert = server_.chainPath,
                                                                       .key = server_.keyPath,
                                                                       .ca = pki_.Root().certPath,
                                                                       .reports = dir_ + "/reports",
                                                                       .extra = {"--timeout", "10"}},
                                                      dir_);
    return collector_->Uri();
  }

  [[nodiscard]] std::vector<std::string> StoredReports() const { return collector_->Reports(); }

 private:
  std::string dir_;
  Pki pki_;
  Identity server_;
  Identity client_;
  std::unique_ptr<ReferenceCollector> collector_;
};

// A domain that is defined and never started: the agent does not list it.
constexpr const char* kShutOff = "qemu-shut-off";

void DefineShutOff(const QemuDaemon& daemon) {
  if (daemon.Virsh({"domstate", "--domain", kShutOff}).status == 0) return;
  WriteFile(daemon.Dir().File("shut-off.xml"), DomainXml(kShutOff));
  const ProcessResult r = daemon.Virsh({"define", "--file", daemon.Dir().File("shut-off.xml")});
  ASSERT_EQ(r.status, 0) << Show(r);
}

using QemuEmptyHost = QemuCase;

TEST_F(QemuEmptyHost, DumpIsNull) {
  ASSERT_NO_FATAL_FAILURE(DefineShutOff(*daemon_));
  ASSERT_EQ(daemon_->Virsh({"list", "--uuid"}).out, "") << "a domain is running";
  ScopedTempDir dir;
  const AgentFiles files(dir.Path());
  const AgentRun dump = files.Agent(*daemon_, {"-D"});
  EXPECT_EQ(dump.result.status, 0) << Show(dump.result) << dump.log;
  EXPECT_EQ(dump.result.out, "null\n");
  EXPECT_EQ(files.Reference(*daemon_), "null");
}

// Names, titles and descriptions with everything that JSON or XML must escape.
// libvirt refuses a line feed in a name or a title, and other control
// characters and "/" in a name.
const std::string kHostileName = " Ünï ☃ 日本 <&>\"'\t\r\u2028\u2029\\ %v \x7f";
const std::string kHostileTitle = " Tïtle ☃ <&>\"'\t\r\u2028\u2029\\ ";
const std::string kHostileDesc = "Désc ☃\n<&>\"'\t\r\n\u2028\u2029\\\n\n";

// Five running domains (one paused, one transient) and a shut-off one, shared
// by the cases of this suite and destroyed after its last.
class QemuHostDomains : public QemuCase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QemuCase::SetUp());
    if (IsSkipped()) return;
    if (!started_) {
      started_ = true;
      ASSERT_NO_FATAL_FAILURE(StartDomains());
    }
  }

  static void TearDownTestSuite() {
    if (!started_) return;
    std::string why;
    if (QemuDaemon* daemon = QemuHost::Get(why)) {
      for (const std::string& uuid : Lines(daemon->Virsh({"list", "--uuid"}).out)) {
        if (uuid.empty()) continue;
        EXPECT_EQ(daemon->Virsh({"destroy", "--domain", uuid}).status, 0) << uuid;
      }
    }
  }

  void Virsh(const std::vector<std::string>& args) const {
    const ProcessResult r = daemon_->Virsh(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << Show(r);
  }

  void DefineAndStart(const std::string& name, const std::string& file) const {
    WriteFile(daemon_->Dir().File(file), DomainXml(name));
    ASSERT_NO_FATAL_FAILURE(Virsh({"define", "--file", daemon_->Dir().File(file)}));
    ASSERT_NO_FATAL_FAILURE(Virsh({"start", "--domain", name}));
  }

  void StartDomains() const {
    ASSERT_NO_FATAL_FAILURE(DefineShutOff(*daemon_));

    ASSERT_NO_FATAL_FAILURE(DefineAndStart("qemu-described", "described.xml"));
    ASSERT_NO_FATAL_FAILURE(
        Virsh({"desc", "--domain", "qemu-described", "--config", "--live", "--title", "Web front end"}));
    ASSERT_NO_FATAL_FAILURE(
        Virsh({"desc", "--domain", "qemu-described", "--config", "--live", "Serves the shop.\nTwo lines."}));

    ASSERT_NO_FATAL_FAILURE(DefineAndStart("qemu-plain", "plain.xml"));

    ASSERT_NO_FATAL_FAILURE(DefineAndStart(kHostileName, "hostile.xml"));
    ASSERT_NO_FATAL_FAILURE(Virsh({"desc", "--domain", kHostileName, "--config", "--live", "--title", kHostileTitle}));
    ASSERT_NO_FATAL_FAILURE(Virsh({"desc", "--domain", kHostileName, "--config", "--live", kHostileDesc}));

    // The persistent title is the one reported, not the one of the running domain.
    ASSERT_NO_FATAL_FAILURE(DefineAndStart("qemu-paused", "paused.xml"));
    ASSERT_NO_FATAL_FAILURE(Virsh({"desc", "--domain", "qemu-paused", "--config", "--title", "Title on disk"}));
    ASSERT_NO_FATAL_FAILURE(Virsh({"desc", "--domain", "qemu-paused", "--live", "--title", "Title in memory"}));
    ASSERT_NO_FATAL_FAILURE(Virsh({"suspend", "--domain", "qemu-paused"}));
    ASSERT_EQ(daemon_->Virsh({"domstate", "--domain", "qemu-paused"}).out.rfind("paused\n", 0), 0u);

    // A transient domain has no persistent definition: its title and
    // description are those of its live definition.
    WriteFile(daemon_->Dir().File("transient.xml"),
              DomainXml("qemu-transient", "<title>Title in memory</title><description>Only here</description>"));
    ASSERT_NO_FATAL_FAILURE(Virsh({"create", "--file", daemon_->Dir().File("transient.xml")}));

    // One QEMU per running domain, found where the check for survivors looks.
    std::size_t qemus = 0;
    for (const pid_t pid : daemon_->Processes()) qemus += Runs(pid, kQemu);
    ASSERT_EQ(qemus, 5u);
  }

  static inline bool started_ = false;
};

TEST_F(QemuHostDomains, DumpEqualsTheDocumentBuiltThroughPythonLibvirt) {
  ScopedTempDir dir;
  const AgentFiles files(dir.Path());
  const AgentRun dump = files.Agent(*daemon_, {"-D"});
  ASSERT_EQ(dump.result.status, 0) << Show(dump.result) << dump.log;
  const std::string reference = files.Reference(*daemon_);
  EXPECT_EQ(dump.result.out, reference + "\n");
  WriteFile(dir.Path() + "/dump.json", dump.result.out);
  const ProcessResult schema = RunProcess(
      {kPython, std::string(QUORL_SOURCE_DIR) + "/tests/e2e/report_schema_test.py", "--check", dir.Path() + "/dump.json"});
  EXPECT_EQ(schema.status, 0) << Show(schema);

  // The reference could share a fault with the agent; the points this host is
  // made for are checked on their own.
  const auto json = nlohmann::json::parse(reference);
  std::set<std::string> names;
  for (const auto& [name, vm] : json["vms"].items()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{kHostileName, "qemu-described", "qemu-paused", "qemu-plain", "qemu-transient"}));
  const auto& vms = json["vms"];
  EXPECT_EQ(vms["qemu-described"]["title"], "Web front end");
  EXPECT_EQ(vms["qemu-described"]["desc"], "Serves the shop.\nTwo lines.");
  EXPECT_TRUE(vms["qemu-plain"]["title"].is_null());
  EXPECT_TRUE(vms["qemu-plain"]["desc"].is_null());
  EXPECT_EQ(vms[kHostileName]["name"], kHostileName);
  EXPECT_EQ(vms[kHostileName]["title"], kHostileTitle);
  EXPECT_EQ(vms[kHostileName]["desc"], kHostileDesc);
  EXPECT_EQ(vms["qemu-paused"]["title"], "Title on disk");
  EXPECT_EQ(vms["qemu-transient"]["title"], "Title in memory");
  EXPECT_EQ(vms["qemu-transient"]["desc"], "Only here");
  for (const auto& [name, vm] : vms.items()) EXPECT_TRUE(vm["id"].is_number_unsigned()) << name;
  EXPECT_NE(reference.find(R"( \u003c\u0026\u003e\"'\t\r\u2028\u2029\\ %v )"), std::string::npos) << reference;
}

TEST_F(QemuHostDomains, DeliveryStoresTheSameBytes) {
  ScopedTempDir dir;
  AgentFiles files(dir.Path());
  const std::string uri = files.StartCollector();
  ASSERT_NE(uri, "");
  const AgentRun run = files.Agent(*daemon_, {"-d", "-u", uri});
  ASSERT_EQ(run.result.status, 0) << Show(run.result) << run.log;
  const auto reports = files.StoredReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], files.Reference(*daemon_));
  EXPECT_NE(run.log.find("[DEBUG] getVMs: Fetching VMs via Libvirt URI 'qemu:///system'."), std::string::npos)
      << run.log;
}

}  // namespace
}  // namespace quorl::test
