// The server side of a GET: reads the requested file list and answers with a status line and a
// tar stream of the files the caller may read.
#ifndef QV_CORE_TRANSFER_TAR_GET_HANDLER_H_
#define QV_CORE_TRANSFER_TAR_GET_HANDLER_H_

#include <istream>
#include <string>
#include <vector>

#include "core/transfer/transfer_task.h"

namespace qv {

// The largest file list a GET may send.
inline constexpr size_t kMaxGetFileList = 64u * 1024 * 1024;

// Reads the serialized TarGetFileList up to the end of input (at most max bytes) and returns its
// complete paths in order: a list cut short, by the bound or by the client, keeps only the
// entries that arrived whole.
std::vector<std::string> ReadGetFileList(std::istream* in, size_t max = kMaxGetFileList);

// Runs on its connection's thread; takes no tree-pair lock. No state.
class TarGetHandler : public ITaskHandler {
 public:
  err_t OnHandleTask(IAbortable* abortable, const std::string& remote_tree_uuid,
                     const std::string& local_tree_uuid, std::istream* in, std::ostream* out,
                     ITaskMonitor* monitor) override;
};

class TarGetHandlerFactory : public TaskHandlerFactory {
 public:
  ITaskHandler* CreateTaskHandler() override { return new TarGetHandler; }
  const char* GetFormat() override { return "tar"; }
  const char* GetMethod() override { return "GET"; }
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_GET_HANDLER_H_
