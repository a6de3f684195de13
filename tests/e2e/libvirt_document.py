#!/usr/bin/python3
"""Prints the inventory document of a libvirt daemon, built through python3-libvirt.

The end-to-end tests compare the agent's output with this one, so it shares no code
with the agent: it asks libvirt on its own and writes the JSON with Python's encoder,
then applies the agent's few escapes that Python's encoder does not make.

Usage: libvirt_document.py URI AGENT_VERSION HYPERVISOR_NAME
The document goes to standard output as it is, without a line feed.
"""

import base64
import json
import os
import sys

import libvirt


def metadata(dom, kind):
    """The title or description; None when there is none or it is empty.

    A persistent domain's is that of its persistent definition; a transient
    domain has none, and its own is that of its live definition.
    """
    definition = libvirt.VIR_DOMAIN_AFFECT_CONFIG if dom.isPersistent() else libvirt.VIR_DOMAIN_AFFECT_LIVE
    try:
        text = dom.metadata(kind, None, definition)
    except libvirt.libvirtError as e:
        if e.get_error_code() == libvirt.VIR_ERR_NO_DOMAIN_METADATA:
            return None
        raise
    return text or None


def vm(dom):
    runtime_id = dom.ID()
    return {
        "name": dom.name(),
        "title": metadata(dom, libvirt.VIR_DOMAIN_METADATA_TITLE),
        "uuid": dom.UUIDString().lower(),
        "id": runtime_id if runtime_id >= 0 else None,
        "desc": metadata(dom, libvirt.VIR_DOMAIN_METADATA_DESCRIPTION),
        "dom_spec": base64.b64encode(dom.XMLDesc(0).encode("utf-8")).decode("ascii") or None,
    }


def document(uri, version, hv_name):
    # No handler: failures come back as exceptions instead of lines on stderr.
    libvirt.registerErrorHandler(lambda ctx, err: None, None)
    conn = libvirt.open(uri)
    try:
        doms = conn.listAllDomains(libvirt.VIR_CONNECT_LIST_DOMAINS_ACTIVE)
        if not doms:
            return "null"
        vms = {}
        for dom in sorted(doms, key=lambda d: d.name().encode("utf-8")):
            vms[dom.name()] = vm(dom)
        report = {
            "version": version,
            "hv": {
                "name": hv_name,
                "fqdn": os.uname().nodename.lower(),
                "version": conn.getVersion() & 0xFFFFFFFF,
                "type": "libvirt",
            },
            "vms": vms,
        }
    finally:
        conn.close()
    text = json.dumps(report, ensure_ascii=False, separators=(",", ":"))
    # These characters can only stand inside strings, where the agent escapes them.
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                         ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.stdout.buffer.write(document(*sys.argv[1:]).encode("utf-8"))


if __name__ == "__main__":
    main()
