// What stopped the core from starting, in the user's words: the core answers a code and names the
// file or folder at fault only in its log, so the bridge listens to the log lines of its own start
// and keeps what they name. The texts say what is wrong, which file, and what the user can do.
#ifndef QV_APP_SHELL_QU_STARTUP_FAULT_H_
#define QV_APP_SHELL_QU_STARTUP_FAULT_H_

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace qv::shell {

struct QuStartupFault {
  enum Owner { kOwnerUnknown, kThisDevice, kOtherDevice };
  // What is wrong with the data folder itself, looked at when the core named nothing.
  // kFolderCannotBeMade: it is not there and the folder it would be made in cannot be written.
  enum FolderProblem { kFolderFine, kFolderNotWritable, kFolderIsAFile, kFolderCannotBeMade };

  // What a start did to one of this device's folders whose database was gone.
  struct TreeOutcome {
    enum Kind { kRebuilt, kWaiting, kLeftSync };
    Kind kind = kRebuilt;
    QString tree_uuid;
    QString folder;
    int devices = 0;  // rebuilt: from the copies of so many devices
  };

  int code = 0;
  QString file;       // the database or folder the core named; empty when it named none
  QString tree_uuid;  // a tree's database: the tree
  QString tree_root;  // and its folder (on its own device)
  Owner owner = kOwnerUnknown;
  QString data_folder;  // the application data folder the start was given
  int port = 0;         // the discovery port the core found taken or refused; 0 when it named none
  FolderProblem folder_problem = kFolderFine;
  QString made_in;  // kFolderCannotBeMade: the nearest existing folder above the data folder
  // How the user tries again where the texts are shown: the failure screen's button by default.
  QString retry_action = QStringLiteral("点“重试”");
  std::vector<TreeOutcome> trees;  // in the order the start logged them
  // What a start under way is doing, as far as its lines have said: this device's folders whose
  // records are missing and asked of the account's other devices (each waits for them, a device
  // that is off for a few seconds), and whether it checks every database in full after an
  // unclean stop.
  int trees_asked = 0;
  bool checking_store = false;
  // A start the launch makes again because its first failed on its port: that failure's code and
  // port, which the screen of the start says before what this one does; 0 for any other start.
  int retry_after = 0;
  int retry_port = 0;
  // The start waits for another process to let the data folder go: most often the window closed
  // just before, whose process ends only once its own start has ended.
  bool folder_in_use = false;
  // The start under way holds the data folder: what it says from then on is its own doing.
  bool folder_held = false;

  // Looks at the data folder when the code alone does not say what is wrong with it.
  void diagnose();

  // Short: what is wrong ("数据库已损坏", ...).
  QString headline() const;
  // Which file or folder, and why, ending with the code's number.
  QString detail() const;
  // What the user can do, as numbered steps where there are several.
  QString advice() const;
  // The three together, for an alert.
  QString message() const;

  // What the start did to folders without their database, for an alert after a start that
  // went on: the title, and one paragraph per folder. Empty when it did nothing of the kind.
  static QString treeOutcomesTitle();
  static QString treeOutcomeText(const TreeOutcome& outcome);

  // What the start is doing now, in the user's words: for the screen shown while it runs.
  QString progressText() const;

  // Collects, for its life, what the core logs on the constructing thread (the core's start runs
  // its checks on the caller's thread) into fault; heard, when given, runs on that thread after
  // each line that changed it. Not nested.
  class Listen {
   public:
    explicit Listen(QuStartupFault* fault, std::function<void(const QuStartupFault&)> heard = {});
    ~Listen();
    Listen(const Listen&) = delete;
    Listen& operator=(const Listen&) = delete;
  };
  // One core log line; the logger hands every line here.
  static void Hear(int level, const char* msg);

 private:
  static void HearLine(QuStartupFault* fault, int level, const QString& line);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_STARTUP_FAULT_H_
