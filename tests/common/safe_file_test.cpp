/*
 * Checks file opening that judges the opened descriptor rather than the path. Reading follows
 * links but accepts only regular files, within a size limit and an optional guard on owner and
 * mode; writing also refuses links, extra hard links and other users' files. The tests set up real
 * files, FIFOs, links and owners in a temporary directory and compare the full error texts.
 * Several need root, because they give files away or run code as another user.
 */
#include "common/safe_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace quorl {
namespace {

using test::ReadFile;
using test::ScopedTempDir;
using test::WriteFile;

// Reduces an outcome to one string, so that tables can hold "ok" or the exact error in the same
// column.
std::string ErrorOf(const Status& s) { return s.ok() ? "ok" : s.error().Text(); }

template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

mode_t ModeOf(const std::string& path) {
  // lstat reports on a link itself, not on what it points to.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Gives `path` to the unprivileged user "nobody"; false when the test cannot.
bool GiveToNobody(const std::string& path) {
  // Changing a file's owner normally needs root, so a false result is expected in an ordinary
  // user's run.
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

TEST(OpenReadOnly, AcceptsOnlyRegularFilesAndFollowsLinks) {
  ScopedTempDir dir;
  WriteFile(dir.File("plain"), "content");
  ASSERT_EQ(::symlink(dir.File("plain").c_str(), dir.File("link").c_str()), 0);
  // Without a writer, a blocking open of this FIFO would never return.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.File("fifo").c_str(), dir.File("fifo-link").c_str()), 0);
  // The first word of the error tells the stage: "open" when the file could not be opened, "read"
  // when what was found there is refused.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.File("plain"), "ok"},
      {dir.File("link"), "ok"},
      {dir.File("missing"), "open " + dir.File("missing") + ": No such file or directory"},
      {dir.Path(), "read " + dir.Path() + ": Is a directory"},
      {dir.File("fifo"), "read " + dir.File("fifo") + ": not a regular file"},
      {dir.File("fifo-link"), "read " + dir.File("fifo-link") + ": not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {"/dev/tty", "read /dev/tty: not a regular file"},
  };
  for (const auto& c : cases) {
    // The earlier text shows that content is appended on success and that the buffer is untouched
    // on failure.
    std::string out = "before:";
    EXPECT_EQ(ErrorOf(AppendFileContent(c.path, 100, out)), c.want) << c.path;
    EXPECT_EQ(out, c.want == "ok" ? "before:content" : "before:") << c.path;
  }
}

TEST(AppendFileContent, SizeLimitIsExactAndLeavesTheBufferAsItWas) {
  ScopedTempDir dir;
  WriteFile(dir.File("ten"), std::string(10, 'x'));
  WriteFile(dir.File("empty"), "");
  std::string out = "kept";
  EXPECT_TRUE(AppendFileContent(dir.File("ten"), 10, out).ok());
  EXPECT_EQ(out, "kept" + std::string(10, 'x'));
  // An empty file fits a limit of 0, so the limit is inclusive at its lowest value too.
  EXPECT_TRUE(AppendFileContent(dir.File("empty"), 0, out).ok());
  // Ten bytes passed with a limit of 10 and must fail with 9; the error also carries EFBIG, so
  // callers can recognise it without reading the text.
  const Status over = AppendFileContent(dir.File("ten"), 9, out);
  EXPECT_EQ(ErrorOf(over), "read " + dir.File("ten") + ": file larger than 9 bytes");
  EXPECT_EQ(over.error().Code(), EFBIG);
  EXPECT_EQ(out, "kept" + std::string(10, 'x'));
  // Files of unknown size, such as those of /proc, report a size of 0.
  std::string status;
  // A reader that trusted the reported size would stop at once and leave the buffer empty.
  ASSERT_TRUE(AppendFileContent("/proc/self/status", 1 << 20, status).ok());
  EXPECT_NE(status.find("Name:"), std::string::npos);
}

// Runs `body` in a child process whose user is `uid` and gives back the text
// it returns.
std::string AsUser(uid_t uid, const std::function<std::string()>& body) {
  // The user change happens in a child because the parent must stay root for later tests. The
  // child's answer comes back as text through the pipe, since a failed expectation in the child
  // would not reach the parent's test results.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user last: once the user is no longer root, the process may not
    // change its groups. The user number also serves as the group number. _exit then ends the
    // child without running the exit handlers inherited from the test program.
    const std::string text =
        ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0
            ? body()
            : "cannot become uid " + std::to_string(uid);
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reading ends when the child closes its end, which works only because the parent has closed its
  // own write end. The pipe is emptied before waitpid, so a child with more text than the pipe
  // holds cannot block for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// The owner and mode of the opened file against each guard. The error names
// the path, the owner and the mode, and the buffer is left as it was.
TEST(AppendFileContent, GuardRefusesFilesOthersOwnChangeOrRead) {
  ScopedTempDir dir;
  // The other user must be able to pass through this directory later to reach the files in it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  const std::string otherText = "uid " + std::to_string(other) + " (nobody)";
  // `group` reuses the number of `other` simply as a group that is not root's. For a Secret file,
  // reading by the group is accepted (0640) but reading by others is not (0644); writing by either
  // is refused under both guards.
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    FileGuard guard;
    std::string want;  // the text after "read PATH: ", or "ok"
  } const cases[] = {
      {"root's certificate", 0, 0, 0644, FileGuard::Trusted, "ok"},
      {"root's key", 0, 0, 0600, FileGuard::Secret, "ok"},
      {"root's key its group reads", 0, other, 0640, FileGuard::Secret, "ok"},
      {"root's key others read", 0, 0, 0644, FileGuard::Secret,
       "owner uid 0 (root), mode 0644: a private key readable by others"},
      {"group can write", 0, other, 0664, FileGuard::Trusted,
       "owner uid 0 (root), mode 0664: writable by its group or others"},
      {"others can write", 0, 0, 0602, FileGuard::Secret,
       "owner uid 0 (root), mode 0602: writable by its group or others"},
      {"another user's", other, other, 0600, FileGuard::Trusted,
       "owner " + otherText + ", mode 0600: not owned by root"},
      {"another user's, unguarded", other, other, 0666, FileGuard::None, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.File("f" + std::to_string(++n));
    WriteFile(path, "content");
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    // The mode is set explicitly after creation, so the umask has no effect on it, and after
    // chown, which can clear mode bits.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string out = "before:";
    FileOwnership seen;
    // `seen` is filled from the opened file, so a caller can report the owner and mode that were
    // in fact read.
    const Status read = AppendFileContent(path, 100, out, c.guard, &seen);
    EXPECT_EQ(ErrorOf(read), c.want == "ok" ? "ok" : "read " + path + ": " + c.want) << c.name;
    EXPECT_EQ(out, c.want == "ok" ? "before:content" : "before:") << c.name;
    if (read.ok()) {
      EXPECT_EQ(seen.uid, c.owner) << c.name;
      EXPECT_EQ(seen.mode, c.mode) << c.name;
    }
  }

  // Run by another user, the agent trusts root's files and its own, no one else's.
  const std::string own = dir.File("own");
  const std::string third = dir.File("third");
  // `other - 1` stands for a third user, neither root nor the one the child runs as.
  for (const auto& [path, owner] : {std::pair{own, other}, std::pair{third, other - 1}}) {
    WriteFile(path, "content");
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  // "f1" is the first table entry, owned by root with mode 0644, so the three paths cover root's
  // file, the user's own and a stranger's.
  const std::string results = AsUser(other, [&] {
    std::string text;
    for (const std::string& path : {dir.File("f1"), own, third}) {
      std::string out;
      text += ErrorOf(AppendFileContent(path, 100, out, FileGuard::Trusted)) + "\n";
    }
    return text;
  });
  // The name in brackets appears only if the system knows that uid, so the expected text depends
  // on the machine.
  const passwd* thirdUser = ::getpwuid(other - 1);
  const std::string thirdText =
      "uid " + std::to_string(other - 1) + (thirdUser != nullptr ? " (" + std::string(thirdUser->pw_name) + ")" : "");
  EXPECT_EQ(results, "ok\nok\nread " + third + ": owner " + thirdText +
                         ", mode 0644: owned by neither root nor the agent's uid " + std::to_string(other) + "\n");
}

TEST(OpenForWrite, CreatesPrivateFilesAndKeepsTheModeOfExistingOnes) {
  ScopedTempDir dir;
  // A mask of 022 would leave 0644 from a usual request of 0666, so the 0600 below must come from
  // OpenForWrite itself. The mask belongs to the whole process and is put back right after the
  // call.
  const mode_t oldMask = ::umask(022);
  auto created = OpenForWrite(dir.File("new.log"), WriteMode::Truncate);
  ::umask(oldMask);
  ASSERT_TRUE(created.ok()) << ErrorOf(created);
  EXPECT_EQ(ModeOf(dir.File("new.log")) & 07777, 0600u);
  // Writers get a descriptor in blocking mode, so they need not handle EAGAIN.
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);

  WriteFile(dir.File("old.log"), "old\n");
  // 0644 differs from the 0600 given to new files, so a changed mode would show.
  ASSERT_EQ(::chmod(dir.File("old.log").c_str(), 0644), 0);
  {
    auto appended = OpenForWrite(dir.File("old.log"), WriteMode::Append);
    ASSERT_TRUE(appended.ok()) << ErrorOf(appended);
    ASSERT_EQ(::write(appended->get(), "new\n", 4), 4);
  }
  EXPECT_EQ(ReadFile(dir.File("old.log")), "old\nnew\n");
  auto truncated = OpenForWrite(dir.File("old.log"), WriteMode::Truncate);
  ASSERT_TRUE(truncated.ok()) << ErrorOf(truncated);
  EXPECT_EQ(ReadFile(dir.File("old.log")), "");
  EXPECT_EQ(ModeOf(dir.File("old.log")) & 07777, 0644u);
}

// Whatever stands at the path instead of a private regular file is refused in
// both modes, and nothing the path leads to is created, emptied or written.
TEST(OpenForWrite, RefusesLinksSpecialFilesAndOtherUsersFiles) {
  ScopedTempDir dir;
  WriteFile(dir.File("target"), "precious\n");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("absent").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);
  // This raises the link count of the file to 2, which is the number in the expected error.
  ASSERT_EQ(::link(dir.File("target").c_str(), dir.File("hardlink").c_str()), 0);
  WriteFile(dir.File("theirs"), "theirs\n");
  // Mode 0666 lets anyone write, so the refusal must come from the owner and not from the
  // permissions.
  ASSERT_EQ(::chmod(dir.File("theirs").c_str(), 0666), 0);
  const bool haveTheirs = GiveToNobody(dir.File("theirs"));
  const passwd* nobody = ::getpwnam("nobody");

  // An empty `want` marks a case that cannot be set up here and is skipped. `nobody` is
  // dereferenced only if the file was given away, which implies that the lookup succeeded.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"link", "is a symbolic link"},
      {"dangling", "is a symbolic link"},
      {"fifo", "not a regular file"},
      {"dir", "Is a directory"},
      {"hardlink", "has 2 hard links"},
      {"theirs", haveTheirs ? "owned by uid " + std::to_string(nobody->pw_uid) + ", not by the agent's uid " +
                                  std::to_string(::geteuid())
                            : ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) continue;
    for (const WriteMode mode : {WriteMode::Append, WriteMode::Truncate}) {
      EXPECT_EQ(ErrorOf(OpenForWrite(dir.File(c.name), mode)), "open " + dir.File(c.name) + ": " + c.want) << c.name;
    }
  }
  // Both modes have been tried by now, so intact content shows that Truncate refuses a file before
  // emptying it.
  EXPECT_EQ(ReadFile(dir.File("target")), "precious\n");
  EXPECT_EQ(ReadFile(dir.File("theirs")), "theirs\n");
  // Opening the dangling link with plain creation flags would have created this file.
  EXPECT_EQ(::access(dir.File("absent").c_str(), F_OK), -1);
  EXPECT_EQ(ErrorOf(OpenForWrite("/dev/null", WriteMode::Append)), "open /dev/null: not a regular file");
  // The skip comes last, so that the checks which need no root have already run.
  if (!haveTheirs) GTEST_SKIP() << "cannot give a file to the user nobody (not root?)";
}

// A path that keeps changing between a regular file and a FIFO: whatever the
// first look saw, the opened descriptor decides, so every open ends at once,
// with a regular file or with an error naming the path.
TEST(SafeFile, PathSwappedBetweenFileAndFifoNeverBlocks) {
  ScopedTempDir dir;
  const std::string path = dir.File("swapped");
  WriteFile(path, "");
  std::atomic<bool> stop{false};
  // Each replacement is made under its own name and renamed over the path. Rename is atomic, so
  // the path exists at every moment and only its type changes; it also frees the temporary name
  // for the next round.
  std::thread swapper([&] {
    const std::string file = dir.File("file.tmp");
    const std::string fifo = dir.File("fifo.tmp");
    while (!stop.load()) {
      WriteFile(file, "");
      if (::rename(file.c_str(), path.c_str()) != 0) break;
      if (::mkfifo(fifo.c_str(), 0600) != 0 || ::rename(fifo.c_str(), path.c_str()) != 0) break;
    }
  });
  int regular = 0;
  int refused = 0;
  // Each round counts two outcomes, one read and one write, so 2000 rounds give 4000.
  for (int i = 0; i < 2000; ++i) {
    std::string out;
    const Status read = AppendFileContent(path, 16, out);
    auto written = OpenForWrite(path, WriteMode::Append);
    for (const std::string& error : {ErrorOf(read), ErrorOf(written)}) {
      if (error == "ok") {
        ++regular;
      } else {
        ++refused;
        // The path must start right after the first space: in "open PATH: reason" the space is at
        // index 4 and the path at 5.
        EXPECT_EQ(error.rfind(path + ": "), error.find(' ') + 1) << error;
      }
    }
    if (written.ok()) {
      struct stat st {};
      ASSERT_EQ(::fstat(written->get(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  stop = true;
  // The thread uses `dir`, `path` and `stop` by reference, so it must end before they are
  // destroyed.
  swapper.join();
  // How often each type is met depends on scheduling, so the split is not checked.
  EXPECT_GT(regular + refused, 0);
}

}  // namespace
}  // namespace quorl
