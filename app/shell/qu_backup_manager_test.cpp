// The backup manager over in-memory sources: the shared accessor is inactive; an object groups a
// library by day, counts changes against its image, exports songs and reads assets in chunks.
#include "app/shell/qu_backup_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <map>
#include <memory>
#include <thread>

#include "app/platform/notification_center.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/platform/work_pool.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_kernel.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

// Serves its bytes from memory, so a test fixes the exact size and content that AssetIo reads and
// the day under which the manager files the item.
class FakeAsset : public IAsset {
 public:
  FakeAsset(QString url, AssetType type, QDateTime date, QByteArray bytes = {})
      : url_(std::move(url)), type_(type), date_(std::move(date)), bytes_(std::move(bytes)) {}
  QString url() const override { return url_; }
  QString fileName() const override { return url_.section(QLatin1Char('/'), -1); }
  AssetType type() const override { return type_; }
  QDateTime date() const override { return date_; }
  qint64 getBytes(char* buffer, qint64 offset, qint64 length) const override {
    // Cut to what is left after offset: of 2049 bytes, a request for 1024 at offset 2048 gets 1.
    // An offset at or past the end gives 0, the empty read that tells a reader to stop; the outer
    // max keeps a negative remainder out of memcpy.
    const qint64 n = std::max<qint64>(0, std::min<qint64>(length, bytes_.size() - offset));
    if (n > 0) memcpy(buffer, bytes_.constData() + offset, n);
    return n;
  }

 private:
  QString url_;
  AssetType type_;
  QDateTime date_;
  QByteArray bytes_;
};

class FakeGroup : public IAssetsGroup {
 public:
  QString name() const override { return QStringLiteral("Camera Roll"); }
  int numberOfAssets() const override { return static_cast<int>(assets.size()); }
  void enumerateAssets(const std::function<void(const AssetRef&)>& each) override {
    for (const AssetRef& a : assets) each(a);
    // A null asset marks the end of the group. It is sent even when the group holds nothing, so an
    // empty group still reports that it is finished.
    each(nullptr);
  }
  std::vector<AssetRef> assets;
};

class FakeLibrary : public IAssetsLibrary {
 public:
  // Runs on the caller's thread and returns after the closing null group. The type mask is ignored
  // and the failure callback is never called, so the groups a test sets are delivered whatever
  // setAssetGroupType holds.
  void enumerateGroupsWithTypes(unsigned, const std::function<void(const AssetsGroupRef&)>& each,
                                const std::function<void(const QString&)>&) override {
    for (const auto& g : groups) each(g);
    each(nullptr);
  }
  AssetsGroupRef groupForUrl(const QString&) override { return nullptr; }
  AssetRef assetForUrl(const QString&) override { return nullptr; }
  std::vector<std::shared_ptr<FakeGroup>> groups;
};

class FakeSession : public IExportSession {
 public:
  FakeSession(QString output, ExportState result) : output_(std::move(output)), result_(result) {}
  // Leaves a file at the output path before reporting either result, so a failed export has
  // something for the manager to remove. The completion runs inside this call, and no member is
  // touched after it, which lets tests check the outcome straight away.
  void exportAsynchronously(std::function<void(ExportState)> completion) override {
    QFile partial(output_);
    if (partial.open(QIODevice::WriteOnly)) partial.write("partial");
    partial.close();
    completion(result_);
  }

 private:
  QString output_;
  ExportState result_;
};

class FakeMedia : public IMediaLibrary {
 public:
  std::vector<MediaItem> items() override { return songs; }
  void beginGeneratingLibraryChangeNotifications() override { ++begins; }
  void endGeneratingLibraryChangeNotifications() override { ++ends; }
  std::unique_ptr<IExportSession> makeExportSession(const MediaItem&,
                                                    const QString& output) override {
    // Recording the path shows whether a session was asked for at all: a skipped song leaves the
    // list unchanged. The session copies the result here, so a test must set it before it starts
    // the export.
    outputs.append(output);
    return std::make_unique<FakeSession>(output, result);
  }
  std::vector<MediaItem> songs;
  QStringList outputs;
  ExportState result = ExportState::kCompleted;
  int begins = 0;
  int ends = 0;
};

// Sets the time to ten o'clock, so assets built with the same day differ by URL and type but not
// by date.
AssetRef Asset(const char* url, AssetType type, QDate day, QByteArray bytes = {}) {
  return std::make_shared<FakeAsset>(QString::fromLatin1(url), type, QDateTime(day, QTime(10, 0)),
                                     std::move(bytes));
}

