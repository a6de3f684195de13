// The log-file and standard-output back ends: the record form, the file's mode
// and appending, keeping the file open and closing it, and records that survive
// an exit.

#include "log/file_logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "common/fatal.hpp"
#include "common/safe_file.hpp"
#include "log/child_process.hpp"
#include "log/record_writer.hpp"
#include "log/stream_logger.hpp"
#include "support/test_support.hpp"

namespace quorl::log {
namespace {

using test::Lines;
using test::ReadFile;
using test::ScopedTempDir;

std::string Escaped(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// 2024-02-03 04:05:06.000007 UTC.
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1706933106)) +
                        std::chrono::microseconds(7);

TEST(FormatRecord, FormsOfHeaderAndMessage) {
  struct Case {
    std::string location;
    Level level;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"/src/x.cpp:9", Level::Debug, "hello", "P 2024/02/03 04:05:06.000007 /src/x.cpp:9: [DEBUG] hello\n"},
      {"", Level::Error, "hello", "P 2024/02/03 04:05:06.000007 [ERROR] hello\n"},
      {"", Level::Warning, "a\nb", "P 2024/02/03 04:05:06.000007 [WARNING] a\nb\n"},
      {"", Level::Error, "ends\n", "P 2024/02/03 04:05:06.000007 [ERROR] ends\n\n"},
      {"", Level::Error, "", "P 2024/02/03 04:05:06.000007 [ERROR] \n"},
      {"", Level::Error, "50%v %d", "P 2024/02/03 04:05:06.000007 [ERROR] 50%v %d\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord("P ", kFixedTime, c.location, c.level, c.message), c.want) << c.message;
  }
}

// Date and time are in UTC whatever the zone. The zone is set far from UTC,
// so that a local time would show.
TEST(FormatRecord, TimeIsUtcInAnyZone) {
  ::setenv("TZ", "NPT-5:45", 1);
  ::tzset();
  EXPECT_EQ(FormatRecord("P ", kFixedTime, "/src/x.cpp:9", Level::Debug, "hello"),
            "P 2024/02/03 04:05:06.000007 /src/x.cpp:9: [DEBUG] hello\n");
  EXPECT_EQ(FormatRecord("P ", kFixedTime, "", Level::Error, "hello"),
            "P 2024/02/03 04:05:06.000007 [ERROR] hello\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(FormatRecord, PrefixKeepsExactlyOneTrailingBlank) {
  EXPECT_EQ(NormalizeRecordPrefix("QUORL Agent"), "QUORL Agent ");
  EXPECT_EQ(NormalizeRecordPrefix("QUORL Agent   "), "QUORL Agent ");
  EXPECT_EQ(NormalizeRecordPrefix(" lead"), " lead ");
  EXPECT_EQ(NormalizeRecordPrefix(""), " ");
}

TEST(RecordSourceLocation, IsTheWriteStep) {
  const std::string location(RecordSourceLocation());
  const auto colon = location.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  const std::string file = location.substr(0, colon);
  const int line = std::stoi(location.substr(colon + 1));
  // The path is the one the compiler was given: absolute in a plain build,
  // relative to the build directory where that lies in the source tree, and
  // relative to the source tree where the build maps that directory away
  // (-ffile-prefix-map, as distributions build for reproducibility).
  ASSERT_TRUE(file.ends_with("src/log/record_writer.cpp")) << file;
  const auto source = Lines(ReadFile(std::string(QUORL_SOURCE_DIR) + "/src/log/record_writer.cpp"));
  ASSERT_GE(static_cast<int>(source.size()), line);
  EXPECT_NE(source[static_cast<std::size_t>(line - 1)].find("WriteStep("), std::string::npos);
}

class FileLoggerTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  std::string path_ = dir_.File("quorl_agent.log");
};

TEST_F(FileLoggerTest, NewFileIsPrivateAndExistingFileIsAppended) {
  const mode_t old_mask = ::umask(022);
  {
    FileLogger logger(DebugSwitch::Off, path_);
    ASSERT_TRUE(logger.SetPrefix("QUORL Agent").ok());
    ASSERT_TRUE(logger.Setup().ok());
    logger.Err("first");
    ASSERT_TRUE(logger.Shutdown().ok());
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  FileLogger again(DebugSwitch::Off, path_);
  ASSERT_TRUE(again.SetPrefix("QUORL Agent").ok());
  ASSERT_TRUE(again.Setup().ok());
  again.Err("second");
  const auto lines = Lines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].ends_with("[ERROR] first"));
  EXPECT_TRUE(lines[1].ends_with("[ERROR] second"));
}

