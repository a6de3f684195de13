#!/usr/bin/env python3
"""Drives the bash completion of quorl_agent in an interactive bash on a pty.

Each case types a command line, presses TAB, and reads back the line as
readline holds it afterwards, so that the shell's own word splitting and its
"no space after" handling are what is checked.
Usage: completion_test.py COMPLETION_FILE
"""
import os
import pty
import select
import sys
import tempfile

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class Shell:
    def __init__(self, cwd):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd, "TERM": "dumb",
               "INPUTRC": "/dev/null", "PS1": "$ ", "HOSTNAME": "hv01.example.net", "LC_ALL": "C"}
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.out = b""

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, marker, timeout=20):
        while marker not in self.out:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                raise TimeoutError(f"no {marker!r} from bash; it wrote: {self.out[-400:]!r}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError(f"bash ended; it wrote: {self.out[-400:]!r}")
            self.out += chunk
        head, _, self.out = self.out.partition(marker)
        return head

    def close(self):
        os.close(self.fd)
        os.waitpid(self.pid, 0)


def main():
    completion = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as cwd:
        for name in ("client.yaml", "other.JSON", "notes.txt"):
            open(os.path.join(cwd, name), "w").close()
        os.mkdir(os.path.join(cwd, "certs"))
        shell = Shell(cwd)
        # Ctrl-T prints the line that readline holds, between markers that the
        # echo of this command does not contain.
        shell.send(f"source {BASH_COMPLETION}; source {completion}; quorl_agent() {{ :; }}\n"
                   "bind -x '\"\\C-t\": printf \"\\074\\074%s\\076\\076\\n\" \"$READLINE_LINE\"'; echo READ\"\"Y\n")
        shell.read_until(b"READY\r\n")
        # Case: what is typed, then what the line must read after TAB (a second
        # TAB where the first only lists or completes a common part).
        cases = [
            ("quorl_agent --tlscfg=cl\t", "quorl_agent --tlscfg=client.yaml "),
            ("quorl_agent --tlscfg=ot\t", "quorl_agent --tlscfg=other.JSON "),
            ("quorl_agent --tlscfg=no\t", "quorl_agent --tlscfg=no"),
            ("quorl_agent --tlscfg=ce\t", "quorl_agent --tlscfg=certs/"),
            ("quorl_agent -c cl\t", "quorl_agent -c client.yaml "),
            ("quorl_agent --uri=tcp4\t", "quorl_agent --uri=tcp4://"),
            ("quorl_agent -u tcp6\t", "quorl_agent -u tcp6://"),
            ("quorl_agent --libvirt-uri=qemu:///sy\t", "quorl_agent --libvirt-uri=qemu:///system "),
            ("quorl_agent --libvirt-uri=te\t", "quorl_agent --libvirt-uri=test:///default "),
            ("quorl_agent -ltest\t", "quorl_agent -ltest:///default "),
            ("quorl_agent --netbox-name=hv\t", "quorl_agent --netbox-name=hv01.example.net "),
            ("quorl_agent --netb\t", "quorl_agent --netbox-name="),
            ("quorl_agent --libv\t", "quorl_agent --libvirt-uri="),
            ("quorl_agent --tls\t", "quorl_agent --tlscfg="),
            ("quorl_agent --du\t", "quorl_agent --dump "),
            ("quorl_agent -n\t", "quorl_agent -n"),
        ]
        failed = 0
        for typed, want in cases:
            # The TAB follows once the shell has echoed the line it completes.
            line, tab = typed.split("\t", 1)
            shell.send(line)
            shell.read_until(line.encode())
            shell.send("\t" + tab + "\x14")
            shell.read_until(b"<<")
            got = shell.read_until(b">>").decode(errors="replace")
            shell.send("\x15")  # Ctrl-U: an empty line for the next case
            if got != want:
                print(f"FAIL: {typed!r}: line reads {got!r}, want {want!r}")
                failed = 1
        shell.send("exit\n")
        shell.close()
    return failed


if __name__ == "__main__":
    sys.exit(main())
