// The user's words for the core's codes and for a start the core refused: Chinese for every code,
// a sentence with the number for a code this build does not know, and the file at fault taken
// from the core's log lines of the listening thread only.
#include "app/shell/qu_error_words.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <QSet>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/qu_startup_fault.h"
#include "app/shell/sync_models.h"
#include "core/foundation/base/errors.h"

namespace qv::shell {
namespace {

bool HasChinese(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff) return true;
  }
  return false;
}

TEST(ErrorWordsTest, EveryCodeHasChineseWordsAndAnUnknownOneItsNumber) {
  QSet<QString> seen;
  for (int code = 0; code < kErrCount; ++code) {
    SCOPED_TRACE(code);
    const QString words = QuErrorWords::text(code);
    EXPECT_TRUE(HasChinese(words)) << words.toStdString();
    EXPECT_NE(QString::fromUtf8(quorvel_strerror(static_cast<err_t>(code))), words);
    EXPECT_TRUE(
        QuErrorWords::textWithCode(code).endsWith(QStringLiteral("（错误码 %1）").arg(code)));
    seen.insert(words);
  }
  EXPECT_EQ(kErrCount, seen.size()) << "two codes share their words";
  // Rows in step with the codes, at both ends of the table and at the store's.
  const struct {
    int code;
    const char* words;
  } rows[] = {{ERR_OK, "成功"},
              {ERR_CONFIG, "读取配置失败：还没有设置同步口令"},
              {ERR_INVALID_PORT, "端口无效"},
              {ERR_DATABASE_DAMAGED, "数据库已损坏"},
              {ERR_MAIN_DATABASE_EMPTIED, "主数据库已被清空"},
              {ERR_DATA_NOT_WRITABLE, "数据文件夹不可写"},
              {ERR_DEVICE_RECORDED_ELSEWHERE, "这台设备只在为它记录的地址上应答"},
              {ERR_FOLDER_NOT_MOUNTED, "同步目录不在或所在的磁盘没有挂载"},
              {ERR_TREE_AWAITING_COPY, "目录正在等待其他设备送回它的记录"},
              {ERR_DATA_FOLDER_IN_USE, "数据文件夹正被另一个 Quorvel 使用"}};
  for (const auto& row : rows)
    EXPECT_EQ(QString::fromUtf8(row.words), QuErrorWords::text(row.code));
  for (int code : {-1, kErrCount, kErrCount + 10}) {
    SCOPED_TRACE(code);
    const QString words = QuErrorWords::textWithCode(code);
    EXPECT_TRUE(HasChinese(words)) << words.toStdString();
    EXPECT_TRUE(words.contains(QString::number(code))) << words.toStdString();
  }
  for (int error_number : {EROFS, EACCES, EBUSY, 12345}) {
    SCOPED_TRACE(error_number);
    EXPECT_TRUE(HasChinese(QuErrorWords::systemError(error_number)));
  }
}

// While folders inside the synced folder wait for their disk, the words name the first and count
// them, and each entry is concerned by the folder that holds it only; a synced folder that is
// missing itself, or any other state, concerns every entry alike.
TEST(ErrorWordsTest, FoldersWaitingForTheirDiskAreNamedAndConcernWhatLiesInThem) {
  const LocalFolderState waiting{ERR_FOLDER_NOT_MOUNTED, {"/sub", "/a/%1 b"}};
  const LocalFolderState missing{ERR_FOLDER_NOT_MOUNTED, {}};
  const LocalFolderState unwritable{ERR_PERMISSION_DENY, {}};
  const struct {
    const LocalFolderState& state;
    const char* path;
    LocalFolderState at;
  } entries[] = {
      {waiting, "/sub", {ERR_FOLDER_NOT_MOUNTED, {"/sub"}}},
      {waiting, "/sub/x/y.txt", {ERR_FOLDER_NOT_MOUNTED, {"/sub"}}},
      {waiting, "/subway.txt", {}},
      {waiting, "/", {}},
      {waiting, "/a", {}},
      {waiting, "/a/%1 b/c", {ERR_FOLDER_NOT_MOUNTED, {"/a/%1 b"}}},
      {missing, "/sub/x", missing},
      {unwritable, "/sub/x", unwritable},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(e.state.at(QString::fromUtf8(e.path)) == e.at);
  }
  const struct {
    LocalFolderState state;
    const char* words;
  } words[] = {
      {{ERR_FOLDER_NOT_MOUNTED, {"/sub"}}, "文件夹“sub”所在的磁盘没有挂载，其余文件照常同步"},
      {waiting, "文件夹“sub”等2个文件夹所在的磁盘没有挂载，其余文件照常同步"},
      {{ERR_FOLDER_NOT_MOUNTED, {"/%1 b", "/c"}},
       "文件夹“%1 b”等2个文件夹所在的磁盘没有挂载，其余文件照常同步"},
      {missing, "同步目录不在或所在的磁盘没有挂载"},
      {{}, ""},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.words);
    EXPECT_EQ(QString::fromUtf8(w.words).toStdString(), w.state.words().toStdString());
  }
}

