// File facts: icon names by extension, the icon cache, thumbnails of images and GIF files, and
// size texts with their log line on failure.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/testing/ui_test_harness.h"
#include "app/shell/get_file_meta.h"
#include "app/shell/image_with_type.h"
#include "app/shell/platform_log.h"
#include "core/foundation/base/log.h"

namespace qv::shell {
namespace {

// Collects the core log's lines with their levels. The mutex guards the list against logging from
// several threads, and lines() returns a copy, so callers read it without the lock.
class CoreLines : public ILogger {
 public:
  void AppendToLog(int level, const char*, int, const char*, int, const char* msg,
                   size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is copied by its length, so it needs no terminating zero and stays valid after the
    // call.
    lines_.push_back({level, std::string(msg, len)});
  }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Case is ignored, and a name that starts with its dot still has an extension. Dots in folder
// names do not count: "/photos.png/notes" gets the generic icon. "jpeg" is not among the image
// endings, while "jpg" is.
TEST(FileFactsTest, IconNamesFollowTheLastDot) {
  const struct {
    const char* name;
    const char* icon;  // nullptr: no icon name
  } cases[] = {
      {"archive.TXT", "icon-file-text"},
      {"movie.MOV", "icon-file-video"},
      {"slides.pptx", "icon-file-pdf"},
      {"photo.jpeg", "icon-file-generic"},
      {"Photo.JPG", "icon-file-image"},
      {"a.tar.gz", "icon-file-generic"},
      {".txt", "icon-file-text"},
      {"report.", "icon-file-generic"},
      {"a.b.", "icon-file-generic"},
      {"README", "icon-file-generic"},
      {"", nullptr},
      {"/x/y/clip.mob", "icon-file-video"},
      {"scan.mac", "icon-file-image"},
      {"song.wma", "icon-file-music"},
      {"sheet.xlsx", "icon-file-excel"},
      {"letter.wps", "icon-file-word"},
      {"a..png", "icon-file-image"},
      {"x.other", "icon-file-generic"},
      {"/photos.png/notes", "icon-file-generic"},
      {"/a.b/c.d.Mp4", "icon-file-video"},
      {".", "icon-file-generic"},
      {"..", "icon-file-generic"},
  };
  for (const auto& c : cases) {
    const QString name = QString::fromUtf8(c.name);
    // An empty name gives a null string, which is different from the generic icon given to a name
    // without an extension.
    if (c.icon == nullptr) {
      EXPECT_TRUE(ImageWithType::iconNameForFile(name).isNull()) << c.name;
    } else {
      EXPECT_EQ(QString::fromLatin1(c.icon), ImageWithType::iconNameForFile(name)) << c.name;
    }
  }
  EXPECT_TRUE(ImageWithType::fileIsImage(QStringLiteral("a.PNG")));
  EXPECT_FALSE(ImageWithType::fileIsImage(QStringLiteral("a.jpeg")));
  EXPECT_TRUE(ImageWithType::fileIsVideo(QStringLiteral("a.mkv")));
  EXPECT_FALSE(ImageWithType::fileIsVideo(QStringLiteral("a.mp3")));
}

TEST(FileFactsTest, IconsAreLoadedOncePerIconName) {
  platform::testing::UiTestHarness ui;
  EXPECT_TRUE(ImageWithType::iconForFilename(QString()).isNull());
  const QPixmap a = ImageWithType::iconForFilename(QStringLiteral("a.txt"));
  ASSERT_FALSE(a.isNull());
  // Counted after the first load, so a second file with the same icon must leave the number
  // unchanged.
  const int cached = ImageWithType::iconCacheCount();
  const QPixmap b = ImageWithType::iconForFilename(QStringLiteral("b.cpp"));
  EXPECT_EQ(a.cacheKey(), b.cacheKey());  // the same icon, shared
  EXPECT_EQ(cached, ImageWithType::iconCacheCount());
  ImageWithType::iconForFilename(QStringLiteral("c.pdf"));
  // The cache may already hold this icon from earlier in the process. The expression accepts no
  // growth or growth by one, and fails on anything else.
  EXPECT_EQ(cached + (ImageWithType::iconCacheCount() > cached ? 1 : 0),
            ImageWithType::iconCacheCount());
  EXPECT_FALSE(ImageWithType::iconForFolder(false).isNull());
  EXPECT_FALSE(ImageWithType::iconForFolder(true).isNull());
  // Compared by content, because two distinct pixmaps could still show the same picture.
  EXPECT_NE(ImageWithType::iconForFolder(false).toImage(),
            ImageWithType::iconForFolder(true).toImage());
}

// A one-colour GIF of the size. Qt reads GIF files but does not write them, so the test writes
// its own: every pixel is a literal code, with a clear code every two pixels so codes stay 3 bits.
QByteArray SolidGif(int w, int h) {
  QByteArray gif("GIF89a");
  // GIF stores its 16-bit numbers with the low byte first.
  auto le16 = [&gif](int v) {
    gif.append(static_cast<char>(v & 0xff));
    gif.append(static_cast<char>((v >> 8) & 0xff));
  };
  le16(w);
  le16(h);
  gif.append(static_cast<char>(0x80));  // a global table of two colours
  gif.append('\0');
  gif.append('\0');
  // The length is given because the data contains zero bytes, at which a plain string would end.
  gif.append(QByteArray("\xff\x00\x00\x00\x00\x00", 6));
  gif.append(',');
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  gif.append('\0');
  gif.append('\x02');  // minimum code size
  QByteArray data;
  uint32_t bits = 0;
  int count = 0;
  // Packs 3-bit codes with the lowest bits first, each new code above the bits still waiting. The
  // codes 4, 0, 0 make 9 bits: one byte, 0x04, goes out and one bit stays. At most 7 bits wait
  // before a call, so 32 bits are ample.
  auto put = [&](int code) {
    bits |= static_cast<uint32_t>(code) << count;
    count += 3;
    while (count >= 8) {
      data.append(static_cast<char>(bits & 0xff));
      bits >>= 8;
      count -= 8;
    }
  };
  for (int i = 0; i < w * h; ++i) {
    // With a minimum code size of 2, code 4 clears the decoder's table and code 5 ends the data.
    // Clearing before each pair of pixels keeps the table from reaching code 8, which would need 4
    // bits.
    if (i % 2 == 0) put(4);
    put(0);
  }
  put(5);
  // The last bits rarely fill a byte; they go out with zeros above them.
  if (count > 0) data.append(static_cast<char>(bits & 0xff));
  // Each block starts with its length in one byte, so it holds at most 255 bytes. An 84 by 60
  // image has 5040 pixels, 2520 clear codes and one end code: 22683 bits, or 2836 bytes, in 12
  // blocks.
  for (int at = 0; at < data.size(); at += 255) {
    const QByteArray block = data.mid(at, 255);
    gif.append(static_cast<char>(block.size()));
    gif.append(block);
  }
  // A block of length zero ends the image data, and the semicolon ends the file.
  gif.append('\0');
  gif.append(';');
  return gif;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  // Capturing lasts for the whole test, so ReadFailures gives a running total and not the failures
  // since the last check.
  void SetUp() override { StartCapturingPlatformLog(); }
  void TearDown() override { StopCapturingPlatformLog(); }
  // The format decides the content whatever ending the name has, so tests can put GIF data under
  // different names.
  QString Image(const QString& name, int w, int h, const char* format) {
    if (QByteArray(format) == "GIF") {
      const QString path = dir_.path() + QLatin1Char('/') + name;
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      // The file is closed, and so flushed, when it goes out of scope on return, before a caller
      // reads it.
      f.write(SolidGif(w, h));
      return path;
    }
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString path = dir_.path() + QLatin1Char('/') + name;
    EXPECT_TRUE(image.save(path, format));
    return path;
  }
  static int ReadFailures() {
    int n = 0;
    for (const QString& line : CapturedPlatformLog()) {
      // The comparison adds 1 for a matching line and 0 otherwise.
      n += line.startsWith(QStringLiteral("failed to read image("));
    }
    return n;
  }
  QTemporaryDir dir_;
};

TEST_F(ThumbnailTest, ImagesFitTheWidthAndAreNeverEnlarged) {
  const QSize fit(42, 42);
  // 50 is taller than the 42 asked for, yet the image keeps its size because its width of 30 fits.
  Thumbnail narrow = ImageWithType::imageWithImage(Image("narrow.png", 30, 50, "PNG"), fit);
  EXPECT_EQ(QSize(30, 50), narrow.image.size());
  // The width is halved from 84 to 42, and the height follows from 60 to 30.
  Thumbnail wide = ImageWithType::imageWithImage(Image("wide.png", 84, 60, "PNG"), fit);
  EXPECT_EQ(QSize(42, 30), wide.image.size());
  EXPECT_FALSE(wide.isAnimated());
  // The height of the size does not count.
  EXPECT_EQ(
      QSize(42, 30),
      ImageWithType::imageWithImage(QImage(84, 60, QImage::Format_RGB32), QSize(42, 5)).size());
  EXPECT_EQ(QSize(30, 10),
            ImageWithType::imageWithImage(QImage(30, 10, QImage::Format_ARGB32), fit).size());
  EXPECT_EQ(0, ReadFailures());
}

TEST_F(ThumbnailTest, OnlyALowerCaseGifEndingIsAnimatedAtItsOwnSize) {
  Thumbnail gif = ImageWithType::imageWithImage(Image("a.gif", 84, 60, "GIF"), QSize(42, 42));
  EXPECT_TRUE(gif.isAnimated());
  EXPECT_EQ(QSize(84, 60), gif.image.size());
  // Both files hold the same data as a.gif, so the name alone decides. They are read as still
  // images and scaled to the width of 42, while the animated one kept 84 by 60.
  for (const char* name : {"a.GIF", "a.gif.gif"}) {
    Thumbnail still = ImageWithType::imageWithImage(Image(QString::fromLatin1(name), 84, 60, "GIF"),
                                                    QSize(42, 42));
    EXPECT_FALSE(still.isAnimated()) << name;
    EXPECT_EQ(QSize(42, 30), still.image.size()) << name;
  }
  EXPECT_EQ(0, ReadFailures());
  // The lower-case ending takes the animated route, which must also report a missing file, with
  // one line.
  Thumbnail missing =
      ImageWithType::imageWithImage(dir_.path() + QStringLiteral("/gone.gif"), QSize(42, 42));
  EXPECT_TRUE(missing.isNull());
  EXPECT_EQ(1, ReadFailures());
  // Something that is no image at all.
  QFile junk(dir_.path() + QStringLiteral("/junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not an image");
  // Closing flushes the text, so the reader sees the full content. The name has an image ending,
  // which leaves the content as the reason to fail.
  junk.close();
  EXPECT_TRUE(ImageWithType::imageWithImage(junk.fileName(), QSize(42, 42)).isNull());
  EXPECT_EQ(2, ReadFailures());
  EXPECT_TRUE(ImageWithType::imageWithVideo(junk.fileName(), QSize(42, 42)).isNull());
}

TEST(FileMetaTest, SizeTextsAndTheirFailure) {
  QTemporaryDir dir;
  const struct {
    qint64 size;
    const char* text;
  } cases[] = {{0, "0B"},           {1024, "1024B"},
               {1025, "1.00KB"},    {1048576, "1024.00KB"},
               {1048577, "1.00MB"}, {3 * 1048576 + 524288, "3.50MB"}};
  // A limit belongs to the smaller unit: 1024 bytes stay in bytes, and 1025 become 1025 / 1024,
  // shown as 1.00KB. In the same way 1048576 bytes are still 1024.00KB, and one more byte moves to
  // MB.
  for (const auto& c : cases) {
    const QString path = dir.path() + QStringLiteral("/f%1").arg(c.size);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Resizing sets the length without writing that many bytes.
    ASSERT_TRUE(f.resize(c.size));
    f.close();
    EXPECT_EQ(QString::fromLatin1(c.text), GetFileMeta::fileSizeInMegaBytes(path)) << c.size;
  }
  CoreLines lines;
  LogInitialize(&lines);
  const QString gone = dir.path() + QStringLiteral("/gone");
  EXPECT_TRUE(GetFileMeta::fileSizeInMegaBytes(gone).isNull());
  EXPECT_TRUE(GetFileMeta::fileMTimeWithFormat(gone, {}).isNull());
  // The logger is a local object, so it is taken out before the test ends and the pointer would
  // dangle.
  LogInitialize(nullptr);
  const auto seen = lines.lines();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(LOG_INFO, seen[0].first);
  // Searched for as a part of the line, since the error text that follows depends on the system.
  EXPECT_NE(std::string::npos,
            seen[0].second.find("[PRINT FROM UI :~]  failed to retrieve attributes for file: (" +
                                gone.toStdString() + "), error: ("));
}

TEST(FileMetaTest, TimesAndAttributesOfFilesAndFileSystems) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/f.txt");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("12345");
  f.close();
  const QDateTime when(QDate(2020, 2, 3), QTime(4, 5, 6));
  // The time is set in a second opening, after the content was written and closed, so that no late
  // write replaces it. setFileTime needs an open file.
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
  f.close();
  EXPECT_EQ(QStringLiteral("2020-02-03 04:05:06"),
            GetFileMeta::fileMTimeWithFormat(path, [](const QDateTime& t) {
              return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            }));
  const QVariantMap attributes = GetFileMeta::attributesOfFile(path);
  EXPECT_EQ(QStringLiteral("NSFileTypeRegular"), attributes.value(QStringLiteral("type")));
  EXPECT_EQ(5, attributes.value(QStringLiteral("size")).toLongLong());
  ASSERT_TRUE(QFile::link(path, dir.path() + QStringLiteral("/link")));
  // The link itself is described, not the regular file it points to.
  EXPECT_EQ(QStringLiteral("NSFileTypeSymbolicLink"),
            GetFileMeta::attributesOfFile(dir.path() + QStringLiteral("/link"))
                .value(QStringLiteral("type")));
  // The size depends on the machine, so being positive is all that can be checked.
  EXPECT_GT(GetFileMeta::attributesOfFileSystemForPath(path)
                .value(QStringLiteral("systemSize"))
                .toLongLong(),
            0);
  StartCapturingPlatformLog();
  EXPECT_TRUE(GetFileMeta::attributesOfFile(dir.path() + QStringLiteral("/gone")).isEmpty());
  EXPECT_TRUE(GetFileMeta::attributesOfFileSystemForPath(QString()).isEmpty());
  const QStringList log = CapturedPlatformLog();
  StopCapturingPlatformLog();
  // The missing file and the empty path log one line each.
  ASSERT_EQ(2, log.size());
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("error looking up attributes of file(")));
}

}  // namespace
}  // namespace qv::shell
