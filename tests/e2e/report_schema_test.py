#!/usr/bin/python3
"""The shipped JSON Schema of the report against the documents the built agent prints.

Usage: report_schema_test.py AGENT
         dumps the test driver's hosts with the built agent: every document must
         follow docs/report.schema.json and the member order that docs/PROTOCOL.md
         promises, and a table of documents that break one promise each must fail
         the schema.
       report_schema_test.py --check FILE...
         validates documents that another test saved (one per file, as the agent
         printed them); exits 1 naming each one that breaks the schema.

Uses Debian's python3-jsonschema, as a collector's author would use a validator
of their platform.
"""

import base64
import copy
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCHEMA_PATH = os.path.join(SOURCE, "docs", "report.schema.json")
FIXTURES = os.path.join(SOURCE, "tests", "data", "inventory")

# The member order of each object, as the agent writes it.
REPORT_KEYS = ["version", "hv", "vms"]
HV_KEYS = ["name", "fqdn", "version", "type"]
VM_KEYS = ["name", "title", "uuid", "id", "desc", "dom_spec"]


def validator():
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def schema_errors(v, document):
    """The schema's complaints about `document`, one line each; empty when it is valid.

    A value that may be null fails as "not valid under any of the given schemas";
    the complaint that reaches deepest into the document, other than a wrong
    type, names the real fault.
    """
    lines = []
    for e in v.iter_errors(document):
        while e.context:
            e = max(e.context, key=lambda c: (len(c.absolute_path), c.validator != "type"))
        lines.append(f"{'/'.join(map(str, e.absolute_path)) or '(document)'}: {e.message[:200]}")
    return lines


def order_errors(text):
    """What in the printed `text` breaks the promised member order."""
    found = []

    def keys_in_order(pairs):
        return pairs  # keep the members as a list of pairs, in the order printed

    doc = json.loads(text, object_pairs_hook=keys_in_order)
    if doc is None:
        return found
    if [k for k, _ in doc] != REPORT_KEYS:
        found.append(f"report members {[k for k, _ in doc]}")
    members = dict(doc)
    if [k for k, _ in members["hv"]] != HV_KEYS:
        found.append(f"hv members {[k for k, _ in members['hv']]}")
    names = [k for k, _ in members["vms"] or []]
    if names != sorted(names, key=lambda n: n.encode("utf-8")):
        found.append(f"vms not in byte order: {names}")
    for name, vm in members["vms"] or []:
        if [k for k, _ in vm] != VM_KEYS:
            found.append(f"members of {name!r}: {[k for k, _ in vm]}")
        if dict(vm)["name"] != name:
            found.append(f"{name!r} holds the domain {dict(vm)['name']!r}")
    return found


def make_identity(work):
    """A CA and a client certificate with its key, which a dump still loads."""

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=schema test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-keyout", "ca-key.pem", "-out", "ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=agent",
            "-keyout", "client-key.pem", "-out", "client.csr")
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
            "-days", "2", "-out", "client.pem")
    config = os.path.join(work, "client.json")
    with open(config, "w", encoding="utf-8") as f:
        json.dump({"certs": [{"cert": os.path.join(work, "client.pem"),
                              "key": os.path.join(work, "client-key.pem")}],
                   "ca_certs": [os.path.join(work, "ca.pem")]}, f)
    return config


def dump(agent, config, work, libvirt_uri):
    """The document the agent prints for `libvirt_uri`, without dump mode's line feed."""
    run = subprocess.run([os.path.abspath(agent), "-D", "-c", config, "-l" + libvirt_uri], cwd=work, capture_output=True,
                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work}, timeout=120)
    if run.returncode != 0 or not run.stdout.endswith(b"\n"):
        raise SystemExit(f"FAIL: quorl_agent -D -l{libvirt_uri}: status {run.returncode}\n"
                         f"{run.stderr.decode(errors='replace')}")
    return run.stdout[:-1].decode("utf-8")


