// The browse cell: its two layouts switched without duplicating rules, the star with caption
// and colour, and the icon, folder icon or thumbnail it shows.
#include "app/screens/browser/browse_cell.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include "app/platform/plain_text.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/screens/browser/thumbnail_cache.h"
#include "app/shell/image_with_type.h"
#include "app/shell/sync_models.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

shell::FileMetaIOS Entry(const QString& name, int type, bool favourite, bool local) {
  shell::FileMetaIOS meta;
  meta.name = name;
  meta.path = QStringLiteral("/dir/") + name;
  meta.type = type;
  meta.isFavourited = favourite;
  meta.is_local = local;
  return meta;
}

TEST(BrowseCellTest, TheTipSwitchesLayoutsWithoutDuplicatingRules) {
  UiTestHarness ui;
  BrowseCell cell;
  cell.awakeFromNib();
  cell.resize(320, 70);
  EXPECT_FALSE(cell.isDownloading());
  EXPECT_TRUE(cell.downloadingTip->isHidden());
  EXPECT_EQ(cell.normalConstraints, cell.contentConstraints());
  EXPECT_EQ(6, cell.constraintsWhenDownloading.size());
  for (int round = 0; round < 2; ++round) {
    cell.updateDownloadingStatus(true);
    cell.updateDownloadingStatus(true);
    EXPECT_TRUE(cell.isDownloading());
    EXPECT_FALSE(cell.downloadingTip->isHidden());
    EXPECT_EQ(QStringLiteral("正在下载中"), cell.downloadingTip->text());
    EXPECT_EQ(cell.constraintsWhenDownloading, cell.contentConstraints());
    // The name sits above the tip.
    EXPECT_LT(cell.filename->geometry().bottom(), cell.downloadingTip->geometry().top() + 1);
    cell.updateDownloadingStatus(false);
    cell.updateDownloadingStatus(false);
    EXPECT_TRUE(cell.downloadingTip->isHidden());
    EXPECT_EQ(cell.normalConstraints, cell.contentConstraints());
    // Centred again.
    EXPECT_NEAR(cell.contentView()->height() / 2.0, cell.filename->geometry().center().y(), 1.0);
  }
  // Adding or removing rules the content view already holds or lacks changes nothing.
  cell.addConstraintsForContentView(cell.normalConstraints);
  cell.removeConstraintsForContentView(cell.constraintsWhenDownloading);
  EXPECT_EQ(cell.normalConstraints, cell.contentConstraints());
}

// While this device's folder of the sync is missing, waits for its records or cannot be read or
// written nothing downloads: a favourite without its local copy says why, in the sync list's
// words, cut to a phone's row with the whole text as the tooltip; once the folder is back it is
// downloading again. A folder this device cannot read or write keeps no local copy in step
// either: its favourites with one say so too.
TEST(BrowseCellTest, TheTipSaysWhyAFavouriteWaitsWhileItsFolderCannotSync) {
  UiTestHarness ui;
  BrowseCell cell;
  cell.awakeFromNib();
  cell.resize(320, 70);
  cell.show();
  ui.drain();
  const struct {
    int state;
    const char* tip;
  } cases[] = {{ERR_FOLDER_NOT_MOUNTED, "同步目录不在或所在的磁盘没有挂载"},
               {ERR_TREE_AWAITING_COPY, "目录正在等待其他设备送回它的记录"},
               {ERR_PERMISSION_DENY,
                "这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限"},
               {0, "正在下载中"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    cell.setFolderState(c.state);
    cell.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, false), nullptr);
    EXPECT_TRUE(cell.isDownloading());
    EXPECT_FALSE(cell.downloadingTip->isHidden());
    EXPECT_EQ(QString::fromUtf8(c.tip), platform::FullText(cell.downloadingTip));
    const QString shown = cell.downloadingTip->text();
    EXPECT_LE(cell.downloadingTip->fontMetrics().horizontalAdvance(shown),
              cell.downloadingTip->width());
    if (shown != QString::fromUtf8(c.tip)) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      EXPECT_EQ(QString::fromUtf8(c.tip), cell.downloadingTip->toolTip());
    }
  }
  // A state that changes under a shown tip changes the tip; a local copy shows none.
  cell.setFolderState(ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(QStringLiteral("同步目录不在或所在的磁盘没有挂载"),
            platform::FullText(cell.downloadingTip));
  cell.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, true), nullptr);
  EXPECT_FALSE(cell.isDownloading());
  EXPECT_TRUE(cell.downloadingTip->isHidden());
  cell.setFolderState(ERR_PERMISSION_DENY);
  cell.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, true), nullptr);
  EXPECT_FALSE(cell.downloadingTip->isHidden());
  EXPECT_EQ(
      QStringLiteral("这台设备不能读写同步目录：请检查它所在的磁盘是否只读，以及目录和文件的权限"),
      platform::FullText(cell.downloadingTip));
  // Nor does a file that is no favourite say anything, whatever the folder's state.
  cell.setupWith(Entry(QStringLiteral("plain.txt"), 0, false, true), nullptr);
  EXPECT_TRUE(cell.downloadingTip->isHidden());
}