// Every start outcome the app can show is said in Chinese with its number, and points somewhere.
TEST(StartupFaultTest, EveryRefusedStartIsSaidWithItsNumberAndAWayOn) {
  const int codes[] = {ERR_GENERAL,
                       ERR_ADDRINUSE,
                       ERR_INVALID_PORT,
                       ERR_INVALID_PATH,
                       ERR_DATABASE_DAMAGED,
                       ERR_MAIN_DATABASE_EMPTIED,
                       ERR_DATA_NOT_WRITABLE,
                       ERR_DEVICE_RECORDED_ELSEWHERE,
                       ERR_DATA_FOLDER_IN_USE,
                       kErrCount + 3};
  for (int code : codes) {
    SCOPED_TRACE(code);
    QuStartupFault fault;
    fault.code = code;
    fault.data_folder = QStringLiteral("/home/u/.local/share/quorvel");
    for (const QString& text : {fault.headline(), fault.detail(), fault.advice()}) {
      EXPECT_TRUE(HasChinese(text)) << text.toStdString();
    }
    EXPECT_TRUE(fault.detail().contains(QStringLiteral("错误码：%1").arg(code)));
  }
}

TEST(StartupFaultTest, TheFileAtFaultComesFromTheListeningThreadsLines) {
  QuStartupFault fault;
  {
    QuStartupFault::Listen listen(&fault);
    std::thread other([] {
      QuStartupFault::Hear(2, "Database /elsewhere/Quorvel.db is damaged : other thread");
    });
    other.join();
    QuStartupFault::Hear(0, "Database /info/level.db is damaged : not an error line");
    QuStartupFault::Hear(2,
                         "Database /d/Database/a.db is damaged : database disk image is malformed");
    QuStartupFault::Hear(2,
                         "Open database of another device's tree "
                         "22222222-2222-4222-8222-222222222222 (/home/peer/my folder) fail : "
                         "Database damaged");
  }
  QuStartupFault::Hear(2, "Database /after/Quorvel.db is damaged : no longer listening");
  EXPECT_EQ(QStringLiteral("/d/Database/a.db"), fault.file);
  EXPECT_EQ(QuStartupFault::kOtherDevice, fault.owner);
  EXPECT_EQ(QStringLiteral("22222222-2222-4222-8222-222222222222"), fault.tree_uuid);
  EXPECT_EQ(QStringLiteral("/home/peer/my folder"), fault.tree_root);
}