// The sources are shared with the manager, so a test can fill the library or the songs after the
// manager is built. There is no address book here; the contact tests build their own manager.
class BackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness is created first and released last, so the kernel resets and the manager's whole
    // life fall inside it.
    harness_ = std::make_unique<UiTestHarness>();
    QuKernel::ResetForTesting();
    library_ = std::make_shared<FakeLibrary>();
    media_ = std::make_shared<FakeMedia>();
    manager_ =
        std::make_unique<QuBackupManager>(QuBackupManager::Sources{library_, media_, nullptr});
    // Without a suite the change count is not kept, and the tests that read assetsChangeCntPersist
    // would have nothing to check.
    manager_->setPersistData(QStringLiteral("BackupTest"));
  }
  void TearDown() override {
    // Work still on the pool may use the manager, so it has to finish before the manager is
    // destroyed.
    platform::WorkPool::Global().WaitIdle(10000);
    manager_.reset();
    QuKernel::ResetForTesting();
    harness_.reset();
  }
  // Reloads and waits for the end of the enumeration.
  void Reload() {
    // The pool must be idle before the drain, because its tasks may still queue work for the main
    // thread. A wait that runs out fails the test but returns only from this helper, not from the
    // calling test.
    manager_->reloadAssets();
    ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
    harness_->drain();
  }

  std::unique_ptr<UiTestHarness> harness_;
  std::shared_ptr<FakeLibrary> library_;
  std::shared_ptr<FakeMedia> media_;
  std::unique_ptr<QuBackupManager> manager_;
};

TEST(QuBackupManagerSharedTest, SharedManagerIsInactive) {
  EXPECT_EQ(nullptr, QuBackupManager::getInstance());
  EXPECT_EQ(nullptr, QuBackupManager::init());
}

TEST_F(BackupManagerTest, OneDaysAssetsShareAKeyAndOnlyPhotosAndVideosCount) {
  auto group = std::make_shared<FakeGroup>();
  const QDate may17(2015, 5, 17);
  // The unknown item is left out, so 17 May keeps two and 16 May one: two keys and three assets in
  // all.
  group->assets = {Asset("lib://a/IMG_1.JPG", AssetType::kPhoto, may17),
                   Asset("lib://a/VID_2.MOV", AssetType::kVideo, may17),
                   Asset("lib://a/X_3", AssetType::kUnknown, may17),
                   Asset("lib://a/IMG_4.JPG", AssetType::kPhoto, QDate(2015, 5, 16))};
  library_->groups = {group, std::make_shared<FakeGroup>()};  // an empty group too
  Reload();
  const auto groups = manager_->alGroups();
  ASSERT_EQ(2, groups.size());
  // Month and day are padded to two digits and come before the year, so keys in a map sort by
  // month and day first.
  const QString day = QStringLiteral("05 月 17 日, 2015 年");
  ASSERT_TRUE(groups.contains(day));
  EXPECT_EQ(2, groups[day].size());
  EXPECT_EQ(3, manager_->assetsCntLocal());
  EXPECT_EQ(0, manager_->assetEnumeratingGroupsNum());
  // The metadata list runs parallel to the asset list of the same day, in enumeration order, so
  // index 1 is the video.
  EXPECT_EQ(QStringLiteral("ALAssetTypeVideo"),
            manager_->alMetadata()[day][1].value(kAssetPropertyType).toString());
  // A first detection against the empty image counts the three additions.
  EXPECT_EQ(3, manager_->assetsChangeCntPersist());
}

TEST_F(BackupManagerTest, FirstDetectionWithoutAnImageCountsOnlyAdditions) {
  auto group = std::make_shared<FakeGroup>();
  group->assets = {Asset("u/1", AssetType::kPhoto, QDate(2015, 5, 17)),
                   Asset("u/2", AssetType::kPhoto, QDate(2015, 5, 17)),
                   Asset("u/3", AssetType::kVideo, QDate(2015, 5, 16))};
  // Called directly instead of through a reload, so no image has been loaded when the comparison
  // starts.
  manager_->enumurateGroupIntoAlGroupsForKey(group);
  EXPECT_FALSE(manager_->alGroupsImage().has_value());
  // Comparing also replaces the image with the groups just loaded. That is why the image has a
  // value on the next line and why the second comparison finds no difference.
  EXPECT_EQ(3, manager_->compareLoadedAssetsWithLastImage());
  EXPECT_EQ(2, manager_->alGroupsImage()->value(QStringLiteral("05 月 17 日, 2015 年")).size());
  // Nothing changed since: nothing counts.
  EXPECT_EQ(0, manager_->compareLoadedAssetsWithLastImage());
}