def broken_variants(report):
    """Documents that each break one promise of the schema, made from a real report."""
    first = next(iter(report["vms"]))

    def changed(edit):
        doc = copy.deepcopy(report)
        edit(doc)
        return doc

    def vm(field, value):
        return lambda d: d["vms"][first].__setitem__(field, value)

    dom_spec = report["vms"][first]["dom_spec"]
    return [
        ("no hv member", changed(lambda d: d.pop("hv"))),
        ("an unknown member", changed(lambda d: d.__setitem__("host", "x"))),
        ("hv with its address", changed(lambda d: d["hv"].__setitem__("ip", "192.0.2.1"))),
        ("hv type other than libvirt", changed(lambda d: d["hv"].__setitem__("type", "qemu"))),
        ("hv version as text", changed(lambda d: d["hv"].__setitem__("version", "9000000"))),
        ("hv version beyond 32 bits", changed(lambda d: d["hv"].__setitem__("version", 2**32))),
        ("version as a number", changed(lambda d: d.__setitem__("version", 1))),
        ("vms empty", changed(lambda d: d.__setitem__("vms", {}))),
        ("vms as a list", changed(lambda d: d.__setitem__("vms", list(d["vms"].values())))),
        ("a domain without dom_spec", changed(lambda d: d["vms"][first].pop("dom_spec"))),
        ("an empty title", changed(vm("title", ""))),
        ("an empty description", changed(vm("desc", ""))),
        ("a title as a number", changed(vm("title", 7))),
        ("an upper-case UUID", changed(vm("uuid", report["vms"][first]["uuid"].upper()))),
        ("a UUID without hyphens", changed(vm("uuid", report["vms"][first]["uuid"].replace("-", "")))),
        ("a negative runtime ID", changed(vm("id", -1))),
        ("a runtime ID as text", changed(vm("id", "1"))),
        ("a fractional runtime ID", changed(vm("id", 1.5))),
        ("dom_spec empty", changed(vm("dom_spec", ""))),
        ("dom_spec of a length that is no multiple of four", changed(vm("dom_spec", dom_spec + "A"))),
        ("dom_spec wrapped in lines", changed(vm("dom_spec", dom_spec[:76] + "\n" + dom_spec[76:]))),
        ("dom_spec in URL-safe Base64", changed(vm("dom_spec", dom_spec[:-4] + "-_-_"))),
        ("dom_spec as plain XML", changed(vm("dom_spec", "<domain/>"))),
        ("an empty object", {}),
        ("a list", []),
        ("false", False),
    ]


def check_files(paths):
    v = validator()
    failed = False
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        problems = schema_errors(v, json.loads(text)) + order_errors(text)
        for p in problems:
            print(f"FAIL: {path}: {p}")
        failed = failed or bool(problems)
    return 1 if failed else 0


def main(agent):
    v = validator()
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorl-schema-") as work:
        config = make_identity(work)
        documents = {
            "the odd names and texts": dump(agent, config, work, "test://" + os.path.join(FIXTURES, "node.xml")),
            "test:///default": dump(agent, config, work, "test:///default"),
            "a host without running domains": dump(agent, config, work,
                                                   "test://" + os.path.join(FIXTURES, "empty_node.xml")),
        }
    for what, text in documents.items():
        for p in schema_errors(v, json.loads(text)) + order_errors(text):
            failures.append(f"{what}: {p}")
    if documents["a host without running domains"] != "null":
        failures.append(f"a host without running domains: {documents['a host without running domains']!r}")

    report = json.loads(documents["the odd names and texts"])
    # The fixture's domain XML goes through Base64 unchanged.
    for name, vm in report["vms"].items():
        if b"<domain" not in base64.b64decode(vm["dom_spec"], validate=True):
            failures.append(f"{name!r}: dom_spec does not decode to the domain XML")
    for what, doc in broken_variants(report):
        if v.is_valid(doc):
            failures.append(f"the schema accepts {what}")

    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"report schema: {len(documents)} dumps valid, {len(broken_variants(report))} broken variants refused")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--check":
        sys.exit(check_files(sys.argv[2:]))
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
