/*
 * Summarises a received JSON body and writes it to the output directory. The server parses first
 * and stores second, so a body that isn't JSON never reaches the disk. Worker threads share one
 * ReportStore, and its atomic sequence number keeps their file names apart.
 */
#include "report_store.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/io.hpp"
#include "common/unique_fd.hpp"

namespace quorl::collector {
namespace {

// A name that sorts by arrival time and cannot collide between connections.
std::string ReportName(std::uint64_t sequence) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  char frac[16];
  // Padding to nine digits keeps names in time order: 5 ns becomes ".000000005Z", which sorts
  // before ".000000010Z".
  std::snprintf(frac, sizeof frac, ".%09ldZ", static_cast<long>(now.tv_nsec));
  return "report-" + std::string(stamp, n) + frac + "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence) +
         ".json";
}

}  // namespace

Result<ReportSummary> SummariseReport(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  // These values stand when a field is absent or has another type, so valid JSON such as "[]" is
  // summarised as "-" with 0 VMs, not refused.
  ReportSummary summary{"-", 0};
  if (!doc.is_object()) return summary;
  if (const auto hv = doc.find("hv"); hv != doc.end() && hv->is_object()) {
    if (const auto name = hv->find("name"); name != hv->end() && name->is_string()) {
      summary.hypervisor = name->get<std::string>();
    }
  }
  if (const auto vms = doc.find("vms"); vms != doc.end() && vms->is_object()) summary.vmCount = vms->size();
  return summary;
}

Status ReportStore::Check() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return PathError("stat", dir_, errno);
  // stat() succeeded here and set no errno, so the code is given by hand.
  if (!S_ISDIR(st.st_mode)) return PathError("stat", dir_, ENOTDIR);
  // Creating and renaming entries in a directory takes both write and search permission.
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) return PathError("access", dir_, errno);
  return OkStatus();
}

Result<std::string> ReportStore::Store(std::string_view body) {
  const std::string name = ReportName(sequence_.fetch_add(1));
  const std::string final_path = dir_ + "/" + name;
  const std::string temp_path = dir_ + "/." + name + ".tmp";
  // O_EXCL makes an existing file an error instead of overwriting it.
  UniqueFd file(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.Valid()) return PathError("open", temp_path, errno);
  // For failures up to the rename. The caller builds the error first, so unlink() can't disturb
  // the errno it reports.
  auto fail = [&](Error e) -> Result<std::string> {
    ::unlink(temp_path.c_str());
    return e;
  };
  if (auto st = WriteAll(file.get(), body); !st) {
    return fail(st.error().Code() != 0 ? PathError("write", temp_path, st.error().Code()) : st.error());
  }
  if (::fsync(file.get()) != 0) return fail(PathError("fsync", temp_path, errno));
  if (file.Close() != 0) return fail(PathError("close", temp_path, errno));
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(PathError("rename", temp_path, errno));
  // The rename is only durable once the directory entry itself reaches the disk.
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The report already has its final name at this point, so a failure is returned without removing
  // it.
  if (!dir.Valid() || ::fsync(dir.get()) != 0) return PathError("fsync", dir_, errno);
  return final_path;
}

}  // namespace quorl::collector