TEST_F(FileLoggerTest, RecordFormWithAndWithoutDebug) {
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  const std::string location = Escaped(RecordSourceLocation()) + ": ";
  struct Case {
    DebugSwitch debug;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {DebugSwitch::On,
       {"QUORL Agent " + stamp + location + R"(\[DEBUG\] step 3 of 4)",
        "QUORL Agent " + stamp + location + R"(\[ERROR\] failed: boom)", "second line",
        "QUORL Agent " + stamp + location + R"(\[WARNING\] ends)", ""}},
      {DebugSwitch::Off,
       {"QUORL Agent " + stamp + R"(\[ERROR\] failed: boom)", "second line",
        "QUORL Agent " + stamp + R"(\[WARNING\] ends)", ""}},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    FileLogger logger(c.debug, dir.File("x.log"));
    ASSERT_TRUE(logger.SetPrefix("QUORL Agent  ").ok());
    EXPECT_EQ(logger.Prefix(), "QUORL Agent ");
    ASSERT_TRUE(logger.Setup().ok());
    logger.Debug("step %v of %v", 3, 4);
    logger.Err("failed: %v\nsecond line", Error("boom"));
    logger.Warning("ends\n");
    const auto lines = Lines(ReadFile(dir.File("x.log")));
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.want[i]))) << lines[i] << "\n  vs " << c.want[i];
    }
  }
}

TEST_F(FileLoggerTest, TimeIsUtc) {
  ::setenv("TZ", "Asia/Kathmandu", 1);  // UTC+05:45 all year
  ::tzset();
  FileLogger logger(DebugSwitch::Off, path_);
  ASSERT_TRUE(logger.Setup().ok());
  const auto before = std::chrono::system_clock::now();
  logger.Err("now");
  const auto after = std::chrono::system_clock::now();
  ::unsetenv("TZ");
  ::tzset();
  const auto utc_minute = [](std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &tm);
    return std::string(text);
  };
  // The record starts with the prefix, here a lone blank.
  const std::string minute = ReadFile(path_).substr(1, 16);
  EXPECT_TRUE(minute == utc_minute(before) || minute == utc_minute(after)) << minute;
}

// The file is opened once and kept until Shutdown: a file renamed in between
// goes on receiving the records, however often Setup is called.
TEST_F(FileLoggerTest, SetupAgainKeepsTheFileAndShutdownIsIdempotent) {
  FileLogger logger(DebugSwitch::Off, path_);
  ASSERT_TRUE(logger.Setup().ok());
  logger.Err("one");
  const std::string moved = dir_.File("rotated.log");
  ASSERT_EQ(::rename(path_.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(logger.Setup().ok());
  logger.Err("two");
  EXPECT_NE(ReadFile(moved).find("one"), std::string::npos);
  EXPECT_NE(ReadFile(moved).find("two"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path_));

  EXPECT_TRUE(logger.Shutdown().ok());
  EXPECT_TRUE(logger.Shutdown().ok());
  logger.Err("after shutdown is dropped");
  EXPECT_EQ(ReadFile(moved).find("dropped"), std::string::npos);
  // After Shutdown, Setup opens the path again.
  ASSERT_TRUE(logger.Setup().ok());
  logger.Err("three");
  EXPECT_EQ(ReadFile(moved).find("three"), std::string::npos);
  EXPECT_NE(ReadFile(path_).find("three"), std::string::npos);
}

// A descriptor handed in, as the log-file candidate test opened it, is the one
// the first Setup writes through: the path is not opened again.
TEST_F(FileLoggerTest, SetupWritesThroughTheDescriptorHandedIn) {
  auto opened = OpenForWrite(path_, WriteMode::Append);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  const std::string moved = dir_.File("rotated.log");
  ASSERT_EQ(::rename(path_.c_str(), moved.c_str()), 0);
  FileLogger logger(DebugSwitch::Off, path_, std::move(*opened));
  ASSERT_TRUE(logger.Setup().ok());
  logger.Err("one");
  EXPECT_NE(ReadFile(moved).find("[ERROR] one"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FileLoggerTest, SetupFailsWhenTheFileCannotBeOpened) {
  FileLogger logger(DebugSwitch::Off, dir_.File("missing/dir/x.log"));
  const Status s = logger.Setup();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + dir_.File("missing/dir/x.log") + ": No such file or directory");
}

TEST(StreamLogger, WritesTheFileFormToItsDescriptor) {
  ScopedTempDir dir;
  const std::string out = dir.File("out");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  StreamLogger logger(DebugSwitch::Off, fd);
  ASSERT_TRUE(logger.SetPrefix("QUORL Agent").ok());
  logger.Err("before setup is dropped");
  ASSERT_TRUE(logger.Setup().ok());
  logger.Debug("hidden");
  logger.Err("shown");
  EXPECT_TRUE(logger.Shutdown().ok());
  ::close(fd);
  EXPECT_TRUE(std::regex_match(ReadFile(out), std::regex(R"(QUORL Agent \S+ \S+ \[ERROR\] shown\n)"))) << ReadFile(out);
  EXPECT_EQ(logger.TypeName(), "stdout");
}

// Records go out with write(2) before the call returns, so an exit that skips
// every buffer flush (the dump exit, a fatal stop) loses none.
TEST(StreamLogger, RecordsSurviveAnImmediateExit) {
  const auto child = test::RunInChild([]() -> int {
    StreamLogger logger(DebugSwitch::Off);
    static_cast<void>(logger.SetPrefix("QUORL Agent"));
    static_cast<void>(logger.Setup());
    logger.Err("last words");
    ExitNow(0);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_NE(child.out.find("[ERROR] last words\n"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace quorl::log