TEST_F(BackupManagerTest, ReloadCountsAdditionsAndRemovalsAgainstTheStoredImage) {
  const QString d17 = QStringLiteral("05 月 17 日, 2015 年");
  const QString d16 = QStringLiteral("05 月 16 日, 2015 年");
  const QString d15 = QStringLiteral("05 月 15 日, 2015 年");
  const QString groups_file = harness_->home() + QStringLiteral("/groups.json");
  const QString metadata_file = harness_->home() + QStringLiteral("/metadata.json");
  QFile g(groups_file);
  ASSERT_TRUE(g.open(QIODevice::WriteOnly));
  // The image file maps each day's key to the URLs of that day. The metadata file below has the
  // same keys with one dictionary per URL, two for 17 May and one for 16 May.
  g.write(QStringLiteral("{\"%1\": [\"u/1\", \"u/2\"], \"%2\": [\"u/3\"]}").arg(d17, d16).toUtf8());
  g.close();
  QFile m(metadata_file);
  ASSERT_TRUE(m.open(QIODevice::WriteOnly));
  m.write(QStringLiteral("{\"%1\": [{}, {}], \"%2\": [{}]}").arg(d17, d16).toUtf8());
  m.close();
  // Set before the reload, which is when the stored image is read.
  manager_->setDataFiles(groups_file, metadata_file);
  auto group = std::make_shared<FakeGroup>();
  group->assets = {Asset("u/1", AssetType::kPhoto, QDate(2015, 5, 17)),
                   Asset("u/5", AssetType::kPhoto, QDate(2015, 5, 15))};
  library_->groups = {group};
  QObject observer;
  std::vector<QVariantMap> posts;
  // Registered before the reload, since the first of the two posts is made while the image is
  // being loaded.
  platform::NotificationCenter::Default().AddObserver(
      &observer, kNotificationAssetLibraryChanged,
      [&posts](const platform::Notification& n) { posts.push_back(n.user_info); });
  Reload();
  // One addition (u/5); 16 May gone as a whole (u/3) and u/2 gone from 17 May.
  EXPECT_EQ(3, manager_->assetsChangeCntPersist());
  const auto image = manager_->alGroupsImage();
  ASSERT_TRUE(image.has_value());
  // The stored image has given way to the library's present state: 16 May is gone and 15 May is
  // new. QMap returns its keys sorted, hence this order.
  EXPECT_EQ((QStringList{d15, d17}), image->keys());
  EXPECT_EQ(QStringList{QStringLiteral("u/1")}, image->value(d17));
  // Posted after loading the image, and after the enumeration with the count.
  ASSERT_EQ(2u, posts.size());
  EXPECT_TRUE(posts[0].isEmpty());
  EXPECT_EQ(3, posts[1].value(kNotificationUserInfoAssetsChangedNum).toInt());
}

