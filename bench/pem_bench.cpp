// Time of the PEM decoder on hostile and on ordinary text. Certificate, key and
// CA files are read whole and decoded before anything is parsed, so a file of up
// to the read cap must decode in time linear in its size whatever its shape: a
// decoder that searched the rest of the text again for every BEGIN line would
// take hours on 16 MiB of BEGIN lines.
//
//   ninja -C BUILD pem_bench && BUILD/bench/pem_bench

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "tls/pem.hpp"

namespace {

using quorl::tls::ForEachPemBlock;
using quorl::tls::PemBlock;

// `unit` repeated until the text holds `size` bytes, then `tail`.
std::string Repeat(const std::string& unit, std::size_t size, const std::string& tail = {}) {
  std::string text;
  text.reserve(size + unit.size() + tail.size());
  while (text.size() < size) text += unit;
  return text + tail;
}

const std::string kBase64Line = std::string(64, 'A') + "\n";

std::string BeginLines(std::size_t size) { return Repeat("-----BEGIN X-----\n", size); }

// Every BEGIN line finds the one END line at the very end, of a matching type.
std::string BeginsThenOneEnd(std::size_t size) { return Repeat("-----BEGIN X-----\n", size, "-----END X-----\n"); }

// BEGIN lines holding a colon read as header lines of every earlier BEGIN line.
std::string ColonBegins(std::size_t size) { return Repeat("-----BEGIN X:-----\n", size, "-----END X:-----\n"); }

// Blocks with a body and no END line at all.
std::string Unterminated(std::size_t size) { return Repeat("-----BEGIN X-----\n" + kBase64Line + kBase64Line, size); }

// Header-looking BEGIN lines, then one long valid body and its END line: every
// BEGIN line shares that body.
std::string ColonBeginsLongBody(std::size_t size) {
  return Repeat("-----BEGIN X:-----\n", size / 2) + Repeat(kBase64Line, size / 2) + "-----END X:-----\n";
}

// One END line, shared by every BEGIN line, that goes on in blanks to the end.
std::string SharedLongEndLine(std::size_t size) {
  return Repeat("-----BEGIN X-----\n", size / 2) + "-----END X-----" + std::string(size / 2, ' ');
}

// Ordinary certificate-sized blocks, for the decoder's throughput on good input.
std::string ValidBlocks(std::size_t size) {
  std::string block = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 20; ++i) block += kBase64Line;
  block += "-----END CERTIFICATE-----\n";
  return Repeat(block, size);
}

template <std::string (*Make)(std::size_t)>
void BM_Decode(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto status = ForEachPemBlock(text, [&bytes](PemBlock& block) {
      bytes += block.bytes.size();
      return quorl::OkStatus();
    });
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

#define PEM_BENCH(make) \
  BENCHMARK_TEMPLATE(BM_Decode, make)->Arg(64 * kKiB)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond)

PEM_BENCH(BeginLines);
PEM_BENCH(BeginsThenOneEnd);
PEM_BENCH(ColonBegins);
PEM_BENCH(Unterminated);
PEM_BENCH(ColonBeginsLongBody);
PEM_BENCH(SharedLongEndLine);
PEM_BENCH(ValidBlocks);

}  // namespace

BENCHMARK_MAIN();
