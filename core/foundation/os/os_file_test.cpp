/*
 * Runs the file calls against real entries on disk and checks much of the outcome through stat,
 * lstat or a stream, so that one wrapper is not the only witness for another. gtest builds a new
 * fixture object for each fixture test, so names such as "f" can recur between tests. The helpers
 * create an entry under dir_ and return its path; a folder has to be made before anything inside
 * it. Their checks are non-fatal, so a failed setup is reported and the test runs on. The tests of
 * plain path text touch no disk and use no fixture.
 */
#include "core/foundation/os/os_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class OsFileTest : public ::testing::Test {
 protected:
  // Creates the file or truncates an existing one. The temporary stream closes at the end of its
  // statement, so the content is written out before the path is returned. The stream state is not
  // checked: with a missing parent folder nothing is created and the failure shows only in later
  // checks.
  std::string File(const std::string& name, const std::string& content = "data") {
    std::string path = dir_.Sub(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // mkdir fails on an existing entry, so a test that loops over the same name has to remove the
  // folder before the next pass.
  std::string Dir(const std::string& name) {
    std::string path = dir_.Sub(name);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  std::string Link(const std::string& name, const std::string& target) {
    std::string path = dir_.Sub(name);
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  std::string Fifo(const std::string& name) {
    std::string path = dir_.Sub(name);
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat keeps this from reporting a link's target. The value still holds the file type bits, so
  // callers mask it before comparing permissions.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  test::TempDir dir_;
};

TEST_F(OsFileTest, StatFillsRegularFilesAndDirectories) {
  std::string file = File("f", "12345");
  // The set-user-ID bit shows that unix_attr keeps the special bits and not just the lower 0777.
  // The mode is set after the content is written, because a write can clear that bit.
  ASSERT_EQ(chmod(file.c_str(), 04750), 0);
  // UTIME_OMIT leaves the access time alone. The nanoseconds are chosen to tell truncation from
  // rounding: 987654321 ns is 987 ms when cut and 988 when rounded, and the record must read
  // 1234567890 * 1000 + 987.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  OsFileStat st;
  ASSERT_EQ(OsStat(file, &st), 0);
  EXPECT_EQ(st.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(st.path, file);
  EXPECT_EQ(st.length, 5);
  EXPECT_EQ(st.mtime, 1234567890987LL);
  EXPECT_EQ(st.unix_attr, 04750);

  // Links are followed: the record describes the target, under the name asked for.
  std::string link = Link("l", file);
  ASSERT_EQ(OsStat(link, &st), 0);
  EXPECT_EQ(st.path, link);
  EXPECT_EQ(st.length, 5);

  std::string dir = Dir("d");
  ASSERT_EQ(OsStat(dir, &st), 0);
  EXPECT_EQ(st.type, OS_FILE_TYPE_DIR);
}

TEST_F(OsFileTest, StatReportsEverythingElseAsMissing) {
  std::string file = File("f");
  std::string sock_path = dir_.Sub("sock");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry on disk; no listen is needed for it to be seen by
  // stat.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // These fail in different ways inside: the path below a regular file gives ENOTDIR from stat,
  // while the fifo, the socket and the device are found by stat and turned away for their kind.
  // All have to come out as the same ENOENT.
  std::string cases[] = {dir_.Sub("missing"),
                         file + "/below",
                         Fifo("fifo"),
                         sock_path,
                         Link("dangling", dir_.Sub("nowhere")),
                         "/dev/null"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    OsFileStat st;
    // A marker value: were the record filled before the kind of entry is known, it would be
    // overwritten.
    st.path = "untouched";
    EXPECT_EQ(OsStat(path, &st), ENOENT);
    EXPECT_EQ(st.path, "untouched");
  }
  close(sock);
}

TEST_F(OsFileTest, ExistenceTests) {
  std::string file = File("f");
  std::string dir = Dir("d");
  // The link rows separate the three calls: a link to a file exists but is not itself a regular
  // file, a link to a folder counts as a folder, and a dangling link fails even the plain
  // existence test because access follows it.
  struct Case {
    std::string path;
    bool exists, file_exists, dir_exists;
  } cases[] = {
      {file, true, true, false},
      {dir, true, false, true},
      {Link("to_file", file), true, false, false},
      {Link("to_dir", dir), true, false, true},
      {Link("dangling", dir_.Sub("nowhere")), false, false, false},
      {dir_.Sub("missing"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OsExists(c.path), c.exists);
    EXPECT_EQ(OsFileExists(c.path), c.file_exists);
    EXPECT_EQ(OsDirExists(c.path), c.dir_exists);
  }
}

TEST_F(OsFileTest, DeleteFileAndDirectory) {
  EXPECT_EQ(OsDeleteFile(dir_.Sub("missing")), 0);
  EXPECT_EQ(OsDeleteDirectory(dir_.Sub("missing")), 0);

  std::string file = File("f");
  EXPECT_EQ(OsDeleteDirectory(file), 0);  // not a directory: deleted as a file
  EXPECT_FALSE(OsExists(file));

  std::string dir = Dir("d");
  File("d/inside");
  // The folder must survive with its content; the same call succeeds below once the inner file is
  // gone.
  EXPECT_EQ(OsDeleteDirectory(dir), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(OsDeleteFile(dir_.Sub("d/inside")), 0);
  EXPECT_EQ(OsDeleteDirectory(dir), 0);
  EXPECT_FALSE(OsExists(dir));
}

// A link inside the tree is removed as a link: what it points to outside survives.
TEST_F(OsFileTest, DeleteDirectoriesRemovesTheTreeButNotWhatLinksPointTo) {
  std::string outside = Dir("outside");
  File("outside/keep", "precious");
  for (bool with_root : {false, true}) {
    SCOPED_TRACE(with_root);
    std::string root = Dir("root");
    Dir("root/a");
    Dir("root/a/b");
    File("root/a/b/f");
    File("root/top");
    Link("root/a/link", outside);
    Link("root/a/dangling", dir_.Sub("nowhere"));

    EXPECT_EQ(OsDeleteDirectories(root, with_root), 0);
    EXPECT_EQ(OsDirExists(root), !with_root);
    EXPECT_FALSE(OsExists(dir_.Sub("root/a")));
    EXPECT_FALSE(OsExists(dir_.Sub("root/top")));
    EXPECT_EQ(Read(dir_.Sub("outside/keep")), "precious");
    // rmdir works only on an empty folder, so this also proves that nothing was left under the
    // kept root. It clears the name for the second pass, whose mkdir would otherwise fail.
    if (!with_root) {
      ASSERT_EQ(rmdir(root.c_str()), 0);
    }
  }
  EXPECT_EQ(OsDeleteDirectories(dir_.Sub("missing"), true), 0);
}

// Entries that are neither files, links nor folders stay, so the folder holding them cannot go:
// the failure is reported rather than the tree claimed gone.
TEST_F(OsFileTest, DeleteDirectoriesReportsWhatItCouldNotRemove) {
  std::string root = Dir("root");
  Dir("root/a");
  Fifo("root/a/fifo");
  EXPECT_EQ(OsDeleteDirectories(root, true), -1);
  EXPECT_TRUE(OsExists(dir_.Sub("root/a/fifo")));
}

TEST_F(OsFileTest, CreateDirectory) {
  std::string dir = Dir("d");
  EXPECT_EQ(OsCreateDirectory(dir, false), 0);

  // Missing parents are created, with the mode asked for.
  std::string deep = dir_.Sub("a/b/c");
  EXPECT_EQ(OsCreateDirectory(deep, false, 0700), 0);
  EXPECT_TRUE(OsDirExists(deep));
  // The mode 0700 allows an exact comparison: a usual umask of 022 takes no bit from it, whereas
  // 0777 would come out as 0755. The parent is checked too, since it has to be as private as the
  // folder asked for.
  EXPECT_EQ(Mode(dir_.Sub("a/b")) & 0777, 0700u);
  EXPECT_EQ(Mode(deep) & 0777, 0700u);

  // A regular file stays without force and is replaced with it.
  std::string file = File("f", "content");
  EXPECT_EQ(OsCreateDirectory(file, false), -1);
  EXPECT_EQ(Read(file), "content");
  EXPECT_EQ(OsCreateDirectory(file, true), 0);
  EXPECT_TRUE(OsDirExists(file));

  // A link to a folder serves as one; a link to nothing or a fifo cannot, force or not.
  EXPECT_EQ(OsCreateDirectory(Link("to_dir", dir), false), 0);
  for (const std::string& path : {Link("dangling", dir_.Sub("nowhere")), Fifo("fifo")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OsCreateDirectory(path, true), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  // The failed call must not have created a folder at the place the dangling link names.
  EXPECT_FALSE(OsExists(dir_.Sub("nowhere")));
}

TEST_F(OsFileTest, RenameWithoutOverwriteKeepsAnExistingTarget) {
  std::string from = File("from", "new");
  std::string targets[] = {File("to", "old"), Link("to_dangling", dir_.Sub("nowhere"))};
  for (const auto& to : targets) {
    SCOPED_TRACE(to);
    // Cleared on each pass, so that an EEXIST left by the first target cannot satisfy the check
    // for the second.
    errno = 0;
    EXPECT_EQ(OsRename(from, to, false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(from), "new");
  }
  EXPECT_EQ(Read(dir_.Sub("to")), "old");
  EXPECT_FALSE(OsExists(dir_.Sub("nowhere")));

  EXPECT_EQ(OsRename(from, dir_.Sub("to"), true), 0);
  EXPECT_EQ(Read(dir_.Sub("to")), "new");
  EXPECT_FALSE(OsExists(from));
}

TEST_F(OsFileTest, RenameCreatesAMissingTargetFolder) {
  // Each pass uses its own pair of missing folders; sharing them would leave the second pass with
  // a parent that already exists. The source is written again because the first move took it away.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    std::string from = File("from", "x");
    std::string to = dir_.Sub(overwrite ? "p/q/to" : "r/s/to");
    EXPECT_EQ(OsRename(from, to, overwrite), 0);
    EXPECT_EQ(Read(to), "x");
  }
  // A missing source and a missing target folder both give ENOENT. Here the target's folder
  // exists, so creating parents cannot help and the error has to reach the caller.
  EXPECT_EQ(OsRename(dir_.Sub("missing"), dir_.Sub("t"), false), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, SetMtimeKeepsAtimeAndDoesNotFollowLinks) {
  std::string file = File("f");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The negative value needs rounding down, since tv_nsec may not be negative: -1500 ms is -2 s
  // plus 500000000 ns, and -2 * 1000 + 500 gives -1500 again. It stays last because the link check
  // below expects the file to still be at -2 s.
  for (int64_t ms : {1234567890123LL, 0LL, -1500LL}) {
    SCOPED_TRACE(ms);
    ASSERT_EQ(OsSetMtime(file, ms), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, ms);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  }

  std::string link = Link("l", file);
  ASSERT_EQ(OsSetMtime(link, 5000), 0);
  struct stat target, self;
  ASSERT_EQ(stat(file.c_str(), &target), 0);
  ASSERT_EQ(lstat(link.c_str(), &self), 0);
  EXPECT_EQ(target.st_mtim.tv_sec, -2);
  EXPECT_EQ(self.st_mtim.tv_sec, 5);

  EXPECT_EQ(OsSetMtime(dir_.Sub("missing"), 5000), -1);
}

TEST_F(OsFileTest, ChmodDoesNotFollowLinks) {
  std::string file = File("f");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(OsChmod(file, 0600), 0);
  EXPECT_EQ(Mode(file) & 07777, 0600u);

  std::string link = Link("l", file);
  EXPECT_EQ(OsChmod(link, 0777), -1);
  // Still 0600: had the call gone through the link, the file would now read 0777.
  EXPECT_EQ(Mode(file) & 07777, 0600u);
}

// A run of slashes counts as one separator, so "a//b" gives "a" and "//b" gives "/". Only the bare
// drive forms are special; "C:x" is treated as a plain name with parent ".".
TEST(OsPathTest, DirName) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"", "."},       {"file", "."},  {"/file", "/"}, {"///", "/"}, {"/", "/"},
      {"/a/b/", "/a"}, {"a/b", "a"},   {"a//b", "a"},  {"//b", "/"}, {"/a/b/c", "/a/b"},
      {"C:", "C:"},    {"C:/", "C:/"}, {"C:x", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OsDirName(c.path), c.parent);
  }
}

// The empty path must give "x" and not "/x", which would turn a relative path into an absolute
// one.
TEST(OsPathTest, PathAppend) {
  struct Case {
    const char* path;
    const char* component;
    const char* joined;
  } cases[] = {{"dir", "x", "dir/x"}, {"dir/", "x", "dir/x"}, {"", "x", "x"}, {"/", "x", "/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_EQ(OsPathAppend(&path, c.component), 0);
    EXPECT_EQ(path, c.joined);
  }
}

TEST_F(OsFileTest, TempPathNamesAFreeEntryWithoutCreatingIt) {
  EXPECT_FALSE(OsTempPath(dir_.path(), ".qvtm", nullptr));
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string out;
    ASSERT_TRUE(OsTempPath(dir_.path(), ".qvtm", &out));
    std::string prefix = dir_.path() + "/.qvtm";
    // Fatal on purpose: the substr below throws when the name is shorter than the prefix.
    ASSERT_EQ(out.size(), prefix.size() + 6) << out;
    EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : out.substr(prefix.size())) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
    EXPECT_FALSE(OsExists(out));
    names.insert(out);
  }
  // No chosen name is ever created, so the names differ through their random part alone. Twenty
  // names make 190 pairs, too few for a clash among six random characters to be likely.
  EXPECT_EQ(names.size(), 20u);
}

}  // namespace
}  // namespace qv
