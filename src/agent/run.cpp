#include "agent/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "agent/args.hpp"
#include "agent/server_uri.hpp"
#include "common/env.hpp"
#include "common/fatal.hpp"
#include "common/io.hpp"
#include "delivery/deliver.hpp"
#include "inventory/collect.hpp"
#include "inventory/json.hpp"
#include "inventory/libvirt_api.hpp"
#include "log/logger.hpp"
#include "log/warning_echo.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"
#include "version/version.hpp"

namespace quorl::agent {
namespace {

std::string ProgramName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "quorl_agent";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Gives each of descriptors 0, 1 and 2 that is closed /dev/null. A wrapper or
// a cron set-up can start the agent with them closed; the files it opens next
// (the log file, libvirt's descriptors) would then take those numbers, and the
// dump or the fatal stop's text would be written into them. open() takes the
// lowest free number, which is `fd` itself, since every lower one is open by
// the time `fd` is reached. Returns the errno of a failed open, or 0.
int OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) return errno;
  }
  return 0;
}

// Logs `message` with the error at error level, then makes the fatal stop.
template <class E>
[[noreturn]] void Fail(log::Logger& logger, std::string_view message, const E& error) {
  logger.Err(message, error);
  FatalStop(error);
}

// The fatal stop's clean-up step: the logger's shutdown, whose result is
// ignored, as on every way out.
void ShutDownLogger(void* logger) { (void)static_cast<log::Logger*>(logger)->Shutdown(); }

// Ends a run that did not fail: the logger is shut down, and the fatal stop
// forgets it, since the logger goes when Main returns.
int Finish(log::Logger& logger) {
  SetFatalCleanup(nullptr, nullptr);
  (void)logger.Shutdown();
  return kExitOk;
}

// What comes before anything is read: standard descriptors that are open,
// SIGPIPE ignored, a process that cannot be dumped, and libvirt set up.
void PrepareProcess() {
  // Before anything opens a file. When /dev/null cannot be had the run ends
  // with status 2, and says why only on a standard error the caller gave, as a
  // descriptor 2 left closed has no reader.
  if (const int err = OpenStandardDescriptors(); err != 0) {
    if (::fcntl(STDERR_FILENO, F_GETFD) == -1) ExitNow(kExitFatal);
    FatalStop(PathError("open", "/dev/null", err));
  }
  // A collector that goes away mid-write must give an error, not kill the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // The private key is read into this process's memory. A process that cannot
  // be dumped leaves no core for anyone to read it from, and no other process
  // of its user without CAP_SYS_PTRACE may read its memory. This comes before
  // anything else is read, so no way through the run can miss it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) FatalStop(Error("prctl: " + ErrnoText(errno), errno));
  if (const Status s = inventory::InitLibvirt(); !s.ok()) FatalStop(s.error());
}

// The options and environment; the help listing and a parse error end the run
// here.
Args ParseOptions(int argc, char** argv, const std::string& program, std::vector<IgnoredArgument>& ignored) {
  Args args;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto parseError = ParseArgs(args, arguments, ProcessEnv, program, TerminalWidthOfStdin(), &ignored)) {
    if (parseError->kind == ParseErrorKind::Help) {
      (void)WriteAll(STDOUT_FILENO, parseError->message + "\n");
      ExitNow(kExitOk);
    }
    (void)WriteAll(STDERR_FILENO, parseError->message + "\n");
    FatalStop(parseError->message);
  }
  return args;
}

// The logger, set up, registered with the fatal stop and echoing warnings to a
// terminal.
std::unique_ptr<log::Logger> MakeLogger(const Args& args, const std::string& program) {
  auto made = log::getLogger(args.DoDebug ? log::DebugSwitch::On : log::DebugSwitch::Off);
  if (!made.ok()) FatalStop(made.error());
  std::unique_ptr<log::Logger> logger = std::move(made).value();
  if (const Status s = logger->Setup(); !s.ok()) FatalStop(s.error());
  SetFatalCleanup(ShutDownLogger, logger.get());
  logger->SetWarningEcho(log::TerminalWarningEcho(*logger, program));
  return logger;
}

