/*
 * Checks the tar codec through the stream callbacks and on handles filled by hand. WriteStream
 * turns entries into bytes and ReadStream turns bytes back into entries; GoldenHeader supplies
 * expected bytes by offset, since a layout mistake shared by writer and reader would survive a
 * round trip. Further tests cover classification, number fields, opening and the directory
 * helpers, the last of these on real temporary folders.
 */
#include "core/transfer/tar.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/transfer/tar_stream_callbacks.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Writes the six octal digits of the first header's checksum, its field counted as spaces.
void WriteChecksumDigits(std::string* h) {
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) {
    // The eight checksum bytes add 8 * 32 = 256 whatever they hold, so the sum can also be redone
    // on a header that already carries one.
    sum += (i >= 159 && i < 167) ? 32u : static_cast<unsigned char>((*h)[i]);
  }
  char buf[16];
  // Six digits are enough: even 512 bytes of 255 add up to 130560, octal 377000. Only the digits
  // are copied, not the terminator.
  snprintf(buf, sizeof(buf), "%06o", sum);
  memcpy(&(*h)[159], buf, 6);
}

// A golden header built from literal offsets, independent of the codec's struct.
std::string GoldenHeader(const std::string& name, const char* mode, const char* size, char type) {
  std::string h(512, '\0');
  memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  // The mode literal needs seven digits and the size literal eleven: with its terminator each
  // fills its field of 8 or 12 bytes, and a shorter one would be read past its end.
  memcpy(&h[100], mode, 8);
  memcpy(&h[124], size, 12);
  h[167] = type;
  memcpy(&h[268], "ustar ", 6);
  memcpy(&h[274], " \0", 2);
  WriteChecksumDigits(&h);
  // These two bytes may follow the digits because they lie in the checksum field, which is summed
  // as spaces.
  h[165] = '\0';
  h[166] = ' ';
  return h;
}

struct Entry {
  std::string path;
  bool directory = false;
  std::string data;
};

// Writes entries exactly as the senders do and returns the stream bytes.
std::string WriteStream(const std::vector<Entry>& entries) {
  std::ostringstream out;
  TarCallbacks cb = TarClientWriteCallbacks();
  TAR* t = nullptr;
  EXPECT_EQ(tar_open_raw(&t, &cb, TAR_GNU, O_WRONLY, &out), 0);
  for (const Entry& e : entries) {
    memset(&t->header, 0, sizeof(t->header));
    t->long_name.reset();
    th_set_mode(t, e.directory ? 0755 : 0644);
    if (e.directory) t->header.typeflag = kTarTypeDirectory;
    EXPECT_TRUE(th_set_size(t, e.directory ? 0 : static_cast<int64_t>(e.data.size())));
    th_set_path(t, e.path);
    EXPECT_EQ(th_write(t), 0);
    // The data goes straight to the stream, with no padding up to a block boundary.
    out.write(e.data.data(), static_cast<std::streamsize>(e.data.size()));
  }
  // Closing adds no end blocks, so the bytes stop with the last entry's data.
  tar_close_raw(t);
  return out.str();
}

struct ReadEntry {
  std::string path;
  bool directory;
  bool regular;
  std::string data;
};

// Reads every entry; returns th_read's final result.
int ReadStream(const std::string& bytes, std::vector<ReadEntry>* entries) {
  std::istringstream in(bytes);
  TarCallbacks cb = TarClientReadCallbacks();
  TAR* t = nullptr;
  EXPECT_EQ(tar_open_raw(&t, &cb, TAR_GNU, O_RDONLY, &in), 0);
  int rc;
  // th_read gives 0 for an entry, 1 after two zero blocks and -1 on failure; the value that ended
  // the loop is returned.
  while ((rc = th_read(t)) == 0) {
    ReadEntry e{th_get_pathname(t), th_is_directory(t), th_is_regular(t), ""};
    if (e.regular) {
      e.data.resize(static_cast<size_t>(th_get_size(t)));
      // The data must be consumed here, since the next th_read takes whatever follows as a header.
      // An entry whose data falls short is not added to the list.
      if (!e.data.empty() && TarRead(t, e.data.data(), e.data.size()) < 0) {
        rc = -1;
        break;
      }
    }
    entries->push_back(e);
  }
  tar_close_raw(t);
  return rc;
}