TEST_F(BackupManagerTest, SongExportSkippedOrItsPartialFileRemoved) {
  const QString folder = QuKernel::getAppDocumentPath() + QStringLiteral("/mySyncdirs/syncdir-1");
  ASSERT_TRUE(QDir().mkpath(folder));
  // The second value decides the extension: 1 leads to .m4a and 0x100 to .mp4, as the expected
  // paths below show.
  media_->songs = {{QStringLiteral("Song"), 1, QStringLiteral("ipod://1")},
                   {QStringLiteral("Clip"), 0x100, QStringLiteral("ipod://2")},
                   {QStringLiteral("../../escape/x"), 1, QStringLiteral("ipod://3")},
                   {QStringLiteral(".."), 1, QStringLiteral("ipod://4")}};
  // An existing target is not exported again.
  QFile existing(folder + QStringLiteral("/Song.m4a"));
  // An empty file is enough, because the export is skipped on the target's existence and not on
  // its content.
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  manager_->exportUsingExportSessionWithOrder(media_->songs[0], 1);
  EXPECT_TRUE(media_->outputs.isEmpty());
  EXPECT_EQ(0, manager_->exportSessionCnt());
  // A failed export leaves no partial file and reloads the media library.
  media_->result = ExportState::kFailed;
  manager_->exportUsingExportSessionWithOrder(media_->songs[1], 2);
  ASSERT_EQ(1, media_->outputs.size());
  EXPECT_EQ(folder + QStringLiteral("/Clip.mp4"), media_->outputs[0]);
  EXPECT_FALSE(QFileInfo::exists(media_->outputs[0]));
  EXPECT_EQ(0, manager_->exportSessionCnt());
  EXPECT_FALSE(manager_->anyErrorLoadingIpodMedia());
  EXPECT_EQ(1, manager_->loadMediaLibraryCalls());
  // A title with slashes becomes one file name in the folder; "..", none at all.
  media_->result = ExportState::kCompleted;
  manager_->exportUsingExportSessionWithOrder(media_->songs[2], 3);
  ASSERT_EQ(2, media_->outputs.size());
  // Each slash turns into an underscore while the dots stay, so "../../escape/x" becomes
  // ".._.._escape_x" and no longer climbs out of the folder.
  EXPECT_EQ(folder + QStringLiteral("/.._.._escape_x.m4a"), media_->outputs[1]);
  EXPECT_TRUE(QFileInfo::exists(media_->outputs[1]));
  // This title has no slash to replace and names the parent directory, so there is no target and
  // the export below asks for no session.
  EXPECT_TRUE(QuBackupManager::ExportTargetFor(media_->songs[3]).isNull());
  manager_->exportUsingExportSessionWithOrder(media_->songs[3], 4);
  EXPECT_EQ(2, media_->outputs.size());
  EXPECT_EQ(0, manager_->exportSessionCnt());
}

