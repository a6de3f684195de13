#!/usr/bin/env python3
"""Writes a libvirt test-driver node file with N running domains.

Each domain looks like one on a production KVM host: two disks, two bridged
interfaces with their own MAC addresses, a serial console, VNC graphics, and on
most domains a title and a description (some with characters that JSON escapes).
Dumped by libvirt, a domain takes about 4 to 6 KB. The output is the same for
the same N, so that runs can be compared.

usage: gen_nodes.py N OUTPUT.xml
"""

import random
import sys
import uuid
from xml.sax.saxutils import escape

OSES = ["debian12", "rhel9.2", "ubuntu22.04", "win2k22", "alma9", "sles15sp5"]
ROLES = ["web", "db", "cache", "build", "mail", "proxy", "batch", "ci-runner"]


def domain(i, rng):
    role = rng.choice(ROLES)
    name = f"{role}-{i:05d}.prod.example.net"
    vcpus = rng.choice([1, 2, 4, 8, 16])
    mem = rng.choice([1, 2, 4, 8, 16, 32]) * 1048576
    os_id = rng.choice(OSES)
    dom_uuid = uuid.UUID(int=rng.getrandbits(128), version=4)
    lines = [f"<domain type='test'>", f"  <name>{name}</name>", f"  <uuid>{dom_uuid}</uuid>"]
    # About four domains in five carry a title, and most of those a description.
    if i % 5 != 4:
        lines.append(f"  <title>{escape(role.capitalize())} node {i} &lt;{os_id}&gt; &amp; friends</title>")
        if i % 7 != 3:
            desc = (f"Customer workload #{i} for team {rng.choice(['Zürich', 'Genève', 'Oslo', 'Kraków'])}.\n"
                    f"Owner: ops-{rng.randrange(100):02d}@example.net; ticket \"CHG-{rng.randrange(10**6):06d}\".\n"
                    "Maintenance window: Sun 02:00-04:00 UTC.")
            lines.append(f"  <description>{escape(desc)}</description>")
    lines += [
        "  <metadata>",
        "    <app:instance xmlns:app='http://example.net/xmlns/app/1.0'>",
        f"      <app:owner>team-{rng.randrange(40)}</app:owner>",
        f"      <app:os id='http://example.net/os/{os_id}'/>",
        f"      <app:created>2023-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}T10:{rng.randrange(60):02d}:00Z</app:created>",
        "    </app:instance>",
        "  </metadata>",
        f"  <memory unit='KiB'>{mem}</memory>",
        f"  <currentMemory unit='KiB'>{mem}</currentMemory>",
        f"  <vcpu placement='static'>{vcpus}</vcpu>",
        "  <os>",
        "    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>",
        "    <boot dev='hd'/>",
        "  </os>",
        "  <features>",
        "    <acpi/>",
        "    <apic/>",
        "    <vmport state='off'/>",
        "  </features>",
        "  <cpu mode='host-passthrough' check='none' migratable='on'>",
        f"    <topology sockets='1' dies='1' cores='{vcpus}' threads='1'/>",
        "  </cpu>",
        "  <clock offset='utc'>",
        "    <timer name='rtc' tickpolicy='catchup'/>",
        "    <timer name='pit' tickpolicy='delay'/>",
        "    <timer name='hpet' present='no'/>",
        "  </clock>",
        "  <on_poweroff>destroy</on_poweroff>",
        "  <on_reboot>restart</on_reboot>",
        "  <on_crash>destroy</on_crash>",
        "  <pm>",
        "    <suspend-to-mem enabled='no'/>",
        "    <suspend-to-disk enabled='no'/>",
        "  </pm>",
        "  <devices>",
        "    <emulator>/usr/bin/qemu-system-x86_64</emulator>",
    ]
    for d, (dev, size) in enumerate([("vda", "root"), ("vdb", "data")]):
        lines += [
            "    <disk type='file' device='disk'>",
            "      <driver name='qemu' type='qcow2' cache='none' io='native' discard='unmap'/>",
            f"      <source file='/var/lib/libvirt/images/{name}-{size}.qcow2'/>",
            f"      <target dev='{dev}' bus='virtio'/>",
            f"      <serial>{role}{i:05d}{d}</serial>",
            f"      <address type='pci' domain='0x0000' bus='0x0{4 + d}' slot='0x00' function='0x0'/>",
            "    </disk>",
        ]
    for n, bridge in enumerate(["br-prod", "br-mgmt"]):
        mac = f"52:54:00:{(i >> 8) & 0xff:02x}:{i & 0xff:02x}:{n + 1:02x}"
        lines += [
            "    <interface type='bridge'>",
            f"      <mac address='{mac}'/>",
            f"      <source bridge='{bridge}'/>",
            f"      <target dev='vnet{2 * i + n}'/>",
            "      <model type='virtio'/>",
            f"      <address type='pci' domain='0x0000' bus='0x0{1 + n}' slot='0x00' function='0x0'/>",
            "    </interface>",
        ]
    lines += [
        "    <controller type='usb' index='0' model='qemu-xhci' ports='15'>",
        "      <address type='pci' domain='0x0000' bus='0x03' slot='0x00' function='0x0'/>",
        "    </controller>",
        "    <controller type='pci' index='0' model='pcie-root'/>",
    ]
    for port in range(1, 8):
        lines += [
            f"    <controller type='pci' index='{port}' model='pcie-root-port'>",
            f"      <model name='pcie-root-port'/>",
            f"      <target chassis='{port}' port='0x{0x0f + port:x}'/>",
            f"      <address type='pci' domain='0x0000' bus='0x00' slot='0x02' function='0x{port - 1:x}'/>",
            "    </controller>",
        ]
    lines += [
        "    <controller type='sata' index='0'>",
        "      <address type='pci' domain='0x0000' bus='0x00' slot='0x1f' function='0x2'/>",
        "    </controller>",
        "    <controller type='virtio-serial' index='0'>",
        "      <address type='pci' domain='0x0000' bus='0x06' slot='0x00' function='0x0'/>",
        "    </controller>",
        "    <serial type='pty'>",
        "      <target type='isa-serial' port='0'>",
        "        <model name='isa-serial'/>",
        "      </target>",
        "    </serial>",
        "    <console type='pty'>",
        "      <target type='serial' port='0'/>",
        "    </console>",
        "    <channel type='unix'>",
        "      <target type='virtio' name='org.qemu.guest_agent.0'/>",
        "      <address type='virtio-serial' controller='0' bus='0' port='1'/>",
        "    </channel>",
        "    <input type='tablet' bus='usb'>",
        "      <address type='usb' bus='0' port='1'/>",
        "    </input>",
        "    <input type='mouse' bus='ps2'/>",
        "    <input type='keyboard' bus='ps2'/>",
        f"    <graphics type='vnc' port='{5900 + i % 1000}' autoport='no' listen='127.0.0.1'>",
        "      <listen type='address' address='127.0.0.1'/>",
        "    </graphics>",
        "    <video>",
        "      <model type='virtio' heads='1' primary='yes'/>",
        "    </video>",
        "    <memballoon model='virtio'/>",
        "    <rng model='virtio'>",
        "      <backend model='random'>/dev/urandom</backend>",
        "    </rng>",
        "  </devices>",
        "</domain>",
    ]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    count = int(sys.argv[1])
    rng = random.Random(count)
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("<node>\n")
        for i in range(count):
            out.write(domain(i, rng))
            out.write("\n")
        out.write("</node>\n")


if __name__ == "__main__":
    main()