TEST(TarTest, HeadersAreByteExact) {
  const std::string name100 = "/" + std::string(99, 'a');
  // One byte too long for the name field, so three parts are expected: an 'L' header with size
  // octal 145 (101, no terminator counted), the name filled up to 512 bytes, and the real header
  // with the name cut to 100.
  const std::string name101 = "/" + std::string(100, 'b');
  struct Case {
    const char* label;
    Entry entry;
    std::string expected;
  } cases[] = {
      {"short file",
       {"/a.txt", false, "hello"},
       GoldenHeader("/a.txt", "0000644", "00000000005", '\0') + "hello"},
      {"directory gets a slash",
       {"/dir", true, ""},
       GoldenHeader("/dir/", "0000755", "00000000000", '5')},
      {"100-byte name fills the field",
       {name100, false, ""},
       GoldenHeader(name100, "0000644", "00000000000", '\0')},
      {"101-byte name has a long-name record",
       {name101, false, ""},
       GoldenHeader(name101.substr(0, 100), "0000644", "00000000145", 'L') + name101 +
           std::string(512 - 101, '\0') +
           GoldenHeader(name101.substr(0, 100), "0000644", "00000000000", '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = WriteStream({c.entry});
    ASSERT_EQ(got.size(), c.expected.size());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TarTest, EntriesAreNotPaddedAndRoundTrip) {
  const std::string long512 = "/" + std::string(511, 'x');  // record data of exactly one block
  // Byte 100 of this path is a slash, so the cut name field looks like a folder; the entry must
  // still come back as a file.
  const std::string slash100 = "/" + std::string(98, 'd') + "/" + "file-after-slash";
  std::vector<Entry> entries = {
      {"/seven-hundred", false, std::string(700, 'q')},
      {"/empty", false, ""},
      {long512, false, "long"},
      {slash100, false, "x"},
      {"/folder/sub", true, ""},
      {"/" + std::string(150, 'e'), true, ""},
  };
  std::string bytes = WriteStream(entries);

  // The next header begins right after the 700 data bytes, not at a block boundary.
  ASSERT_GE(bytes.size(), 512u + 700u + 512u);
  EXPECT_EQ(bytes.substr(512 + 700, 6), "/empty");
  // The 512-byte long name is followed at once by the header: no padding block.
  size_t long_at = 512 + 700 + 512;
  // "/empty" has a header and no data, so the long-name record starts at 512 + 700 + 512 = 1724,
  // its data at 2236 and the real header at 2748.
  EXPECT_EQ(bytes[long_at + 167], 'L');
  EXPECT_EQ(bytes.substr(long_at + 512, 512), long512);
  EXPECT_EQ(bytes[long_at + 1024 + 167], '\0');

  std::vector<ReadEntry> got;
  EXPECT_EQ(ReadStream(bytes, &got), -1);  // the stream ends without end blocks
  ASSERT_EQ(got.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].path);
    std::string want_path = entries[i].path;
    // "/folder/sub" comes back as "/folder/sub/", while the 151-byte folder path returns as
    // written and is recognized by its type flag.
    if (entries[i].directory && want_path.size() <= 100) want_path += "/";
    EXPECT_EQ(got[i].path, want_path);
    EXPECT_EQ(got[i].directory, entries[i].directory);
    EXPECT_EQ(got[i].regular, !entries[i].directory);
    EXPECT_EQ(got[i].data, entries[i].data);
  }
}

TEST(TarTest, ReadEndsAndFailures) {
  std::string one = WriteStream({{"/f", false, "abc"}});
  std::string corrupt = one;
  corrupt[10] = 'Z';  // a name byte changes, the checksum no longer matches
  std::string any_magic = one;
  memcpy(&any_magic[268], "nope!!", 6);
  // Recompute the checksum so only the magic differs.
  WriteChecksumDigits(&any_magic);
  const std::string zero(512, '\0');
  // Only a pair of zero blocks gives 1. Running out of bytes gives -1 even after a complete entry,
  // so the entry count is needed to tell a plain end from a failure.
  struct Case {
    const char* label;
    std::string bytes;
    int result;
    size_t entries;
  } cases[] = {
      {"ends after the data", one, -1, 1},
      {"one zero block is skipped", zero + one, -1, 1},
      {"two zero blocks end the stream", one + zero + zero + one, 1, 1},
      {"bad checksum", corrupt, -1, 0},
      {"magic is not checked", any_magic, -1, 1},
      {"short header block", one.substr(0, 300), -1, 0},
      {"empty stream", "", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ReadEntry> got;
    EXPECT_EQ(ReadStream(c.bytes, &got), c.result);
    EXPECT_EQ(got.size(), c.entries);
  }
}

TEST(TarTest, OverlongLongNameRecordIsRefused) {
  // The slash puts this path one byte past the limit; the second path below is exactly at it and
  // must pass. WriteStream expects th_write to accept both, so the refusal comes from the reader.
  std::string path = "/" + std::string(kTarMaxLongName, 'n');  // 4097 bytes
  std::string bytes = WriteStream({{path, false, ""}});
  std::vector<ReadEntry> got;
  // Cleared first, so that the errno check cannot pass on a stale value.
  errno = 0;
  EXPECT_EQ(ReadStream(bytes, &got), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(got.empty());

  std::string ok = "/" + std::string(kTarMaxLongName - 1, 'n');
  got.clear();
  EXPECT_EQ(ReadStream(WriteStream({{ok, false, ""}}), &got), -1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, ok);
}

// An unknown type flag falls back on the file-type bits of the mode: 'x' with 0040755 is a folder,
// with 0100644 a file. A hard link stays neither, despite its regular bits.
TEST(TarTest, ClassifiesReceivedEntries) {
  struct Case {
    const char* label;
    char type;
    const char* mode;
    std::string name;
    bool directory;
    bool regular;
  } cases[] = {
      {"zero type", '\0', "0000644", "/f", false, true},
      {"type 0", '0', "0000644", "/f", false, true},
      {"type 7", '7', "0000644", "/f", false, true},
      {"type 5", '5', "0000755", "/d", true, false},
      {"zero type with slash", '\0', "0000755", "/d/", true, false},
      {"directory bits in mode", 'x', "0040755", "/d", true, false},
      {"regular bits, not a hard link", 'x', "0100644", "/f", false, true},
      {"hard link with regular bits", '1', "0100644", "/f", false, false},
      {"symbolic link", '2', "0000777", "/l", false, false},
      {"fifo", '6', "0000644", "/p", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TAR t;
    // The name is copied without a terminator, so this relies on a new TAR having a zeroed header.
    memcpy(t.header.name, c.name.data(), c.name.size());
    memcpy(t.header.mode, c.mode, 8);
    t.header.typeflag = c.type;
    EXPECT_EQ(th_is_directory(&t), c.directory);
    EXPECT_EQ(th_is_regular(&t), c.regular);
  }
  // The name field of a long path can end in "/" at byte 100 while the path goes on: that is a
  // file, not a directory.
  TAR t;
  std::string path = "/" + std::string(98, 'a') + "/tail";
  memcpy(t.header.name, path.data(), 100);
  t.long_name = path;
  EXPECT_FALSE(th_is_directory(&t));
  EXPECT_TRUE(th_is_regular(&t));
  // The mode field is empty here, so the regular-file bits must come from the classification and
  // not from the header.
  EXPECT_EQ(th_get_mode(&t) & S_IFMT, static_cast<mode_t>(S_IFREG));
}

TEST(TarTest, NumbersInFields) {
  char field[12];
  // Eleven octal digits reach 8^11 - 1 = 8589934591 and the twelfth byte is the terminator; one
  // more would need a twelfth digit.
  EXPECT_TRUE(int_to_oct_nonull(8589934591LL, field, sizeof(field)));  // 8 GiB - 1
  EXPECT_EQ(std::string(field, 12), std::string("77777777777\0", 12));
  EXPECT_EQ(oct_to_int(field, sizeof(field)), 8589934591LL);
  memcpy(field, "ab", 2);
  EXPECT_FALSE(int_to_oct_nonull(8589934592LL, field, sizeof(field)));  // 8 GiB
  EXPECT_FALSE(int_to_oct_nonull(-1, field, sizeof(field)));
  EXPECT_EQ(field[0], 'a');  // untouched on refusal

  // Leading blanks are passed over and parsing stops at the first byte that is no octal digit:
  // octal 17 is 15.
  EXPECT_EQ(oct_to_int("  17 junk", 9), 15);
  EXPECT_EQ(oct_to_int("xyz", 3), 0);
  EXPECT_EQ(oct_to_int("777777777777", 12), 68719476735LL);  // no terminator: 12 digits
}

TEST(TarTest, OpenRefusesReadWrite) {
  TarCallbacks cb = TarClientReadCallbacks();
  TAR* t = nullptr;
  std::istringstream in;
  errno = 0;
  EXPECT_EQ(tar_open_raw(&t, &cb, TAR_GNU, O_RDWR, &in), -1);
  EXPECT_EQ(errno, EINVAL);
  // A refused open leaves the pointer null, so there is no handle to close.
  EXPECT_EQ(t, nullptr);
}

TEST(TarTest, DirnameAndMkdirhier) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {{"file", "."},   {"/file", "/"}, {"///", "/"},
               {"/a/b/", "/a"}, {"a/b", "a"},   {"/a//b", "/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buf[1025];
    ASSERT_NE(tar_dirname(c.path, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, c.parent);
  }
  char buf[1025];
  errno = 0;
  // The path itself must fit: 1025 bytes and a terminator exceed the buffer, although the parent
  // "." would not.
  EXPECT_EQ(tar_dirname(std::string(1025, 'a').c_str(), buf, sizeof(buf)), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  test::TempDir dir;
  // 0 means that folders were made, 1 that the whole path was already there. The doubled slash
  // adds no component, so the second call finds the same folder.
  EXPECT_EQ(mkdirhier(dir.Sub("x//y/z")), 0);
  EXPECT_EQ(mkdirhier(dir.Sub("x/y/z")), 1);
  struct stat st;
  EXPECT_EQ(stat(dir.Sub("x/y/z").c_str(), &st), 0);
  EXPECT_EQ(mkdirhier("/" + std::string(1024, 'a')), -1);
}

TEST(TarTest, ExtractDirMasksModeAndSetsExisting) {
  test::TempDir dir;
  TAR t;
  t.header.typeflag = kTarTypeDirectory;
  memcpy(t.header.mode, "0006755", 8);  // setuid and setgid from a peer
  // The parent "p" does not exist yet, so the extraction has to create it as well.
  std::string target = dir.Sub("p/q");
  EXPECT_EQ(tar_extract_dir(&t, target), 0);
  ASSERT_EQ(mkdir(dir.Sub("existing").c_str(), 0700), 0);
  memcpy(t.header.mode, "0007751", 8);
  EXPECT_EQ(tar_extract_dir(&t, dir.Sub("existing")), 1);
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("existing").c_str(), &st), 0);
  // 0007751 loses its setuid, setgid and sticky bits and replaces the 0700 the folder was made
  // with, so an existing folder takes the entry's mode too.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);

  // The mode left from above has no file-type bits, so a zero type and a name without a final
  // slash make this a file, which tar_extract_dir refuses.
  t.header.typeflag = '\0';
  memcpy(t.header.name, "/f", 2);
  errno = 0;
  EXPECT_EQ(tar_extract_dir(&t, dir.Sub("f")), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace qv
