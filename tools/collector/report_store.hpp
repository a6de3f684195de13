#pragma once

// Checking a received body and storing it durably in the output directory.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorl::collector {

// What the collector logs about one report.
struct ReportSummary {
  std::string hypervisor;  // "hv"."name", or "-" when the document has none
  std::size_t vmCount = 0;
};

// Parses `body` as JSON and picks out the hypervisor name and the number of VMs.
// A body that is not one JSON document is an error carrying the parser's text.
[[nodiscard]] Result<ReportSummary> SummariseReport(std::string_view body);

// Writes reports into one directory so that a reader only ever sees complete
// files: each body goes to a hidden temporary file, is flushed to the disk and
// then renamed into place, and the directory itself is synced after the rename.
class ReportStore {
 public:
  explicit ReportStore(std::string dir) : dir_(std::move(dir)) {}

  // Checks that the directory exists and is writable.
  [[nodiscard]] Status Check() const;

  // Stores one body and returns the path of the new file.
  [[nodiscard]] Result<std::string> Store(std::string_view body);

 private:
  std::string dir_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace quorl::collector
