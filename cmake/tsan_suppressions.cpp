// Compiled into every ThreadSanitizer build. libvirt and the libraries under it
// (libtirpc, GLib) are not instrumented, so their own locking is invisible to
// the sanitizer and their calls into intercepted functions give reports about
// their internals (libtirpc's shared padding buffer, GLib's type locks). Those
// calls are left out; the agent's own code stays checked. The list lives in the
// binaries so that it also holds for processes that tests start with a reduced
// environment.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libvirt.so.0\n"
         "called_from_lib:libtirpc.so.3\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n";
}
