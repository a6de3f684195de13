#include "agent/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/args.hpp"
#include "agent/server_uri.hpp"
#include "common/fatal.hpp"
#include "common/io.hpp"
#include "delivery/deliver.hpp"
#include "inventory/collect.hpp"
#include "inventory/libvirt_api.hpp"
#include "inventory/json.hpp"
#include "log/held_logger.hpp"
#include "log/logger.hpp"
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

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Logs `message` with the error at error level, then makes the fatal stop.
template <class E>
[[noreturn]] void Fail(log::Logger& logger, std::string_view message, const E& error) {
  logger.Err(message, error);
  FatalStop(error);
}

}  // namespace

int Main(int argc, char** argv) {
  MarkMainThread();
  // A collector that goes away mid-write must give an error, not kill the agent.
  ::signal(SIGPIPE, SIG_IGN);
  if (const Status s = inventory::InitLibvirt(); !s.ok()) FatalStop(s.error());

  // Options and environment.
  Args args;
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto parseError = ParseArgs(args, arguments, LookupEnv, program, TerminalWidthOfStdin())) {
    if (parseError->kind == ParseErrorKind::Help) {
      (void)WriteAll(STDOUT_FILENO, parseError->message + "\n");
      ExitNow(kExitOk);
    }
    (void)WriteAll(STDERR_FILENO, parseError->message + "\n");
    FatalStop(parseError->message);
  }

  // Version record and logger.
  const version::VersionResult ver = version::Version();
  if (!ver.status.ok()) FatalStop(ver.status.error());
  auto made = log::getLogger(args.DoDebug ? log::DebugSwitch::On : log::DebugSwitch::Off);
  if (!made.ok()) FatalStop(made.error());
  std::unique_ptr<log::Logger> logger = std::move(made).value();
  if (const Status s = logger->Setup(); !s.ok()) FatalStop(s.error());
  log::Logger& lg = *logger;
  RegisterCleanup([&lg] { (void)lg.Shutdown(); });

  // What was built and asked for, and the version options.
  lg.Debug("Version:\n%v", ver.info.Detail());
  lg.Debug("Invoked with args:\n%v", DumpArgs(args));
  if (args.Version || args.DetailVersion) {
    const std::string text = (args.Version ? ver.info.Short() : ver.info.Detail()) + "\n";
    if (const Status s = WriteAll(STDOUT_FILENO, text); !s.ok()) FatalStop(s.error());
    ExitAfterCleanup(kExitOk);
  }

  // Server URI, defaults, validation.
  auto srvUri = NormaliseServerUri(args.SrvUri);
  if (!srvUri.ok()) {
    lg.Err("main: Received error parsing server URI '%v': %v", args.SrvUri, srvUri.error());
    FatalStop(srvUri.error());
  }
  if (const Status s = FillDefaults(args); !s.ok()) Fail(lg, "main: Received error setting defaults: %v", s.error());
  if (const Status s = ValidateArgs(args); !s.ok()) {
    Fail(lg, "main: Received error when validating args: %v", s.error());
  }

  // The TLS configuration and settings are built on a thread of their own while
  // this thread takes the inventory: on a host with few domains, building the
  // settings costs about as much as the inventory. The inventory's messages are
  // held until the TLS settings are done, so the log reads as if the two ran one
  // after the other. When the settings cannot be built, that thread ends the run
  // by the fatal stop at once, whatever the inventory is doing. A fatal stop off
  // the main thread skips the clean-up steps; the only one registered by then
  // shuts the logger down, whose records are all written through already.
  log::HeldLogger inventoryLog(lg);
  std::optional<tls::TlsSettings> tlsSettings;
  auto buildTlsSettings = [&args, &srvUri, &lg, &inventoryLog, &tlsSettings] {
    auto client = tls::NewClient(args.TlsConfig);
    if (!client.ok()) Fail(lg, "main: Received error creating TLS client: %v", client.error());
    tls::TlsConfigResult tlsConfig = tls::ToTlsConfig(*client, *srvUri);
    if (!tlsConfig.status.ok() || !tlsConfig.settings) {
      Fail(lg, "main: Received error creating TLS config: %v", tlsConfig.status.error());
    }
    tlsSettings = std::move(tlsConfig.settings);
    lg.Debug("main: Connecting to '%v' with %v client certificates.", tlsSettings->ServerName(),
             tlsSettings->ClientCertCount());
    inventoryLog.Release();
  };
  std::thread tlsThread;
  try {
    tlsThread = std::thread(buildTlsSettings);
  } catch (const std::system_error&) {
    // Out of threads: the stages run one after the other.
    buildTlsSettings();
  }

  // Inventory, encoding, dump mode.
  auto report = inventory::getVMs(args.LvUri, args.NbName, ver.info.Short(), inventoryLog);
  if (tlsThread.joinable()) tlsThread.join();
  const tls::TlsSettings& settings = *tlsSettings;
  if (!report.ok()) Fail(lg, "main: Received error when fetching VM list: %v", report.error());
  const std::string document = inventory::EncodeJson(*report);
  if (args.OnlyDump) {
    // A dump that did not reach standard output must not end with status 0. The
    // line feed goes out on its own: appending it would copy the whole document
    // and more than double the memory the run needs at its peak.
    Status s = WriteAll(STDOUT_FILENO, document);
    if (s.ok()) s = WriteAll(STDOUT_FILENO, "\n");
    if (!s.ok()) Fail(lg, "main: Received error writing VM list: %v", s.error());
    ExitNow(kExitOk);
  }

  // Delivery.
  const Status delivered = delivery::Deliver(document, *srvUri, args.SrvUri, settings, lg, delivery::kLimits);
  if (!delivered.ok()) FatalStop(delivered.error());
  ExitAfterCleanup(kExitOk);
}

}  // namespace quorl::agent
