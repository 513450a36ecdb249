// A stand-in for the kernel's put handler until the kernel service exists: records what each
// received push delivered and answers with the result the test sets.
#ifndef QV_TESTS_SUPPORT_PUT_HANDLER_DOUBLE_H_
#define QV_TESTS_SUPPORT_PUT_HANDLER_DOUBLE_H_

#include <map>
#include <string>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/transfer/tree_agent.h"

namespace qv::test {

// Safe from any thread.
class PutHandlerDouble : public IPutHandler {
 public:
  struct Push {
    std::string tmp_dir;
    // Every regular file below tmp_dir by its path relative to it ("/a/b"), with its content;
    // folders map to "<dir>".
    std::map<std::string, std::string> entries;
  };

  void SetResult(err_t result);
  err_t OnHandlePut(const std::string& tmp_dir) override;
  std::vector<Push> pushes();

 private:
  Mutex mutex_;
  err_t result_ GUARDED_BY(mutex_) = ERR_OK;
  std::vector<Push> pushes_ GUARDED_BY(mutex_);
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_PUT_HANDLER_DOUBLE_H_