TEST(BrowseCellTest, StarCaptionColourAndIcons) {
  UiTestHarness ui;
  BrowseCell cell;
  cell.awakeFromNib();
  EXPECT_FALSE(cell.favored());
  EXPECT_EQ(QStringLiteral("收藏"), cell.favorTitle->text());

  cell.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, false), nullptr);
  EXPECT_TRUE(cell.favored());
  EXPECT_EQ(QStringLiteral("已收藏"), cell.favorTitle->text());
  EXPECT_EQ(BrowseCell::favoredColor(true), cell.favorTitle->palette().color(QPalette::WindowText));
  EXPECT_TRUE(cell.isDownloading());  // a favourite without a local copy
  EXPECT_EQ(QStringLiteral("fav.txt"), cell.filename->text());
  EXPECT_EQ(shell::ImageWithType::iconForFilename(QStringLiteral("fav.txt")).toImage(),
            cell.icon->pixmap().toImage());

  cell.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, true), nullptr);
  EXPECT_FALSE(cell.isDownloading());
  cell.setupWith(Entry(QStringLiteral("plain.txt"), 0, false, false), nullptr);
  EXPECT_FALSE(cell.favored());
  EXPECT_EQ(QStringLiteral("收藏"), cell.favorTitle->text());
  EXPECT_EQ(BrowseCell::favoredColor(false),
            cell.favorTitle->palette().color(QPalette::WindowText));
  EXPECT_FALSE(cell.isDownloading());

  // A favourite folder not yet here: folder icon, star and the tip, as the flags say.
  cell.setupWith(Entry(QStringLiteral("dir"), 1, true, false), nullptr);
  EXPECT_EQ(shell::ImageWithType::iconForFolder(false).toImage(), cell.icon->pixmap().toImage());
  EXPECT_TRUE(cell.favored());
  EXPECT_TRUE(cell.isDownloading());

  // A thumbnail in the cache wins over the icon; without the cache the icon shows.
  ThumbnailCache cache;
  shell::Thumbnail thumb;
  thumb.image = QImage(42, 30, QImage::Format_RGB32);
  thumb.image.fill(Qt::blue);
  cache.insert(QStringLiteral("/dir/p.png"), thumb);
  cell.setupWith(Entry(QStringLiteral("p.png"), 0, false, true), &cache);
  EXPECT_EQ(thumb.image, cell.icon->pixmap().toImage().convertToFormat(QImage::Format_RGB32));
  cell.setupWith(Entry(QStringLiteral("p.png"), 0, false, true), nullptr);
  EXPECT_EQ(shell::ImageWithType::iconForFilename(QStringLiteral("p.png")).toImage(),
            cell.icon->pixmap().toImage());
}

// Rows of a picture of text that hold a dark pixel: the height of what is drawn.
int InkRows(const QImage& image) {
  int rows = 0;
  for (int y = 0; y < image.height(); ++y) {
    bool ink = false;
    for (int x = 0; x < image.width() && !ink; ++x) ink = qGray(image.pixel(x, y)) < 160;
    rows += ink;
  }
  return rows;
}

// A name mixing Chinese and "_" is drawn whole, in either layout: the Chinese glyphs come from a
// taller font, and a label only as tall as its own font cut the underscore off below. The label
// must show every row of ink the same text shows with room to spare.
TEST(BrowseCellTest, ANameMixingChineseAndAnUnderscoreIsDrawnWhole) {
  UiTestHarness ui;
  for (bool downloading : {false, true}) {
    SCOPED_TRACE(downloading);
    BrowseCell cell;
    cell.awakeFromNib();
    cell.resize(320, 70);
    cell.setupWith(Entry(QStringLiteral("文件_01.bin"), 0, downloading, false), nullptr);
    // Grabbing lays the cell out first, as showing it would.
    const int shown = InkRows(cell.filename->grab().toImage());
    // The same text drawn as the label draws it, in a picture taller by an even number of pixels
    // (so that the text lies whole pixels lower and is rasterised the same).
    const QRect room(0, 0, cell.filename->width(), cell.filename->height() + 40);
    QImage roomy(room.size(), QImage::Format_RGB32);
    roomy.fill(Qt::white);
    {
      QPainter painter(&roomy);
      painter.setFont(cell.filename->font());
      painter.setPen(Qt::black);
      painter.drawText(room, static_cast<int>(cell.filename->alignment()),
                       QStringLiteral("文件_01.bin"));
    }
    EXPECT_GT(shown, 0);
    EXPECT_EQ(InkRows(roomy), shown) << "label " << cell.filename->height() << " px high";
  }
}

// A cell that showed a favourite and comes back from the reuse pool for an entry that is not one
// shows its caption exactly as a new cell does.
TEST(BrowseCellTest, AReusedCellShowsTheCaptionAsANewOne) {
  UiTestHarness ui;
  BrowseCell fresh;
  fresh.awakeFromNib();
  fresh.resize(320, 70);
  fresh.setupWith(Entry(QStringLiteral("plain.txt"), 0, false, true), nullptr);
  BrowseCell reused;
  reused.awakeFromNib();
  reused.resize(320, 70);
  reused.setupWith(Entry(QStringLiteral("fav.txt"), 0, true, true), nullptr);
  reused.prepareForReuse();  // as the table does when it hands the cell out again
  reused.setupWith(Entry(QStringLiteral("plain.txt"), 0, false, true), nullptr);
  EXPECT_EQ(QStringLiteral("收藏"), reused.favorTitle->text());
  EXPECT_EQ(fresh.favorTitle->grab().toImage(), reused.favorTitle->grab().toImage())
      << "the caption keeps the colour of the favourite it showed";
  EXPECT_EQ(fresh.favor->grab().toImage(), reused.favor->grab().toImage());
}

}  // namespace
}  // namespace qv::screens