// The TLS configuration and settings, complete before libvirt is contacted: a
// run with a broken configuration never opens a (possibly remote) libvirt
// session.
tls::TlsSettings LoadTls(const Args& args, const Uri& srvUri, log::Logger& lg) {
  std::vector<std::string> unknownKeys;
  auto client = tls::NewClient(args.TlsConfig, &unknownKeys);
  // Before a failure, which a misspelt key may well explain.
  for (const std::string& warning : unknownKeys) lg.Warning("main: %v", warning);
  if (!client.ok()) Fail(lg, "main: Received error creating TLS client: %v", client.error());
  tls::TlsConfigResult tlsConfig = tls::ToTlsConfig(*client, srvUri);
  if (!tlsConfig.status.ok() || !tlsConfig.settings) {
    Fail(lg, "main: Received error creating TLS config: %v", tlsConfig.status.error());
  }
  return std::move(*tlsConfig.settings);
}

// What the settings say that the operator should know of on every run.
void WarnAboutSettings(const tls::TlsSettings& settings, log::Logger& lg) {
  // Said before the collector refuses the certificate with an alert that names
  // neither the file nor the dates, and in dump mode, where nothing checks it.
  for (const std::string& warning : settings.CertificateWarnings()) lg.Warning("main: %v", warning);
  // Choices that widen whom the agent trusts, or that write its secrets out,
  // are said on every run, so that they are not left on by oversight.
  if (settings.SkipVerify()) {
    lg.Warning("main: AllowInvalid is set: the collector's certificate and name are not verified.");
  } else if (settings.RootCount() == 0) {
    lg.Warning("main: The TLS configuration's files hold no root CA certificate: the collector's certificate is "
               "verified against the system trust store.");
  }
  if (settings.KeyLogActive()) {
    lg.Warning("main: SSLKEYLOGFILE is set: this run's TLS session secrets are written to '%v'.",
               settings.KeyLogPath());
  }
}

// Dump mode: the document on standard output, and the process ends at once,
// without shutting the logger down.
[[noreturn]] void Dump(const std::string& document, log::Logger& lg) {
  // A dump that did not reach standard output must not end with status 0. The
  // line feed goes out on its own: appending it would copy the whole document
  // and more than double the memory the run needs at its peak.
  Status s = WriteAll(STDOUT_FILENO, document);
  if (s.ok()) s = WriteAll(STDOUT_FILENO, "\n");
  if (!s.ok()) Fail(lg, "main: Received error writing VM list: %v", s.error());
  ExitNow(kExitOk);
}

}  // namespace

int Main(int argc, char** argv) {
  PrepareProcess();
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  std::vector<IgnoredArgument> ignored;
  Args args = ParseOptions(argc, argv, program, ignored);

  // Version record and logger.
  const version::VersionResult ver = version::Version();
  if (!ver.status.ok()) FatalStop(ver.status.error());
  const std::unique_ptr<log::Logger> logger = MakeLogger(args, program);
  log::Logger& lg = *logger;

  // What was built and asked for, and the version options.
  lg.Debug("Version:\n%v", ver.info.Detail());
  lg.Debug("Invoked with args:\n%v", DumpArgs(args));
  // An argument that is no option changes nothing, which an operator who typed
  // "-n hv01" would not guess.
  for (const IgnoredArgument& argument : ignored) lg.Warning("%v", IgnoredArgumentWarning(argument));
  if (args.Version || args.DetailVersion) {
    const std::string text = (args.Version ? ver.info.Short() : ver.info.Detail()) + "\n";
    if (const Status s = WriteAll(STDOUT_FILENO, text); !s.ok()) FatalStop(s.error());
    return Finish(lg);
  }

  // Server URI, defaults, validation.
  auto srvUri = NormaliseServerUri(args.SrvUri);
  if (!srvUri.ok()) {
    lg.Err("main: Received error parsing server URI '%v': %v", args.SrvUri, srvUri.error());
    FatalStop(srvUri.error());
  }
  FillDefaults(args);
  if (const Status s = ValidateArgs(args); !s.ok()) {
    Fail(lg, "main: Received error when validating args: %v", s.error());
  }

  const tls::TlsSettings settings = LoadTls(args, *srvUri, lg);
  WarnAboutSettings(settings, lg);
  lg.Debug("main: Connecting to '%v' with %v client certificates.", settings.ServerName(), settings.ClientCertCount());

  // Inventory, encoding, dump mode, delivery.
  auto inventory = inventory::getVMs(args.LvUri, args.NbName, ver.info.Short(), lg);
  if (!inventory.ok()) Fail(lg, "main: Received error when fetching VM list: %v", inventory.error());
  const std::string document = inventory::EncodeJson(*inventory);
  if (args.OnlyDump) Dump(document, lg);
  const Status delivered = delivery::Deliver(document, *srvUri, args.SrvUri, settings, lg, delivery::kLimits);
  if (!delivered.ok()) FatalStop(delivered.error());
  return Finish(lg);
}

}  // namespace quorl::agent
