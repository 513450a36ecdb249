// The server side of a PUT: receives the entries into a fresh hidden folder under the addressed
// tree's root, checks that the push metadata names the locked pair, hands the folder to the put
// handler, and removes it afterwards.
#ifndef QV_CORE_TRANSFER_TAR_PUT_HANDLER_H_
#define QV_CORE_TRANSFER_TAR_PUT_HANDLER_H_

#include <string>

#include "core/foundation/base/unique_fd.h"
#include "core/transfer/tmp_data_sweep.h"
#include "core/transfer/transfer_task.h"

namespace qv {

// A folder owned for one received PUT: created (not its parents) by the constructor, removed
// with everything in it by the destructor, whatever the peer put there (folder modes that deny
// the owner, paths past PATH_MAX, links planted meanwhile: see RemoveTreeAt).
class TmpDir {
 public:
  explicit TmpDir(const std::string& path);
  ~TmpDir();
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;
  // Empty unless creation succeeded.
  const std::string& path() const { return path_; }
  bool created() const { return created_; }
  // Why the folder could not be made (errno of its mkdir); 0 when it was, or was never tried.
  int error() const { return error_; }

 private:
  LiveTmpDir live_;  // first in, last out: no sweep takes the folder while it exists
  std::string path_;
  bool created_ = false;
  int error_ = 0;
  UniqueFd parent_;   // the folder that holds it, opened when it was created
  std::string name_;  // its name there
};

// Runs on the connection's thread while the server holds the tree-pair lock. No state.
class TarPutHandler : public ITaskHandler {
 public:
  // The put handler's result after a completed stream; 9, 22, 38 or 40 on failures.
  err_t OnHandleTask(IAbortable* abortable, const std::string& remote_tree_uuid,
                     const std::string& local_tree_uuid, std::istream* in, std::ostream* out,
                     ITaskMonitor* monitor) override;
};

class TarPutHandlerFactory : public TaskHandlerFactory {
 public:
  ITaskHandler* CreateTaskHandler() override { return new TarPutHandler; }
  const char* GetFormat() override { return "tar"; }
  const char* GetMethod() override { return "PUT"; }
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_PUT_HANDLER_H_
