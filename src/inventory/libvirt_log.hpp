#pragma once

// libvirt's own log, which it sets up from the environment when it initialises.

namespace quorl::inventory {

// Held around virInitialize. Unless the operator asked for libvirt's own log
// (LIBVIRT_DEBUG, LIBVIRT_LOG_FILTERS or LIBVIRT_LOG_OUTPUTS set to a text),
// it points libvirt's log at /dev/null for the initialisation to read, so that
// libvirt writes nothing on standard error: its warnings (such as a host name
// that does not resolve) and its copies of the errors that reach the agent as
// values would otherwise land there on every run. On destruction it takes the
// variable out of the environment again, leaving the environment as the
// process was given it. Must be used while the process has one thread.
class QuietLibvirtLog {
 public:
  QuietLibvirtLog();
  ~QuietLibvirtLog();
  QuietLibvirtLog(const QuietLibvirtLog&) = delete;
  QuietLibvirtLog& operator=(const QuietLibvirtLog&) = delete;

 private:
  bool set_ = false;
  bool wasEmpty_ = false;  // the process was given the variable empty
};

}  // namespace quorl::inventory
