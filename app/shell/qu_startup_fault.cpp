/*
 * Turns the log lines of a core start, together with its result code, into texts for the user. A
 * Listen object ties a fault to the current thread; Hear passes that thread's lines to HearLine,
 * which matches them against known wordings and fills the fault's fields. progressText reads those
 * fields while the start runs. After a failure, headline, detail and advice choose by code first
 * and fall back on folder_problem, which diagnose sets, so diagnose has to run before them. The
 * patterns depend on the exact wording of the core's log: a line reworded there is simply no
 * longer recognised here.
 */
#include "app/shell/qu_startup_fault.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

#include "app/shell/qu_error_words.h"
#include "core/foundation/base/errors.h"

namespace qv::shell {
namespace {

// One pair of slots per thread: lines logged on other threads find null here and are ignored. The
// fault is borrowed and must outlive its Listen; the callback below is a heap copy that Listen
// deletes.
thread_local QuStartupFault* t_listening = nullptr;
thread_local std::function<void(const QuStartupFault&)>* t_heard = nullptr;

// Corresponds to the letter E in the log's level order I, W, E, F. Lines below it can report
// progress and folder outcomes, but never name a fault.
constexpr int kLevelError = 2;

QString DatabaseFolder(const QuStartupFault& fault) {
  return fault.data_folder + QStringLiteral("/Database");
}

// Compares only the last part of the path, so the folder does not matter. An empty name, when the
// core named no file, is not the main database.
bool IsMainDatabase(const QString& file) {
  return QFileInfo(file).fileName() == QLatin1String("Quorvel.db");
}

// Why a folder or file cannot be written: a read-only mount, or no right to write it.
QString NotWritableReason(const QString& path) {
  // statvfs needs a path that exists, so this climbs to the nearest one that does: for /mnt/a/b
  // with only /mnt present, /mnt is asked.
  QString probe = path;
  while (!probe.isEmpty() && !QFileInfo::exists(probe)) probe = QFileInfo(probe).path();
  struct statvfs fs;
  if (!probe.isEmpty() && statvfs(probe.toUtf8().constData(), &fs) == 0 &&
      (fs.f_flag & ST_RDONLY) != 0) {
    return QStringLiteral("它所在的文件系统是以只读方式挂载的");
  }
  // Also the answer when statvfs fails: only a mount reported as read-only gives the other reason.
  return QStringLiteral("当前用户没有写入它的权限");
}

QString MainDatabaseLostAdvice(const QuStartupFault& fault) {
  return QStringLiteral(
             "1. 退出 Quorvel。\n"
             "2. 如果有 Quorvel.db 的备份，用备份替换这个文件，再打开 Quorvel。\n"
             "3. 没有备份时，这台设备的身份已无法恢复：把文件夹 %1 整个移到别处（不要删除），"
             "再打开 Quorvel，输入原来的同步口令。其他设备会把它当作一台新设备，"
             "同步目录会重新加入。")
      .arg(DatabaseFolder(fault));
}

}  // namespace

// Listeners cannot nest because each thread has a single pair of slots, and the end of an inner
// one would clear the outer one's too. An empty function is stored as null, so Hear needs only one
// test before calling it.
QuStartupFault::Listen::Listen(QuStartupFault* fault,
                               std::function<void(const QuStartupFault&)> heard) {
  t_listening = fault;
  t_heard = heard ? new std::function<void(const QuStartupFault&)>(std::move(heard)) : nullptr;
}

// Clears the slots of the thread it runs on, so a Listen must be destroyed on the thread that made
// it.
QuStartupFault::Listen::~Listen() {
  t_listening = nullptr;
  delete t_heard;
  t_heard = nullptr;
}

// Compares the progress fields before and after the line, and runs the callback only if one of
// them changed. A newly named file, port or tree does not trigger it, as those matter only once
// the start has failed. Comparing sizes is enough for trees, because HearLine only appends to it.
// With no listener the function returns before the line is converted.
void QuStartupFault::Hear(int level, const char* msg) {
  QuStartupFault* fault = t_listening;
  if (fault == nullptr || msg == nullptr) return;
  const size_t trees = fault->trees.size();
  const int asked = fault->trees_asked;
  const bool checking = fault->checking_store;
  const bool held = fault->folder_held;
  HearLine(fault, level, QString::fromUtf8(msg));
  if (t_heard != nullptr && (fault->trees.size() != trees || fault->trees_asked != asked ||
                             fault->checking_store != checking || fault->folder_held != held)) {
    (*t_heard)(*fault);
  }
}

// Tries the patterns in three groups: progress, then outcomes of folders without a database, both
// at any level, and last the faults, from error level up. A line counts for the first pattern it
// matches and the rest are skipped.
void QuStartupFault::HearLine(QuStartupFault* fault, int level, const QString& line) {
  // The start's own progress: a store checked in full, folders whose records are asked for.
  static const QRegularExpression unclean(
      QStringLiteral("^The store in .+ was not closed cleanly: each database is checked in full"));
  static const QRegularExpression asked(
      QStringLiteral("^Database .+ of tree \\S+ is missing: its rows are asked of this "
                     "account's devices$"));
  static const QRegularExpression held(
      QStringLiteral("^Data folder .+ is held by this process until it stops$"));
  if (held.match(line).hasMatch()) {
    fault->folder_held = true;
    return;
  }
  if (unclean.match(line).hasMatch()) {
    fault->checking_store = true;
    return;
  }
  if (asked.match(line).hasMatch()) {
    ++fault->trees_asked;
    return;
  }
  // What the start did to this device's folders without their database: warnings of a start
  // that goes on.
  static const QRegularExpression rebuilt(
      QStringLiteral("^Tree (\\S+) rebuilt from the copies of (\\d+) device\\(s\\) of this account "
                     "\\(\\d+ rows\\); its folder (.+) is scanned again$"));
  static const QRegularExpression waiting(QStringLiteral(
      "^Tree (\\S+) has no database and no copy of its rows yet: it waits in its sync "
      "for a copy, its folder (.+) stays as it is$"));
  static const QRegularExpression left(QStringLiteral(
      "^Tree (\\S+) has no database and no copy of its rows: the tree leaves its sync, "
      "its folder (.+) stays as it is; add the folder again to sync it$"));
  // The groups are tree, device count and folder, in that order. "Tree T rebuilt from the copies
  // of 2 device(s) of this account (10 rows); its folder /a is scanned again" gives tree T, folder
  // /a and 2 devices.
  if (const QRegularExpressionMatch m = rebuilt.match(line); m.hasMatch()) {
    fault->trees.push_back(
        {TreeOutcome::kRebuilt, m.captured(1), m.captured(3), m.captured(2).toInt()});
    return;
  }
  // This pattern and the next have no device count, so the folder is group 2 and devices stays 0.
  if (const QRegularExpressionMatch m = waiting.match(line); m.hasMatch()) {
    fault->trees.push_back({TreeOutcome::kWaiting, m.captured(1), m.captured(2), 0});
    return;
  }
  if (const QRegularExpressionMatch m = left.match(line); m.hasMatch()) {
    fault->trees.push_back({TreeOutcome::kLeftSync, m.captured(1), m.captured(2), 0});
    return;
  }
  if (level < kLevelError) return;
  // The discovery port the core could not bind, as its start and its discovery say it.
  static const QRegularExpression taken(QStringLiteral("^[Pp]ort\\((\\d+)\\) has been used"));
  if (const QRegularExpressionMatch m = taken.match(line); m.hasMatch()) {
    // The first port named is kept. 0 stands for none, which is also what detail tests before it
    // prints the port.
    if (fault->port == 0) fault->port = m.captured(1).toInt();
    return;
  }
  // The core's own lines, as its store writes them when a start is refused.
  static const QRegularExpression damaged(QStringLiteral("^Database (.+) is damaged : "));
  static const QRegularExpression emptied(
      QStringLiteral("^Main database (.+) is empty while tree databases remain"));
  static const QRegularExpression folder(QStringLiteral("^Data folder (.+) is not writable : "));
  static const QRegularExpression in_use(
      QStringLiteral("^Data folder (.+) is in use by another process"));
  static const QRegularExpression file(QStringLiteral("^Database (.+) is not writable$"));
  // The folder is matched greedily up to the last ") fail : ", so parentheses in its name survive:
  // "(/home/a (old)) fail : " gives /home/a (old).
  static const QRegularExpression tree(
      QStringLiteral("^Open database of (this device's|another device's) tree (\\S+) \\((.*)\\) "
                     "fail : "));
  // These five can share a loop because each has its path in group 1.
  for (const QRegularExpression* named : {&damaged, &emptied, &folder, &in_use, &file}) {
    const QRegularExpressionMatch match = named->match(line);
    if (match.hasMatch()) {
      // The first line names the file at fault; later lines only repeat the failure upwards.
      if (fault->file.isEmpty()) fault->file = match.captured(1);
      return;
    }
  }
  const QRegularExpressionMatch match = tree.match(line);
  // A damaged tree database takes two log lines to describe: one above gives the file, this one
  // gives the owner, tree and folder. Only the first tree is kept, so the three fields describe
  // the same one.
  if (match.hasMatch() && fault->tree_uuid.isEmpty()) {
    fault->owner = match.captured(1) == QLatin1String("this device's") ? kThisDevice : kOtherDevice;
    fault->tree_uuid = match.captured(2);
    fault->tree_root = match.captured(3);
  }
}

void QuStartupFault::diagnose() {
  // Starts afresh, so the check can be repeated before another try. made_in is not reset and means
  // something only with kFolderCannotBeMade.
  folder_problem = kFolderFine;
  if (data_folder.isEmpty()) return;
  const QFileInfo info(data_folder);
  if (info.exists() && !info.isDir()) {
    folder_problem = kFolderIsAFile;
  } else if (info.isDir() && access(data_folder.toUtf8().constData(), W_OK) != 0) {
    // A read-only mount refuses even root here; file modes refuse other users.
    folder_problem = kFolderNotWritable;
  } else if (!info.exists()) {
    // A first start makes the folder, and its parents, inside the nearest one that exists.
    QString above = info.path();
    // Climbs until a path exists or is its own parent, as "/" is. For /srv/a/b with only /srv
    // present it goes to /srv/a, then /srv, and made_in becomes /srv if that cannot be written.
    while (!QFileInfo::exists(above) && above != QFileInfo(above).path()) {
      above = QFileInfo(above).path();
    }
    if (QFileInfo(above).isDir() && access(above.toUtf8().constData(), W_OK) != 0) {
      folder_problem = kFolderCannotBeMade;
      made_in = above;
    }
  }
}

// The code decides first. folder_problem is consulted only for codes without a title of their own,
// so a code that already says what is wrong is never overruled by the state of the folder.
QString QuStartupFault::headline() const {
  switch (code) {
    case ERR_DATABASE_DAMAGED:
      // Tested before the owner, which is known only from a line about a tree's database. With
      // neither known, the general title is used.
      if (IsMainDatabase(file)) return QStringLiteral("主数据库已损坏");
      if (owner == kThisDevice) return QStringLiteral("本机同步目录的数据库已损坏");
      if (owner == kOtherDevice) return QStringLiteral("其他设备的目录在本机的副本已损坏");
      return QStringLiteral("数据库已损坏");
    case ERR_MAIN_DATABASE_EMPTIED:
      return QStringLiteral("主数据库已被清空");
    case ERR_DATA_NOT_WRITABLE:
      return QStringLiteral("数据文件夹不可写");
    case ERR_INVALID_PATH:
      return QStringLiteral("数据文件夹的路径无效");
    case ERR_INVALID_PORT:
      return QStringLiteral("设备发现端口无效");
    case ERR_ADDRINUSE:
      return QStringLiteral("设备发现端口已被占用");
    case ERR_DATA_FOLDER_IN_USE:
      return QStringLiteral("数据文件夹正被另一个 Quorvel 使用");
    default:
      if (folder_problem == kFolderNotWritable) return QStringLiteral("数据文件夹不可写");
      if (folder_problem == kFolderIsAFile) return QStringLiteral("数据文件夹的位置上是一个文件");
      if (folder_problem == kFolderCannotBeMade) return QStringLiteral("无法建立数据文件夹");
      return QStringLiteral("同步核心未能启动");
  }
}

// Whatever branch is taken, the last line is the error code. Some codes add nothing else: for
// ERR_INVALID_PORT with no folder problem, the code line is the whole text.
QString QuStartupFault::detail() const {
  QStringList lines;
  switch (code) {
    case ERR_DATABASE_DAMAGED:
      if (!file.isEmpty()) lines << QStringLiteral("损坏的文件：%1").arg(file);
      if (IsMainDatabase(file)) {
        lines << QStringLiteral("它保存这台设备的身份、同步口令、同步和其他设备的信息。");
      } else if (owner == kThisDevice) {
        lines << QStringLiteral("它记录本机目录 %1 中的文件。").arg(tree_root);
      } else if (owner == kOtherDevice) {
        lines << QStringLiteral("它是其他设备上的目录 %1 的副本。").arg(tree_root);
      }
      break;
    case ERR_MAIN_DATABASE_EMPTIED:
      // When the core named no file, the path is built from the data folder: /d gives
      // /d/Database/Quorvel.db.
      lines << QStringLiteral("文件：%1")
                   .arg(file.isEmpty() ? DatabaseFolder(*this) + QStringLiteral("/Quorvel.db")
                                       : file);
      lines << QStringLiteral("它是空的，而各目录的数据库还在：这台设备保存的同步信息已丢失。");
      break;
    case ERR_DATA_NOT_WRITABLE: {
      const QString path = file.isEmpty() ? data_folder : file;
      lines << QStringLiteral("位置：%1").arg(path);
      // The mount is examined when the text is made, not when the start failed, so the reason
      // reflects the state at that moment.
      lines << QStringLiteral("原因：%1。").arg(NotWritableReason(path));
      break;
    }
    case ERR_INVALID_PATH:
      lines << QStringLiteral("路径：%1").arg(data_folder);
      break;
    case ERR_DATA_FOLDER_IN_USE:
      lines << QStringLiteral("位置：%1").arg(file.isEmpty() ? data_folder : file);
      lines << QStringLiteral(
          "另一个 Quorvel（也可能运行在另一个容器或另一个登录中）正在使用它。"
          "两个 Quorvel 同时使用一个数据文件夹会互相破坏数据，所以这一个没有读写其中任何文件。");
      break;
    case ERR_ADDRINUSE:
      if (port > 0) lines << QStringLiteral("端口：%1（UDP）").arg(port);
      lines << QStringLiteral("另一个程序（也可能是另一个 Quorvel）正在使用它。");
      break;
    default:
      if (folder_problem == kFolderNotWritable) {
        lines << QStringLiteral("位置：%1").arg(data_folder);
        lines << QStringLiteral("原因：%1。").arg(NotWritableReason(data_folder));
      } else if (folder_problem == kFolderIsAFile) {
        lines << QStringLiteral("位置：%1").arg(data_folder);
        lines << QStringLiteral("原因：这里是一个文件，Quorvel 需要在这里建立数据文件夹。");
      } else if (folder_problem == kFolderCannotBeMade) {
        lines << QStringLiteral("位置：%1（还不存在）").arg(data_folder);
        // Both values go in with one call, which replaces the places in a single pass: a "%2"
        // inside the folder's name is left as it is.
        lines << QStringLiteral("原因：要在文件夹 %1 中建立它，但这个文件夹不能写入：%2。")
                     .arg(made_in, NotWritableReason(made_in));
      } else if (headline() == QStringLiteral("同步核心未能启动")) {
        // Reached only under the general title; for a code with its own title this line would say
        // the same thing twice. The test above compares the title's text, so rewording that title
        // in headline means changing it there too, or the reason disappears.
        lines << QStringLiteral("原因：%1。").arg(QuErrorWords::text(code));
      }
      break;
  }
  lines << QStringLiteral("错误码：%1").arg(code);
  return lines.join(QLatin1Char('\n'));
}

QString QuStartupFault::advice() const {
  // Built before the switch because two branches return it: the core's own refusal to write, and a
  // folder problem found by diagnose.
  const QString writable =
      QStringLiteral("让这个位置可以写入（以读写方式重新挂载，或给当前用户写入权限），然后%1。")
          .arg(retry_action);
  switch (code) {
    case ERR_DATABASE_DAMAGED:
      if (IsMainDatabase(file)) return MainDatabaseLostAdvice(*this);
      if (owner == kOtherDevice) {
        return QStringLiteral(
                   "1. 退出 Quorvel。\n"
                   "2. 把这个文件移出文件夹 %1（移到别处即可）。\n"
                   "3. 再打开 Quorvel：这只是副本，会从那台设备重新取得，不会丢失文件。")
            .arg(DatabaseFolder(*this));
      }
      // Used for this device's tree and also when the owner is unknown. It is the more careful
      // advice: the file is to be kept, since unlike another device's copy it may not be
      // obtainable again.
      return QStringLiteral(
                 "1. 退出 Quorvel。\n"
                 "2. 把这个文件移出文件夹 %1（移到别处保存，不要删除）。\n"
                 "3. 打开本账号下与这个目录同步过的另一台设备，再打开 Quorvel：它会用那台设备"
                 "保存的副本重建这个目录的记录，然后重新扫描目录。在任何设备上删除的文件不会回来，"
                 "只在一边修改过的文件保留修改，目录里的文件不受影响。\n"
                 "如果暂时没有设备能提供副本，这个目录留在同步中等待副本，在此之前不同步，"
                 "目录里的文件保持原样；Quorvel 打开后会说明它的情况。")
          .arg(DatabaseFolder(*this));
    case ERR_MAIN_DATABASE_EMPTIED:
      return MainDatabaseLostAdvice(*this);
    case ERR_DATA_NOT_WRITABLE:
      return writable;
    case ERR_INVALID_PATH:
      return QStringLiteral(
          "数据文件夹必须是绝对路径。请检查环境变量 XDG_DATA_HOME 和 HOME，然后重新打开 "
          "Quorvel。");
    case ERR_INVALID_PORT:
      return QStringLiteral(
          "请在“端口冲突”对话框中输入 1024~65535 之间的端口，并确保其他同步设备也使用该端口。");
    case ERR_DATA_FOLDER_IN_USE:
      return QStringLiteral("关闭另一个 Quorvel（刚关闭的窗口可能还要一会儿才完全退出），然后%1。")
          .arg(retry_action);
    case ERR_ADDRINUSE:
      return QStringLiteral(
                 "关闭占用这个端口的程序，然后%1；或者点“更改端口”换一个 1024~65535 之间的端口，"
                 "并让其他同步设备也使用该端口。")
          .arg(retry_action);
    default:
      // In both cases the cure is the right to write, whether in the data folder itself or in the
      // folder it would be made in.
      if (folder_problem == kFolderNotWritable || folder_problem == kFolderCannotBeMade) {
        return writable;
      }
      if (folder_problem == kFolderIsAFile) {
        return QStringLiteral("把这个文件移到别处或改名（不要删除，它可能有用），然后%1。")
            .arg(retry_action);
      }
      return QStringLiteral("%1再试一次；如果仍然失败，请退出 Quorvel 后重新打开。")
          .arg(retry_action);
  }
}

QString QuStartupFault::message() const {
  return headline() + QLatin1Char('\n') + detail() + QStringLiteral("\n\n") + advice();
}

// The parts do not exclude each other: each condition that holds adds its lines, from waiting for
// the folder down to the single trees. With none of them the text is empty.
QString QuStartupFault::progressText() const {
  QStringList lines;
  if (folder_in_use) {
    // Whoever holds it: most often the window closed just before, still ending its start, but
    // as well a window still open or a device run from the command line, which never let go.
    lines << QStringLiteral(
                 "数据文件夹 %1 正被另一个 Quorvel 进程使用：可能是刚关闭、还在退出的 Quorvel "
                 "窗口，另一个还开着的 Quorvel 窗口，或者在命令行运行的 Quorvel 设备（qvnode）。"
                 "它放开这个文件夹后，这里会自动继续。刚关闭的窗口结束自己的启动后就会退出，"
                 "不需要做什么；否则请关闭另一个 Quorvel 窗口，或者停止使用这个文件夹的那个 "
                 "Quorvel 进程。")
                 .arg(data_folder);
  }
  // What the first start did is done again from the beginning: its counts start at 0 anew.
  if (retry_after == ERR_INVALID_PORT) {
    lines << QStringLiteral(
                 "设备发现端口 %1 不在 1024~65535 之间，同步核心没能用它启动：现在改用它上次使用"
                 "的端口，从头再启动一次。")
                 .arg(retry_port);
  }
  if (checking_store) {
    lines << QStringLiteral("上次没有正常退出：正在完整检查每个数据库，数据多时需要一些时间。");
  }
  // An outcome can be logged for a folder that no "asked" line announced, so the total is never
  // shown below the number done: 1 asked with 2 outcomes reads as 2 of 2, and 3 asked with 1
  // outcome as 3 with 1 done.
  const int asked = std::max<int>(trees_asked, static_cast<int>(trees.size()));
  if (asked > 0) {
    lines << QStringLiteral(
                 "有 %1 个同步目录没有记录，正在向本账号的其他设备取回（已完成 %2 个）。"
                 "那些设备不在线时，每个目录要等几秒钟。")
                 .arg(asked)
                 .arg(trees.size());
  }
  for (const TreeOutcome& tree : trees) {
    switch (tree.kind) {
      case TreeOutcome::kRebuilt:
        lines << QStringLiteral("目录 %1：已用 %2 台设备保存的副本重建记录。")
                     .arg(tree.folder)
                     .arg(tree.devices);
        break;
      case TreeOutcome::kWaiting:
        // Worded as something still to come, because the start is running; treeOutcomeText tells
        // the same outcome as a settled state for the alert afterwards.
        lines << QStringLiteral("目录 %1：还没有取回记录，它将留在同步中等待。").arg(tree.folder);
        break;
      case TreeOutcome::kLeftSync:
        lines << QStringLiteral("目录 %1：没有设备能提供记录，它将离开同步。").arg(tree.folder);
        break;
    }
  }
  return lines.join(QLatin1Char('\n'));
}

QString QuStartupFault::treeOutcomesTitle() { return QStringLiteral("同步目录的记录"); }

// Needs only the outcome itself, so the paragraphs can be shown once the start has gone on,
// without a fault code. Each one says what happened to the records, that the files in the folder
// are untouched, and whether the user has to do anything.
QString QuStartupFault::treeOutcomeText(const TreeOutcome& outcome) {
  switch (outcome.kind) {
    case TreeOutcome::kRebuilt:
      return QStringLiteral(
                 "目录 %1 的记录已用本账号 %2 台设备保存的副本重建，现在重新扫描这个目录，"
                 "扫描完就照常同步。目录里的文件保持原样，不需要做什么。")
          .arg(outcome.folder)
          .arg(outcome.devices);
    case TreeOutcome::kWaiting:
      return QStringLiteral(
                 "目录 %1 没有记录，也还没有其他设备送回它的副本：它留在同步中等待，在此之前"
                 "不同步，目录里的文件保持原样。请打开本账号下与这个目录同步过的另一台设备，"
                 "让两台设备在同一网络中：那台设备在线后，Quorvel 会自己取回记录，这个目录随即"
                 "照常同步，不需要退出或重新打开 Quorvel。")
          .arg(outcome.folder);
    case TreeOutcome::kLeftSync:
      return QStringLiteral(
                 "目录 %1 没有记录，也没有设备能提供它的副本：它已离开同步，目录里的文件保持原样，"
                 "它的收藏已取消。这个同步在其他设备上还有目录时，Quorvel 会把它作为新目录重新"
                 "加入：两边相同的文件直接合并；两边不同的文件两个版本都保留，其中一个是冲突副本"
                 "（文件名后加 .conflict.1）；在本机删除的文件可能从其他设备回来。需要时请重新"
                 "设置收藏。")
          .arg(outcome.folder);
  }
  // Reached only by a value outside the three kinds. The switch has no default, so compilers that
  // check enum switches can point out a newly added kind.
  return QString();
}

}  // namespace qv::shell