// What a start did to this device's folders without their database comes from its warnings, as
// the core logs them, each with the tree and its folder (a folder may hold blanks).
TEST(StartupFaultTest, FoldersRebuiltWaitingOrTakenOutComeFromTheStartsLines) {
  const char kUuid[] = "11111111-1111-4111-8111-111111111111";
  const struct Case {
    const char* line;
    QuStartupFault::TreeOutcome::Kind kind;
    int devices;
    QStringList says;
  } cases[] = {
      {"Tree 11111111-1111-4111-8111-111111111111 rebuilt from the copies of 2 device(s) of this "
       "account (4000 rows); its folder /home/u/my demo is scanned again",
       QuStartupFault::TreeOutcome::kRebuilt,
       2,
       {QStringLiteral("重建"), QStringLiteral("2 台设备"), QStringLiteral("重新扫描")}},
      {"Tree 11111111-1111-4111-8111-111111111111 has no database and no copy of its rows yet: it "
       "waits in its sync for a copy, its folder /home/u/my demo stays as it is",
       QuStartupFault::TreeOutcome::kWaiting,
       0,
       {QStringLiteral("等待"), QStringLiteral("另一台设备"), QStringLiteral("保持原样")}},
      {"Tree 11111111-1111-4111-8111-111111111111 has no database and no copy of its rows: the "
       "tree leaves its sync, its folder /home/u/my demo stays as it is; add the folder again to "
       "sync it",
       QuStartupFault::TreeOutcome::kLeftSync,
       0,
       {QStringLiteral("离开同步"), QStringLiteral("收藏"), QStringLiteral("保持原样")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    QuStartupFault fault;
    {
      QuStartupFault::Listen listen(&fault);
      QuStartupFault::Hear(1, c.line);
    }
    ASSERT_EQ(1u, fault.trees.size());
    const QuStartupFault::TreeOutcome& tree = fault.trees[0];
    EXPECT_EQ(c.kind, tree.kind);
    EXPECT_EQ(QString::fromLatin1(kUuid), tree.tree_uuid);
    EXPECT_EQ(QStringLiteral("/home/u/my demo"), tree.folder);
    EXPECT_EQ(c.devices, tree.devices);
    const QString text = QuStartupFault::treeOutcomeText(tree);
    EXPECT_TRUE(text.contains(QStringLiteral("/home/u/my demo"))) << text.toStdString();
    for (const QString& words : c.says) {
      EXPECT_TRUE(text.contains(words)) << words.toStdString() << " in " << text.toStdString();
    }
  }
}

// What a start under way does, from its lines as they come: each line that changes it reaches the
// listener's callback on the start's thread, and the words follow it from the first folder asked
// for to the last one settled. Lines that change nothing call nothing.
TEST(StartupFaultTest, AStartsProgressFollowsItsLines) {
  std::vector<QString> heard;
  QuStartupFault fault;
  {
    QuStartupFault::Listen listen(
        &fault, [&heard](const QuStartupFault& now) { heard.push_back(now.progressText()); });
    QuStartupFault::Hear(0, "Start Startup");
    QuStartupFault::Hear(1,
                         "The store in /d/Database was not closed cleanly: each database is "
                         "checked in full");
    for (const char* uuid :
         {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"}) {
      QuStartupFault::Hear(1, ("Database /d/Database/" + std::string(uuid) + ".db of tree " + uuid +
                               " is missing: its rows are asked of this account's devices")
                                  .c_str());
    }
    QuStartupFault::Hear(1,
                         "Device(3) did not answer for its copy of tree "
                         "11111111-1111-4111-8111-111111111111: [10.0.0.3:8850]");
    QuStartupFault::Hear(1,
                         "Tree 11111111-1111-4111-8111-111111111111 has no database and no copy "
                         "of its rows yet: it waits in its sync for a copy, its folder /home/u/a "
                         "stays as it is");
  }
  EXPECT_TRUE(fault.checking_store);
  EXPECT_EQ(2, fault.trees_asked);
  ASSERT_EQ(4u, heard.size());
  EXPECT_TRUE(heard[0].contains(QStringLiteral("完整检查"))) << heard[0].toStdString();
  EXPECT_TRUE(heard[1].contains(QStringLiteral("有 1 个同步目录没有记录")))
      << heard[1].toStdString();
  EXPECT_TRUE(
      heard[2].contains(QStringLiteral("有 2 个同步目录没有记录，正在向本账号的其他设备取回"
                                       "（已完成 0 个）")))
      << heard[2].toStdString();
  EXPECT_TRUE(heard[3].contains(QStringLiteral("（已完成 1 个）"))) << heard[3].toStdString();
  EXPECT_TRUE(heard[3].contains(QStringLiteral("目录 /home/u/a：还没有取回记录")))
      << heard[3].toStdString();
  // A start that says nothing of the kind has nothing to show.
  EXPECT_TRUE(QuStartupFault().progressText().isEmpty());
}

// A start that waits for the data folder says so, naming it, until a try holds the folder: the
// core's line of that is heard as a change of the start's progress.
TEST(StartupFaultTest, AWaitForTheDataFolderIsSaidUntilATryHoldsIt) {
  QuStartupFault waiting;
  waiting.folder_in_use = true;
  waiting.data_folder = QStringLiteral("/home/u/.local/share/quorvel");
  const QString text = waiting.progressText();
  EXPECT_TRUE(text.contains(
      QStringLiteral("数据文件夹 %1 正被另一个 Quorvel 进程使用").arg(waiting.data_folder)))
      << text.toStdString();
  // Whoever holds it, and what to do when it does not let go by itself.
  EXPECT_TRUE(text.contains(QStringLiteral("在命令行运行的 Quorvel 设备"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("关闭另一个 Quorvel 窗口"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("停止使用这个文件夹的那个 Quorvel 进程")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(waiting.data_folder)) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("自动继续"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("没有正常退出"))) << text.toStdString();
  int heard = 0;
  QuStartupFault fault;
  {
    QuStartupFault::Listen listen(&fault, [&heard](const QuStartupFault&) { ++heard; });
    QuStartupFault::Hear(2,
                         "Data folder /home/u/.local/share/quorvel is in use by another process: "
                         "this start reads and writes nothing in it");
    EXPECT_FALSE(fault.folder_held);
    EXPECT_EQ(0, heard);
    QuStartupFault::Hear(0,
                         "Data folder /home/u/.local/share/quorvel is held by this process until "
                         "it stops");
  }
  EXPECT_TRUE(fault.folder_held);
  EXPECT_EQ(1, heard);
  EXPECT_EQ(QStringLiteral("/home/u/.local/share/quorvel"), fault.file);
}

// The discovery port the core found taken is named on the screen, with a way to another port.
TEST(StartupFaultTest, TheTakenPortIsNamed) {
  QuStartupFault fault;
  {
    QuStartupFault::Listen listen(&fault);
    QuStartupFault::Hear(2, "Port(9000) has been used.");
  }
  fault.code = ERR_ADDRINUSE;
  EXPECT_EQ(9000, fault.port);
  EXPECT_TRUE(fault.detail().contains(QStringLiteral("9000"))) << fault.detail().toStdString();
  EXPECT_TRUE(fault.advice().contains(QStringLiteral("更改端口"))) << fault.advice().toStdString();
}

// The way out of this device's damaged tree says only what applies to it: nothing of another
// device's copy, and no adding of a folder by hand, which the app has no way to do.
TEST(StartupFaultTest, OwnTreeWayOutSaysOnlyWhatApplies) {
  QuStartupFault fault;
  fault.code = ERR_DATABASE_DAMAGED;
  fault.owner = QuStartupFault::kThisDevice;
  fault.file = QStringLiteral("/d/Database/11111111-1111-4111-8111-111111111111.db");
  fault.tree_root = QStringLiteral("/home/u/demo");
  fault.data_folder = QStringLiteral("/d");
  const QString advice = fault.advice();
  EXPECT_FALSE(advice.contains(QStringLiteral("其他设备目录的副本"))) << advice.toStdString();
  EXPECT_FALSE(advice.contains(QStringLiteral("作为新目录加入"))) << advice.toStdString();
  EXPECT_TRUE(advice.contains(QStringLiteral("等待"))) << advice.toStdString();
}

// Texts shown in an alert whose only button is 确定 do not send the user to 重试.
TEST(StartupFaultTest, AdviceNamesTheButtonsWhereItIsShown) {
  for (int code : {ERR_DATA_NOT_WRITABLE, ERR_ADDRINUSE, ERR_OS_IO, ERR_DATA_FOLDER_IN_USE}) {
    SCOPED_TRACE(code);
    QuStartupFault fault;
    fault.code = code;
    EXPECT_TRUE(fault.advice().contains(QStringLiteral("重试")));
    fault.retry_action = QStringLiteral("点“确定”，再点“开始同步”");
    EXPECT_FALSE(fault.advice().contains(QStringLiteral("重试"))) << fault.advice().toStdString();
    EXPECT_TRUE(fault.advice().contains(QStringLiteral("开始同步")));
  }
}

}  // namespace
}  // namespace qv::shell
