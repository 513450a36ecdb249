/*
 * Tests QR codes, the file preview and thumbnails with files that are mostly generated on the
 * spot. QR text is encoded, decoded and then read back from a picture through the scanner source.
 * The preview is put into a navigation controller in the harness window and examined through the
 * object names of its widgets at several window sizes. The harness drains pending work after most
 * changes, before the results are read. The thumbnail test needs no window and works in a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>

#include "app/platform/navigation_controller.h"
#include "app/platform/preview_controller.h"
#include "app/platform/qr_code.h"
#include "app/platform/qr_source.h"
#include "app/platform/serial_queue.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/thumbnails.h"
#include "app/platform/window.h"

namespace qv::platform {
namespace {

using testing::UiTestHarness;

// A GIF of two 1x1 frames.
const unsigned char kGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00,
    0x00, 0x00, 0x00, 0xff, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45,
    0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00,
    0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01,
    0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x4c, 0x01, 0x00, 0x3b};

// Bitwise CRC-32 as PNG chunks use it. Subtracting the lowest bit from zero gives a mask of all
// ones or all zeros, so the polynomial is applied only when that bit is set. The thumbnail test
// needs it to repair a header it has edited.
quint32 Crc32(const QByteArray& bytes) {
  quint32 crc = 0xffffffffu;
  for (char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The file is flushed and closed when the function returns, so callers can read it at once. A
// failed open ends only this helper, not the calling test.
void Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(QrTest, DeviceAndFolderTextGoesThroughLibqrencodeAndBackThroughZbar) {
  UiTestHarness ui;
  // Non-ASCII characters, a separator and a space, so an encoding mistake on either side changes
  // the result.
  const QString text = QStringLiteral("设备;/home/u/同步 dir");
  const QImage code = QrCode::encode(text, 4);
  ASSERT_FALSE(code.isNull());
  EXPECT_EQ(QrCode::decode(code), QStringList{text});
  EXPECT_TRUE(QrCode::decode(QImage(100, 100, QImage::Format_RGB32)).isEmpty());
  // Empty text gives a null image, not an empty code.
  EXPECT_TRUE(QrCode::encode("").isNull());

  // The scanner's source: no camera by default, an image file on request, read on its queue.
  QrSource::useNoCamera();
  // The label is how the callbacks below prove which queue they ran on.
  SerialQueue queue("myQueue");
  QString error;
  // With no camera the call fails at once and explains itself through the error string.
  EXPECT_FALSE(QrSource::startReading(
      queue, [](const QString&) {}, &error));
  EXPECT_EQ(error, "camera unavailable");

  const QString file = ui.home() + "/code.png";
  QImage framed(400, 400, QImage::Format_RGB32);
  framed.fill(Qt::white);
  // The temporary painter ends with this statement, so the picture is complete before it is saved.
  // The code sits off centre on white and has to be located by the reader.
  QPainter(&framed).drawImage(40, 60, code);
  ASSERT_TRUE(framed.save(file));
  QrSource::useImageFile(file);
  std::mutex mutex;
  QStringList read;
  std::string read_on;
  ASSERT_TRUE(QrSource::startReading(
      queue,
      [&](const QString& t) {
        // The callback runs on the queue and writes to locals of this test, so the test has to
        // drain before it looks at them or leaves.
        std::lock_guard<std::mutex> lock(mutex);
        read.append(t);
        read_on = SerialQueue::CurrentLabel();
      },
      &error));
  ASSERT_TRUE(ui.drain());
  EXPECT_EQ(read, QStringList{text});
  EXPECT_EQ(read_on, "myQueue");

  // A picture without a code, and a file that is no picture, end the reading with no code.
  const QString blank = ui.home() + "/blank.png";
  ASSERT_TRUE(QImage(200, 200, QImage::Format_RGB32).save(blank));
  Write(ui.home() + "/broken.png", "not a picture");
  for (const QString& path : {blank, ui.home() + "/broken.png"}) {
    SCOPED_TRACE(path.toStdString());
    QrSource::useImageFile(path);
    std::atomic<int> codes{0};
    std::atomic<int> nothing{0};
    std::string nothing_on;
    // Starting succeeds even for a file that is no picture. The failure arrives later through the
    // last callback and not through the return value.
    ASSERT_TRUE(QrSource::startReading(
        queue, [&](const QString&) { ++codes; }, &error,
        [&] {
          nothing_on = SerialQueue::CurrentLabel();
          ++nothing;
        }));
    ASSERT_TRUE(ui.drain());
    // An empty synchronous block returns only after earlier work on the serial queue is done, so
    // the label string is no longer being written when it is read.
    queue.Sync([] {});
    EXPECT_EQ(codes.load(), 0);
    // The ending is reported exactly once for each reading.
    EXPECT_EQ(nothing.load(), 1);
    EXPECT_EQ(nothing_on, "myQueue");
  }
  // The source is a static setting and would otherwise carry over into later tests.
  QrSource::useNoCamera();
}

// Preview source backed by a list of paths. The preview keeps a pointer to it, so the tests detach
// it before it goes out of scope.
class Files : public IPreviewControllerDataSource {
 public:
  QStringList paths;
  int numberOfPreviewItemsInPreviewController(PreviewController*) override { return paths.size(); }
  QString previewControllerPreviewItemAtIndex(PreviewController*, int i) override {
    // An index outside the list gives an empty string instead of an assertion.
    return paths.value(i);
  }
};

TEST(PreviewTest, KindPerFileAndPaging) {
  UiTestHarness ui;
  const QString dir = ui.home();
  QImage png(84, 60, QImage::Format_RGB32);
  png.fill(Qt::blue);
  ASSERT_TRUE(png.save(dir + "/a.png"));
  // The length is passed explicitly because the data contains zero bytes, at which a plain string
  // conversion would stop.
  Write(dir + "/a.gif", QByteArray(reinterpret_cast<const char*>(kGif), sizeof kGif));
  Write(dir + "/notes.txt", QStringLiteral("同步笔记\n<b>not bold</b>\n").toUtf8());
  {
    // The inner scope ends the painter first and then the writer, so the PDF is complete on disk
    // before the preview opens it.
    QPdfWriter pdf(dir + "/doc.pdf");
    QPainter p(&pdf);
    p.drawText(100, 100, "Quorvel");
    pdf.newPage();
    p.drawText(100, 100, "page 2");
  }
  QByteArray binary(2048, '\0');
  binary[0] = 0x7f;
  Write(dir + "/blob.bin", binary);

  struct Case {
    const char* file;
    PreviewController::Kind kind;
    const char* widget;  // objectName of what the page shows
  };
  // The position in this table is also the item index in the preview. The last file is
  // deliberately not created. For the PDF the second page is looked for, since page names count
  // from 0, so finding it shows that more than the first page was built.
  const Case cases[] = {
      {"a.png", PreviewController::Kind::kImage, "previewImage"},
      {"a.gif", PreviewController::Kind::kAnimatedImage, "previewImage"},
      {"notes.txt", PreviewController::Kind::kText, "previewText"},
      {"doc.pdf", PreviewController::Kind::kPdf, "previewPdfPage1"},
      {"blob.bin", PreviewController::Kind::kFacts, "previewFactsName"},
      {"gone.docx", PreviewController::Kind::kMissing, "previewMissing"},
  };
  Files files;
  for (const Case& c : cases) files.paths.append(dir + "/" + c.file);
  auto* preview = new PreviewController;
  preview->setDataSource(&files);
  auto* nav = new NavigationController(new ViewController);
  ui.window().setRootViewController(nav);
  nav->pushViewControllerAnimated(preview, false);
  ui.drain();
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].file);
    // The kind is checked twice: from the path alone, and as the preview reports it for the page
    // on display.
    EXPECT_EQ(PreviewController::kindForPath(files.paths[i]), cases[i].kind);
    // The first item is on display without a tap; the others are reached through the button, which
    // tests the paging as well.
    if (i > 0) {
      ASSERT_TRUE(ui.tap("previewNext"));
    }
    EXPECT_EQ(preview->currentPreviewItemIndex(), i);
    EXPECT_EQ(preview->currentKind(), cases[i].kind);
    EXPECT_NE(ui.find(cases[i].widget), nullptr);
  }
  EXPECT_FALSE(ui.tap("previewNext"));  // the last item
  // Jumps back to the text file without using the buttons.
  preview->setCurrentPreviewItemIndex(2);
  ui.drain();
  auto* text = ui.find<QPlainTextEdit>("previewText");
  ASSERT_NE(text, nullptr);
  // The tags are still there as characters, so the text was not taken for markup.
  EXPECT_TRUE(text->toPlainText().contains("<b>not bold</b>"));
  ui.screenshot("platform_preview_text");

  // A text file over the cap shows its beginning and says so.
  QByteArray lines = QByteArray(63, 'x') + "\n";
  // Each line is 64 bytes, and one line more than the whole lines that fit always passes the cap:
  // a cap of 1000 would give 15 + 1 lines, or 1024 bytes. As the text is ASCII, bytes and
  // characters can be compared directly below.
  Write(dir + "/big.txt", lines.repeated(PreviewController::kTextCap / 64 + 1));
  files.paths = {dir + "/big.txt"};
  // The list has shrunk to one file while item 2 was current, so the index is moved into range
  // before the reload.
  preview->setCurrentPreviewItemIndex(0);
  preview->reloadData();
  ui.drain();
  ASSERT_NE(ui.find<QPlainTextEdit>("previewText"), nullptr);
  EXPECT_EQ(ui.find<QPlainTextEdit>("previewText")->toPlainText().size(),
            PreviewController::kTextCap);
  EXPECT_NE(ui.find("previewTextCut"), nullptr);
  // The preview lives on in the harness window, which is destroyed after the local data source.
  preview->setDataSource(nullptr);
}

// The page takes the whole height between the top of the preview's view and its paging bar,
// and the whole width; an image in it is shown whole, aspect kept, as large as the page allows
// (never enlarged).
void ExpectPageFilledAndImageWhole(UiTestHarness& ui, const QSize& source) {
  QWidget* page = ui.find("previewPage");
  // The bar has no name of its own here and is reached as the parent of its button.
  QWidget* bar = ui.find("previewNext") ? ui.find("previewNext")->parentWidget() : nullptr;
  // A fatal check leaves only this helper; the calling test goes on.
  ASSERT_NE(page, nullptr);
  ASSERT_NE(bar, nullptr);
  QWidget* view = page->parentWidget();
  EXPECT_EQ(page->geometry().top(), 0);
  EXPECT_EQ(page->width(), view->width());
  // QRect's bottom is top + height - 1, so one is added to get the edge where the bar must begin.
  EXPECT_EQ(page->geometry().bottom() + 1, bar->geometry().top());
  EXPECT_EQ(bar->geometry().bottom() + 1, view->height());
  auto* label = ui.find<QLabel>("previewImage");
  ASSERT_NE(label, nullptr);
  const QSize room = label->contentsRect().size();
  const QSize shown = label->pixmap().size();
  // Without this, a label squeezed to almost nothing would satisfy the fitting checks below.
  EXPECT_GT(room.height(), page->height() / 2);
  EXPECT_LE(shown.width(), room.width());
  EXPECT_LE(shown.height(), room.height());
  // An image that fits keeps its own size; a larger one is scaled to the room. A 300 by 1500 image
  // in a room of 300 by 500 becomes 100 by 500.
  const QSize expected = source.width() <= room.width() && source.height() <= room.height()
                             ? source
                             : source.scaled(room, Qt::KeepAspectRatio);
  // One pixel of tolerance allows for different rounding when scaling.
  EXPECT_NEAR(shown.width(), expected.width(), 1);
  EXPECT_NEAR(shown.height(), expected.height(), 1);
}

TEST(PreviewTest, PagesFillTheirAreaAndImagesFitWholeAlsoAfterAResize) {
  UiTestHarness ui;
  // One image too tall, one too wide, and a small one that must not be enlarged.
  const QSize sizes[] = {QSize(300, 1500), QSize(1600, 400), QSize(40, 30)};
  Files files;
  for (const QSize& size : sizes) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    files.paths.append(ui.home() +
                       QStringLiteral("/%1x%2.png").arg(size.width()).arg(size.height()));
    ASSERT_TRUE(image.save(files.paths.last()));
  }
  files.paths.append(ui.home() + "/notes.txt");
  Write(files.paths.last(), "a short note");
  auto* preview = new PreviewController;
  preview->setDataSource(&files);
  auto* nav = new NavigationController(new ViewController);
  ui.window().setRootViewController(nav);
  nav->pushViewControllerAnimated(preview, false);
  ui.drain();
  // A small upright window, a wide one and a larger upright one, so the limiting side changes
  // between rounds.
  for (const QSize& window : {QSize(320, 568), QSize(760, 520), QSize(375, 667)}) {
    ui.window().resize(window);
    ui.drain();
    for (int i = 0; i < static_cast<int>(std::size(sizes)); ++i) {
      SCOPED_TRACE(files.paths[i].toStdString() + " in a window of " +
                   std::to_string(window.width()) + "x" + std::to_string(window.height()));
      // The item is chosen after the window was resized, so this covers layout on display. The
      // later part of the test resizes under a page already shown.
      preview->setCurrentPreviewItemIndex(i);
      ui.drain();
      ExpectPageFilledAndImageWhole(ui, sizes[i]);
    }
  }
  ui.window().resize(760, 520);
  ui.drain();
  preview->setCurrentPreviewItemIndex(0);
  ui.drain();
  ui.screenshot("platform_preview_tall_image_wide_window");
  // The window grows and shrinks under a page already shown: the image follows.
  ui.window().resize(320, 568);
  ui.drain();
  // No item was chosen since the last resize, so the image must have followed the window by
  // itself.
  ExpectPageFilledAndImageWhole(ui, sizes[0]);
  // A text page fills its area as well.
  preview->setCurrentPreviewItemIndex(3);
  ui.drain();
  auto* text = ui.find<QPlainTextEdit>("previewText");
  ASSERT_NE(text, nullptr);
  QWidget* bar = ui.find("previewNext")->parentWidget();
  // The page ends where the bar begins, so the top of the bar is the page height. With a bar at
  // 500 the text must be higher than 400.
  EXPECT_GT(text->height(), (bar->geometry().top()) * 8 / 10);
  preview->setDataSource(nullptr);
}

// Every PDF page is shown whole, its top margin included, from the first display on and after
// the window changed its width: no page label is shorter or narrower than its page.
TEST(PreviewTest, PdfPagesAreWholeOnFirstDisplayAndAfterAResize) {
  UiTestHarness ui;
  const QString path = ui.home() + "/plan.pdf";
  {
    QPdfWriter pdf(path);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    QPainter p(&pdf);
    // Text close to the top edge, so that a page cut off at the top shows in the screenshot.
    p.drawText(0, 200, "the first line, just below the top edge");
    pdf.newPage();
    p.drawText(0, 200, "page 2");
  }
  Files files;
  files.paths = {path};
  for (const QSize& window : {QSize(375, 667), QSize(320, 568), QSize(1000, 700)}) {
    SCOPED_TRACE(std::to_string(window.width()) + "x" + std::to_string(window.height()));
    ui.window().resize(window);
    // Each window size gets a new controller, because the first display at that size is what is
    // being tested.
    auto* preview = new PreviewController;
    preview->setDataSource(&files);
    auto* nav = new NavigationController(new ViewController);
    ui.window().setRootViewController(nav);
    nav->pushViewControllerAnimated(preview, false);
    ui.drain();
    // The first pass keeps the size and checks the initial display; the second makes the window 90
    // wider and checks the new layout.
    for (const QSize& now : {window, QSize(window.width() + 90, window.height())}) {
      ui.window().resize(now);
      ui.drain();
      for (const char* name : {"previewPdfPage0", "previewPdfPage1"}) {
        SCOPED_TRACE(name);
        auto* page = ui.find<QLabel>(QString::fromLatin1(name));
        ASSERT_NE(page, nullptr);
        ASSERT_FALSE(page->pixmap().isNull());
        // A label smaller than its picture would cut the page off.
        EXPECT_GE(page->contentsRect().height(), page->pixmap().height());
        EXPECT_GE(page->contentsRect().width(), page->pixmap().width());
        // The page takes the width the window gives it (less the scroll bar and margins).
        EXPECT_GT(page->pixmap().width(), now.width() / 2);
      }
    }
    ui.screenshot(QStringLiteral("platform_preview_pdf_%1").arg(window.width()));
    preview->setDataSource(nullptr);
    // Removes the old controller before the next round, so that lookups by name find only the new
    // pages.
    ui.window().setRootViewController(nullptr);
    ui.drain();
  }
}

TEST(ThumbnailTest, ScaledDecodingSizeCapAndVideoFrames) {
  QTemporaryDir dir;
  QImage wide(84, 60, QImage::Format_RGB32);
  wide.fill(Qt::red);
  ASSERT_TRUE(wide.save(dir.path() + "/wide.jpg"));
  QImage narrow(30, 50, QImage::Format_RGB32);
  narrow.fill(Qt::green);
  ASSERT_TRUE(narrow.save(dir.path() + "/narrow.png"));
  Thumbnails::Result result;
  // The width is halved from 84 to 42, and the height follows from 60 to 30.
  EXPECT_EQ(Thumbnails::scaledImage(dir.path() + "/wide.jpg", 42, &result).size(), QSize(42, 30));
  EXPECT_EQ(result, Thumbnails::Result::kOk);
  // The limit applies to the width: 30 is below 42, so the image keeps its size although its
  // height of 50 is greater.
  EXPECT_EQ(Thumbnails::scaledImage(dir.path() + "/narrow.png", 42).size(), QSize(30, 50));

  // Past the byte cap the file is not opened for decoding at all (a sparse file costs nothing).
  QFile huge(dir.path() + "/huge.png");
  ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
  // One byte over the cap is the smallest size that must be refused.
  ASSERT_TRUE(huge.resize(Thumbnails::kMaxImageBytes + 1));
  huge.close();
  EXPECT_TRUE(Thumbnails::scaledImage(huge.fileName(), 42, &result).isNull());
  EXPECT_EQ(result, Thumbnails::Result::kTooLarge);
  // A small file that claims enormous dimensions is refused before decoding.
  QImage tall(1, 1, QImage::Format_RGB32);
  // Starts from a valid 1 by 1 picture, so that everything but the edited header stays correct.
  ASSERT_TRUE(tall.save(dir.path() + "/claims.png"));
  QFile claims(dir.path() + "/claims.png");
  ASSERT_TRUE(claims.open(QIODevice::ReadWrite));
  QByteArray bytes = claims.readAll();
  // IHDR width and height at offsets 16 and 20: 20000 x 20000, with the chunk's CRC mended.
  const char dims[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
  // 0x4e20 is 20000, stored with the high byte first as PNG requires.
  bytes.replace(16, 8, QByteArray(dims, 8));
  // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is
  // stored right after them at 29. With a wrong checksum the file could be refused as damaged, and
  // the size check would go untested.
  const quint32 crc = Crc32(bytes.mid(12, 17));
  const char crc_bytes[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  bytes.replace(29, 4, QByteArray(crc_bytes, 4));
  // Reading left the position at the end, where a write would append. The length is unchanged, so
  // writing from the start replaces the whole file.
  claims.seek(0);
  claims.write(bytes);
  claims.close();
  EXPECT_TRUE(Thumbnails::scaledImage(claims.fileName(), 42, &result).isNull());
  // The same result as for too many bytes; 20000 by 20000 would mean 400 million pixels to decode.
  EXPECT_EQ(result, Thumbnails::Result::kTooLarge);
  EXPECT_TRUE(Thumbnails::scaledImage(dir.path() + "/none.png", 42, &result).isNull());
  // A missing file is reported differently from one that is too large.
  EXPECT_EQ(result, Thumbnails::Result::kUnreadable);

  // Not a video: no frame, no crash.
  Write(dir.path() + "/fake.mp4", QByteArray(4096, 'v'));
  EXPECT_TRUE(Thumbnails::firstVideoFrame(dir.path() + "/fake.mp4").isNull());
  EXPECT_TRUE(Thumbnails::firstVideoFrame(dir.path() + "/missing.mp4").isNull());
}

}  // namespace
}  // namespace qv::platform
