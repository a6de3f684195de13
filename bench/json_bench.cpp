// Throughput of the inventory document encoder against plain Base64 of the same
// domain XML. The document is dominated by the Base64 of each domain's XML, so
// the ratio of the two shows what the rest of the encoding costs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inventory/json.hpp"
#include "inventory/types.hpp"

namespace {

using quorl::inventory::VM;
using quorl::inventory::VmList;

// A domain XML description of the size real hosts show (4 to 6 KB): the usual
// elements, then as many disk and interface devices as it takes.
std::string DomainXml(int i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%08x-1234-4abc-8def-%012x", i, i * 7919);
  std::string xml = "<domain type='kvm' id='" + std::to_string(i + 1) + "'>\n  <name>vm-" + std::to_string(i) +
                    "</name>\n  <uuid>" + uuid +
                    "</uuid>\n  <title>Web server &lt;prod&gt;</title>\n"
                    "  <description>Customer workload — Zürich</description>\n"
                    "  <memory unit='KiB'>4194304</memory>\n  <currentMemory unit='KiB'>4194304</currentMemory>\n"
                    "  <vcpu placement='static'>4</vcpu>\n  <os>\n    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n"
                    "    <boot dev='hd'/>\n  </os>\n  <features>\n    <acpi/>\n    <apic/>\n  </features>\n"
                    "  <cpu mode='host-passthrough' check='none' migratable='on'/>\n  <clock offset='utc'/>\n"
                    "  <devices>\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n";
  const std::size_t target = 4096 + static_cast<std::size_t>(i % 5) * 512;
  for (int d = 0; xml.size() < target; ++d) {
    xml += "    <disk type='file' device='disk'>\n      <driver name='qemu' type='qcow2' cache='none'/>\n"
           "      <source file='/var/lib/libvirt/images/vm-" + std::to_string(i) + "-disk" + std::to_string(d) +
           ".qcow2'/>\n      <target dev='vd" + static_cast<char>('a' + d % 26) +
           "' bus='virtio'/>\n    </disk>\n    <interface type='bridge'>\n      <mac address='52:54:00:12:34:" +
           std::to_string(10 + d % 90) + "'/>\n      <source bridge='br0'/>\n      <model type='virtio'/>\n"
           "    </interface>\n";
  }
  xml += "  </devices>\n</domain>\n";
  return xml;
}

VmList Report(int domains, std::size_t* xmlBytes) {
  VmList report;
  report.Version = "1.4.2";
  report.HV.Name = "hv-01.example.org";
  report.HV.FQDN = "hv-01";
  report.HV.Version = 7002000;
  report.VMs.emplace();
  *xmlBytes = 0;
  for (int i = 0; i < domains; ++i) {
    VM vm;
    vm.Name = "vm-" + std::to_string(i);
    vm.Title = "Web server <prod>";
    vm.Desc = "Customer workload — Zürich";
    vm.UUID[0] = static_cast<std::uint8_t>(i);
    vm.RuntimeId = static_cast<std::uint64_t>(i + 1);
    vm.DomSpec = DomainXml(i);
    *xmlBytes += vm.DomSpec->size();
    report.VMs->emplace(vm.Name, std::move(vm));
  }
  return report;
}

void BM_EncodeJson(benchmark::State& state) {
  std::size_t xmlBytes = 0;
  const std::optional<VmList> report = Report(static_cast<int>(state.range(0)), &xmlBytes);
  std::size_t docBytes = 0;
  for (auto _ : state) {
    const std::string doc = quorl::inventory::EncodeJson(report);
    docBytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  // Measured in XML bytes, the same input as the plain Base64 run below.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xmlBytes));
  state.counters["doc_bytes"] = static_cast<double>(docBytes);
}

void BM_PlainBase64(benchmark::State& state) {
  std::size_t xmlBytes = 0;
  const VmList report = Report(static_cast<int>(state.range(0)), &xmlBytes);
  // Each domain is padded on its own; one more byte for the NUL that EVP_EncodeBlock adds.
  std::size_t outBytes = 1;
  for (const auto& [name, vm] : *report.VMs) outBytes += quorl::inventory::Base64Length(vm.DomSpec->size());
  for (auto _ : state) {
    // A fresh output buffer per run, as the encoder allocates its document.
    std::string out(outBytes, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (const auto& [name, vm] : *report.VMs) {
      p += EVP_EncodeBlock(p, reinterpret_cast<const unsigned char*>(vm.DomSpec->data()),
                           static_cast<int>(vm.DomSpec->size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xmlBytes));
}

BENCHMARK(BM_EncodeJson)->Arg(100)->Arg(2000);
BENCHMARK(BM_PlainBase64)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
