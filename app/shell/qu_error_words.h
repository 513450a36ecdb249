// The user's words for what the core answers: every screen speaks Chinese, so a core code is
// shown in Chinese words and never as the core's English text alone.
#ifndef QV_APP_SHELL_QU_ERROR_WORDS_H_
#define QV_APP_SHELL_QU_ERROR_WORDS_H_

#include <QString>
#include <vector>

namespace qv::shell {

// All operations are class methods; thread contract: any thread.
class QuErrorWords {
 public:
  // Chinese words of a core code. A code this build does not know yet (a newer core's) gets a
  // sentence that names its number and the core's own text.
  static QString text(int code);
  // text() followed by the code's number, for a message the user may quote: "数据库已损坏（错误码
  // 67）".
  static QString textWithCode(int code);
  // Chinese words of a failed system call's errno.
  static QString systemError(int error_number);
  // What a screen says of this device's folder of a sync that cannot sync, for the state the
  // core's status of the folder answers (71, 72 or 27): text(), but for 27, whose own words
  // ("没有权限") name no folder and nothing to check.
  static QString folderState(int state);
  // What a screen says while folders inside this device's folder of a sync wait for their disk
  // (tree-relative, "/sub"; at least one): the first named, with how many there are when more
  // than one, and that the rest syncs.
  static QString foldersWaitingForDisk(const std::vector<QString>& folders);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_ERROR_WORDS_H_