TEST_F(BackupManagerTest, AssetReadsIn1024ByteRequests) {
  // The count is the size divided by 1024, rounded up, plus one empty read that finds the end. For
  // 2049 bytes the reads give 1024, 1024, 1 and 0, which makes four.
  struct Case {
    int size;
    int requests;  // the last request appends nothing
  } cases[] = {{0, 1}, {1000, 2}, {1024, 2}, {2048, 3}, {2049, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    QByteArray bytes(c.size, 'x');
    // Neighbouring bytes differ, so a byte lost or shifted at a boundary between requests shows up
    // in the comparison.
    for (int i = 0; i < c.size; ++i) bytes[i] = static_cast<char>(i * 7);
    FakeAsset asset(QStringLiteral("lib://a/IMG.JPG"), AssetType::kPhoto,
                    QDateTime(QDate(2015, 5, 17), QTime(9, 5, 30)), bytes);
    // AssetIo keeps a reference to the asset, so the asset is declared first and outlives it. Each
    // case takes a new object, as the metadata archive belongs to one export.
    AssetIo io(asset);
    QByteArray data;
    QByteArray metadata;
    ASSERT_TRUE(io.toNSDataToMetadata(&data, &metadata));
    EXPECT_EQ(bytes, data);
    EXPECT_EQ(c.requests, io.dataRequests());
    const QVariantMap archive = AssetIo::ReadMetadataArchive(metadata);
    ASSERT_TRUE(archive.contains(QStringLiteral("IMG.JPG")));
    EXPECT_EQ(
        QStringLiteral("ALAssetTypePhoto"),
        archive.value(QStringLiteral("IMG.JPG")).toMap().value(kAssetPropertyType).toString());
  }
}

TEST_F(BackupManagerTest, AssetIntoAFolderWithItsSideFile) {
  FakeAsset asset(QStringLiteral("lib://a/IMG.JPG"), AssetType::kPhoto,
                  QDateTime(QDate(2015, 5, 17), QTime(9, 0)), QByteArray(3000, 'p'));
  AssetIo io(asset);
  StartCapturingPlatformLog();
  EXPECT_FALSE(io.toFileIndir(harness_->home() + QStringLiteral("/missing")));
  EXPECT_TRUE(
      CapturedPlatformLog().join('\n').contains(QStringLiteral("not exist, cannot export!")));
  // Stopped before the first ASSERT, whose failure would leave the test with the capture still
  // running.
  StopCapturingPlatformLog();
  ASSERT_TRUE(io.toFileIndir(harness_->home()));
  QFile file(harness_->home() + QStringLiteral("/IMG.JPG"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray(3000, 'p'), file.readAll());
  // The side file takes the exported file's full name and adds ".metadata.asset"; inside it the
  // entry is keyed by the plain file name.
  QFile side(harness_->home() + QStringLiteral("/IMG.JPG.metadata.asset"));
  ASSERT_TRUE(side.open(QIODevice::ReadOnly));
  EXPECT_TRUE(AssetIo::ReadMetadataArchive(side.readAll()).contains(QStringLiteral("IMG.JPG")));
}

TEST_F(BackupManagerTest, MediaNotificationsAndProgress) {
  manager_->registerForIpodLibraryChangeNotification();
  manager_->unRegisterForIpodLibraryChangeNotification();
  EXPECT_EQ(1, media_->begins);
  EXPECT_EQ(1, media_->ends);
  // The reports are made by work on the pool while the test thread waits, hence the atomic fields.
  struct Receiver : QuProgressReporterDelegate {
    void progressReporterUpdateProgress(QuBackupManager*, int p) override {
      last = p;
      ++count;
    }
    std::atomic<int> last{0};
    std::atomic<int> count{0};
  } receiver;
  // The manager keeps a bare pointer to this local object, so the wait below has to see the last
  // report through before the object goes out of scope.
  manager_->setProgressReportDestination(&receiver);
  manager_->testProgressReport();
  ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(20000));
  EXPECT_EQ(100, receiver.last);
  EXPECT_EQ(100, receiver.count);
}

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

class FakeBook : public IAddressBook {
 public:
  int authorizationStatus() override { return status; }
  void requestAccess(std::function<void(bool)> done) override {
    ++requests;
    const bool granted = grant;
    // The answer arrives on another thread, as a real permission prompt's may, so the manager has
    // to hand it to the main thread itself. The join means the callback has finished when
    // requestAccess returns.
    std::thread([done, granted] { done(granted); }).join();
  }
  // The names come out of order, so the sorted list the test expects can only be the manager's own
  // doing.
  std::vector<Person> people() override { return {{"Zoe"}, {"Adam"}, {"Mia"}}; }
  int status = 0;
  bool grant = true;
  std::atomic<int> requests{0};
};

TEST(BackupContactsTest, AccessByStatus) {
  UiTestHarness harness;
  auto book = std::make_shared<FakeBook>();
  QuBackupManager manager({nullptr, nullptr, book});
  // Authorised: the contacts sorted by name, and the notification.
  book->status = 3;
  manager.checkAddressBookAccess();
  ASSERT_TRUE(harness.waitForNotification(kNotificationAddressBookChanged).has_value());
  ASSERT_EQ(3u, manager.persons().size());
  EXPECT_EQ(QStringLiteral("Adam"), manager.persons()[0].name);
  EXPECT_EQ(QStringLiteral("Zoe"), manager.persons()[2].name);
  // Not determined: asked, and the grant is handed to the main thread.
  book->status = 0;
  manager.checkAddressBookAccess();
  // One request in total also shows that the authorised check above read the contacts without
  // asking.
  EXPECT_EQ(1, book->requests);
  ASSERT_TRUE(harness.waitForNotification(kNotificationAddressBookChanged).has_value());
  // Denied: the privacy alert.
  book->status = 2;
  manager.checkAddressBookAccess();
  // The alert is looked up only after the drain, which lets queued main-thread work put it on
  // screen.
  harness.drain();
  auto* title = harness.find<QLabel>(QStringLiteral("alertTitle"));
  ASSERT_NE(nullptr, title);
  EXPECT_EQ(QStringLiteral("Privacy Warning"), title->text());
  EXPECT_TRUE(harness.answerAlert(QStringLiteral("OK")));
}

TEST(BackupContactsTest, GroupNamesThatAreDays) {
  UiTestHarness harness;
  QuBackupManager manager({nullptr, nullptr, nullptr});
  struct Named : IAssetsGroup {
    explicit Named(QString n) : n_(std::move(n)) {}
    QString name() const override { return n_; }
    int numberOfAssets() const override { return 0; }
    void enumerateAssets(const std::function<void(const AssetRef&)>& each) override {
      each(nullptr);
    }
    QString n_;
  };
  // Only a name in the form of a day key is accepted here. The reload tests still collect assets
  // from groups named "Camera Roll", so this answer does not decide what a reload gathers.
  EXPECT_TRUE(manager.shouldAddGroup(Named(QStringLiteral("05 月 17 日, 2015 年"))));
  EXPECT_FALSE(manager.shouldAddGroup(Named(QStringLiteral("Camera Roll"))));
}

}  // namespace
}  // namespace qv::shell
