// End-to-end story of a second device process started on the data folder of one that runs, from
// the same network namespace and from another (a container sharing the folder, another login):
// the second start is refused at once with its own code and a line naming the folder, and it
// reads, checks and writes nothing there, its stop leaving no mark of a clean stop either. A crash
// of the first (kill -9) leaves nothing that refuses the next start, which checks every database in
// full as after any crash. Whatever becomes of a file in the folder while the first runs (the file
// an earlier build locked removed, replaced or made unreadable), the second is refused all the
// same, and no start or stop waits on what stands at a path there.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/peers/store_device.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/store/store_count.h"
#include "tests/support/unprivileged_self.h"

namespace qv::test {
namespace {

// Every entry beneath folder with its size, inode and times of change.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    state[entry.path().string()] =
        std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

// The state letter of a process ("T" once stopped by a signal).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs sql on the database at path; its error, or empty once done.
std::string ExecSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = "open failed";
  } else {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "failed";
    }
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

class E2eDataFolder : public E2eTest {
 protected:
  // A second process on A's folder, made by start with its log at log, while A is held still (it
  // keeps the folder while stopped) so that whatever changes in the folder is the second one's
  // doing: it answers 73 naming the folder, says so once, checks nothing, changes nothing there
  // and leaves no mark of a clean stop. Ended by SIGTERM when asked, otherwise by its stop. A
  // goes on afterwards.
  void ExpectSecondStartRefused(
      const std::function<std::unique_ptr<NodeProcess>(const std::string& log)>& start,
      const std::string& log, bool stop_by_signal) {
    const std::string clean_mark = A().data + "/Database/.clean-stop";
    const std::string in_use = "Data folder " + A().data +
                               " is in use by another process: this start reads and writes "
                               "nothing in it";
    ASSERT_EQ(0, kill(A()->pid(), SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(A()->pid()) == 'T'; }, 20000));
    const std::map<std::string, std::string> before = FolderState(A().data);
    {
      std::unique_ptr<NodeProcess> second = start(log);
      const JsonValue answer = second->Call("Startup");
      EXPECT_EQ(answer["rc"].Int(), ERR_DATA_FOLDER_IN_USE) << second->Transcript();
      EXPECT_EQ(answer["in_use"].Str(), A().data) << second->Transcript();
      if (stop_by_signal) {
        ASSERT_EQ(0, kill(second->pid(), SIGTERM));
        EXPECT_TRUE(WaitUntil([&] { return ProcessState(second->pid()) == 'Z'; }, 60000))
            << "SIGTERM did not end the second process";
      }
      const int status = second->Stop(60000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const std::string said = ReadFile(log);
    EXPECT_EQ(Occurrences(said, in_use), 1u) << said;
    EXPECT_EQ(Occurrences(said, "was not closed cleanly"), 0u) << said;
    EXPECT_EQ(before, FolderState(A().data)) << "the refused process changed the data folder";
    EXPECT_NE(0, access(clean_mark.c_str(), F_OK)) << "a mark of a clean stop while A runs";
    ASSERT_EQ(0, kill(A()->pid(), SIGCONT));
    EXPECT_EQ(A()->Call("GetDeviceName")["value"].Str(), "A") << Transcripts();
  }
};

TEST_F(E2eDataFolder, SecondProcessOnADataFolderIsRefusedInAnyNamespace) {
  MakeSample(A().root, 10, 2000, 3);
  FirstRun(0, kAccountAB);
  int sync_id = 0;
  int tree_id = 0;
  ASSERT_TRUE(CreateSyncWithTree(A(), "docs", &sync_id, &tree_id));
  const std::string clean_mark = A().data + "/Database/.clean-stop";
  ASSERT_NE(0, access(clean_mark.c_str(), F_OK)) << "A runs: its start took the mark away";
  const struct {
    const char* where;
    int node;  // the namespace of the second process
  } cases[] = {{"the same network namespace", 0}, {"another network namespace", 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_NO_FATAL_FAILURE(ExpectSecondStartRefused(
        [&](const std::string& log) {
          return std::make_unique<NodeProcess>(QV_NODE, lan_->Node(c.node), A().data, log,
                                               std::vector<std::string>{});
        },
        dir_->Sub("second" + std::to_string(++round) + ".log"), false));
  }

  // A crashes: the kernel lets the folder go, and the next start takes it, checking every
  // database in full since nothing says the store was closed cleanly.
  const size_t full_checks = Occurrences(ReadFile(A().data + ".log"), "was not closed cleanly");
  A()->Kill();
  Relaunch(A());
  EXPECT_EQ(Occurrences(ReadFile(A().data + ".log"), "was not closed cleanly"), full_checks + 1)
      << "the start after the crash took the store as closed cleanly";
  EXPECT_TRUE(ListsTree(A(), sync_id, LocalTreeUuid(A(), sync_id)));
}

// The data folder's own user runs A, so that file modes bind as on a user's device; a second
// process of that user is started on A's folder from another namespace while A runs, and again
// beside A restarted, after the file an earlier build locked (".lock") was removed, or replaced by
// something else, or made unreadable.
TEST_F(E2eDataFolder, WhateverStandsAtTheOldLockFileNoSecondProcessRuns) {
  UnprivilegedSelf node(QV_NODE);
  ASSERT_NO_FATAL_FAILURE(RunAsNobody(A(), node));
  FirstRun(0, kAccountAB);
  const std::string lock_file = A().data + "/.lock";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "--pdeathsig=keep"};
  int round = 0;
  // A second process of A's user, from B's namespace.
  const auto second_is_refused = [&](bool stop_by_signal) {
    ExpectSecondStartRefused(
        [&](const std::string& log) {
          return std::make_unique<NodeProcess>(node.binary(), lan_->Node(1), A().data, log,
                                               std::vector<std::string>{}, as_nobody,
                                               &node.child_environment());
        },
        A().data + ".second" + std::to_string(++round) + ".log", stop_by_signal);
  };
  const struct {
    const char* name;
    std::function<int()> make;  // 0 once done, with A running
    bool stop_by_signal;
  } cases[] = {
      {"replaced by a FIFO",
       [&] {
         unlink(lock_file.c_str());
         return mkfifo(lock_file.c_str(), 0600);
       },
       true},
      {"removed", [&] { return unlink(lock_file.c_str()) != 0 && errno != ENOENT ? -1 : 0; },
       false},
      {"replaced by a symbolic link",
       [&] {
         unlink(lock_file.c_str());
         return symlink((A().data + ".elsewhere").c_str(), lock_file.c_str());
       },
       false},
      {"replaced by a folder",
       [&] {
         unlink(lock_file.c_str());
         return mkdir(lock_file.c_str(), 0700);
       },
       false},
      {"made mode 000 by its owner",
       [&] {
         const int fd = open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
         if (fd < 0) return -1;
         close(fd);
         GiveToNobody(lock_file);
         return chmod(lock_file.c_str(), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, c.make()) << strerror(errno);
    // Made by the folder's user, who may open it as a start of theirs does.
    if (std::filesystem::exists(std::filesystem::symlink_status(lock_file))) {
      ASSERT_NO_FATAL_FAILURE(GiveToNobody(lock_file));
    }
    ASSERT_NO_FATAL_FAILURE(second_is_refused(c.stop_by_signal));
    // A's own restart, which finds it as it stands, holds the folder as well.
    Restart(A());
    ASSERT_TRUE(A()->running());
    ASSERT_NO_FATAL_FAILURE(second_is_refused(c.stop_by_signal));
    std::filesystem::remove_all(lock_file);
  }
}

// A FIFO put at the path of a mark in the store (the mark of a damaged database, which a start
// reads; the mark of a clean stop, which a stop writes) holds neither A's stop nor its start. A
// FIFO where the mark of a clean stop belongs is no such mark: the start checks in full.
TEST_F(E2eDataFolder, AFifoAtAMarkPathHoldsNoStartOrStop) {
  FirstRun(0, kAccountAB);
  const std::string full_check =
      "The store in " + A().data +
      "/Database was not closed cleanly: each database is checked in full";
  const struct {
    const char* mark;
    size_t full_checks;  // by A's restart
  } cases[] = {{"Database/.clean-stop", 1}, {"Database/Quorvel.db-damaged", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    const std::string path = A().data + "/" + c.mark;
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    const size_t before = Occurrences(ReadFile(A().data + ".log"), full_check);
    Restart(A());
    EXPECT_EQ(A()->Call("GetDeviceName")["value"].Str(), "A") << Transcripts();
    EXPECT_EQ(Occurrences(ReadFile(A().data + ".log"), full_check), before + c.full_checks);
    std::filesystem::remove(path);
  }
}

// A FIFO put at the journal path of a database while A is stopped (where SQLite looks for a
// journal to roll back, and would read a FIFO for ever) holds no start: A's start answers, takes
// the FIFOs away and goes on with its tree; SIGTERM then ends it as ever, and so does the end of
// input after the next start.
TEST_F(E2eDataFolder, AFifoAtAJournalPathHoldsNoStart) {
  FirstRun(0, kAccountAB);
  int sync_id = 0;
  int tree_id = 0;
  ASSERT_TRUE(CreateSyncWithTree(A(), "docs", &sync_id, &tree_id));
  const std::string tree = LocalTreeUuid(A(), sync_id);
  ASSERT_FALSE(tree.empty());
  const int status = A()->Stop(60000);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string journals[] = {A().data + "/Database/Quorvel.db-journal",
                                  A().data + "/Database/" + tree + ".db-journal"};
  for (const std::string& journal : journals) ASSERT_EQ(0, mkfifo(journal.c_str(), 0600));

  Launch(A());
  const JsonValue answer = A()->Call("Startup");
  ASSERT_FALSE(answer.IsNull()) << "the start did not answer: " << Transcripts();
  EXPECT_EQ(answer["rc"].Int(), 0) << Transcripts();
  for (const std::string& journal : journals) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal))) << journal;
  }
  EXPECT_TRUE(ListsTree(A(), sync_id, tree)) << Transcripts();
  ASSERT_EQ(0, kill(A()->pid(), SIGTERM));
  EXPECT_TRUE(WaitUntil([&] { return ProcessState(A()->pid()) == 'Z'; }, 60000))
      << "SIGTERM did not end A";
  const int ended = A()->Stop(60000);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
  Relaunch(A());
  EXPECT_EQ(A()->Call("GetDeviceName")["value"].Str(), "A") << Transcripts();
  Restart(A());
  EXPECT_TRUE(ListsTree(A(), sync_id, tree)) << Transcripts();
}

// A store an earlier build kept with a stranger's offer, never taken up, naming one folder more
// than a sync holds beside this device's own: A's start drops it (its sync and its folders), and A
// goes on as before, a sync of its own made and listed with its folder.
TEST_F(E2eDataFolder, AnEarlierBuildsOfferOfTooManyFoldersGoesAtTheStart) {
  FirstRun(0, kAccountAB);
  const int status = A()->Stop(60000);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string store = A().data + "/Database/Quorvel.db";
  const std::string gift = "6a1f0c2e-0000-4000-8000-000000000005";
  const std::string folders = std::to_string(kMaxSyncFoldersOfOthers + 1);
  ASSERT_EQ("", ExecSql(store,
                        "BEGIN;"
                        "INSERT INTO Device (uuid, name, route_port, data_port, status, "
                        "type, is_mine) VALUES ('6a1f0c2e-0000-4000-8000-000000000006', "
                        "'giver', 9527, 9525, 2, 2, 0);"
                        "INSERT INTO DeviceIP (device_id, ip, is_ipv6, "
                        "earliest_no_response_time) VALUES (last_insert_rowid(), "
                        "'10.0.60.7', 0, -1);"
                        "INSERT INTO Sync (uuid, name, last_sync, type, status, device_id, "
                        "permission) SELECT '" +
                            gift +
                            "', 'gift', -1, 3, 1, device_id, 3 FROM DeviceIP WHERE id = "
                            "last_insert_rowid();"
                            "INSERT INTO Tree (uuid, root, device_id, sync_id, status, "
                            "last_find, backup_type) WITH RECURSIVE n(i) AS (SELECT 1 "
                            "UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            folders +
                            ") SELECT printf('6a1f0c2e-0002-4000-8000-%012d', i), "
                            "'/gift', Sync.device_id, Sync.id, 1, -1, 0 FROM n, Sync "
                            "WHERE Sync.uuid = '" +
                            gift + "';COMMIT;"));
  const std::string offered =
      "SELECT COUNT(*) FROM Tree WHERE sync_id IN (SELECT id FROM Sync WHERE uuid = '" + gift +
      "')";
  ASSERT_EQ(CountInStore(store, offered), kMaxSyncFoldersOfOthers + 1);

  Relaunch(A());
  EXPECT_EQ(CountInStore(store, "SELECT COUNT(*) FROM Sync WHERE uuid = '" + gift + "'"), 0);
  EXPECT_EQ(CountInStore(store, offered), 0);
  EXPECT_EQ(WaitSyncByUuid(A(), gift, 0), 0) << "the offer is listed";
  int sync_id = 0;
  int tree_id = 0;
  ASSERT_TRUE(CreateSyncWithTree(A(), "docs", &sync_id, &tree_id));
  EXPECT_TRUE(ListsTree(A(), sync_id, LocalTreeUuid(A(), sync_id))) << Transcripts();
}

}  // namespace
}  // namespace qv::test
