#!/usr/bin/env python3
"""The DIAGNOSTICS section of quorl_agent(8) against the built agent: each
common mistake below is made for real, and the error the agent logs for it must
be, word for word, one of the section's headings (where a heading writes
"...", any text may stand). Usage: diagnostics_test.py SOURCE_DIR AGENT COLLECTOR"""

import os
import re
import subprocess
import sys
import tempfile

src, agent, collector = (os.path.abspath(a) for a in sys.argv[1:4])


def headings():
    """The .B headings of DIAGNOSTICS, as the text a reader sees."""
    page = open(os.path.join(src, "packaging/man/quorl_agent.8"), encoding="utf-8").read()
    section = page.split("\n.SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
    out = []
    for line in section.splitlines():
        if not line.startswith(".B "):
            continue
        text = line[3:]
        for roff, plain in (("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\fR...\\fB", "\0")):
            text = text.replace(roff, plain)
        text = re.sub(r"\\f[BRI]", "", text)
        out.append(re.compile("^" + ".*".join(re.escape(p) for p in text.split("\0")) + "$"))
    return out


def run(dir, args, config):
    res = subprocess.run([agent, "-c" + config] + args, cwd=dir, capture_output=True, text=True, timeout=60,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"})
    log = open(os.path.join(dir, "quorl_agent.log"), encoding="utf-8").read()
    errors = [l.split("[ERROR] ", 1)[1] for l in log.splitlines() if "[ERROR] " in l]
    os.remove(os.path.join(dir, "quorl_agent.log"))
    return res.returncode, errors[0] if errors else "(nothing logged) " + res.stderr


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, executable="/bin/bash", check=True, capture_output=True)


with tempfile.TemporaryDirectory(prefix="quorl-diag-") as d:
    # A CA, a collector certificate naming only localhost in its
    # subjectAltName (and an address only in its CN), and a client certificate.
    sh("""openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=CA \
            -addext basicConstraints=critical,CA:TRUE -keyout ca-key.pem -out ca.pem
          for who in collector client; do
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
              -keyout $who-key.pem -out $who.csr
          done
          openssl x509 -req -in collector.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
            -out collector.pem -extfile <(printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n')
          openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
            -out client.pem -extfile <(printf 'extendedKeyUsage=clientAuth\\n')
          chmod 600 *-key.pem""".replace("\n          ", "\n"), d)
    pair = '"certs":[{"cert":"%s/client.pem","key":"%s/client-key.pem"}],"ca_certs":["%s/ca.pem"]' % (d, d, d)
    configs = {"plain": "{%s}" % pair, "named": '{"cn":"collector.example.org",%s}' % pair}
    for name, text in configs.items():
        with open(os.path.join(d, name + ".json"), "w") as f:
            f.write(text)
        os.chmod(os.path.join(d, name + ".json"), 0o600)
    with open(os.path.join(d, "broken.yaml"), "w") as f:
        f.write("tlscommon:\n  Certificates:\n    - Certificate: /x\n   - y\n")
    run_dir = os.path.join(d, "run")
    os.mkdir(run_dir)
    os.mkdir(os.path.join(d, "reports"))
    coll = subprocess.Popen([collector, "--listen", "127.0.0.1:0", "--cert", d + "/collector.pem", "--key",
                             d + "/collector-key.pem", "--ca", d + "/ca.pem", "--out", d + "/reports"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = coll.stdout.readline().strip().rsplit(":", 1)[1]
        plain, named = os.path.join(d, "plain.json"), os.path.join(d, "named.json")
        cases = [
            ("a collector URI without its scheme, with a port", ["-u", "127.0.0.1:44333", "-D"], plain),
            ("a collector URI without its scheme", ["-u", "127.0.0.1", "-D"], plain),
            ("a libvirt URI with a trailing blank", ["-D", "-lqemu:///system "], plain),
            ("a YAML file that does not parse", ["-D"], os.path.join(d, "broken.yaml")),
            ("an address that the certificate has only in its CN", ["-u", "tcp://127.0.0.1:" + port,
                                                                     "-ltest:///default"], plain),
            ("a name that the certificate does not carry", ["-u", "tcp://127.0.0.1:" + port,
                                                            "-ltest:///default"], named),
        ]
        known = headings()
        failed = False
        for what, args, config in cases:
            status, error = run(run_dir, args, config)
            if status != 2 or not any(h.match(error) for h in known):
                print("FAIL: %s: status %d, and DIAGNOSTICS has no heading for: %s" % (what, status, error))
                failed = True
    finally:
        coll.kill()
        coll.wait()
print("FAIL" if failed else "diagnostics: every mistake's message is in the man page")
sys.exit(1 if failed else 0)
