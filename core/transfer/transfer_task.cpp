#include "core/transfer/transfer_task.h"

#include "core/transfer/tar_get_handler.h"
#include "core/transfer/tar_get_task.h"
#include "core/transfer/tar_put_handler.h"
#include "core/transfer/tar_put_task.h"

namespace qv {

// Constant-initialised, so they are null before any factory's constructor runs.
TaskHandlerFactory* TaskHandlerFactory::s_first_factory_ = nullptr;
GetTaskFactory* GetTaskFactory::s_first_factory_ = nullptr;
PutTaskFactory* PutTaskFactory::s_first_factory_ = nullptr;
DownloadTaskFactory* DownloadTaskFactory::s_first_factory_ = nullptr;

TaskHandlerFactory::TaskHandlerFactory() : next_(s_first_factory_) { s_first_factory_ = this; }
GetTaskFactory::GetTaskFactory() : next_(s_first_factory_) { s_first_factory_ = this; }
PutTaskFactory::PutTaskFactory() : next_(s_first_factory_) { s_first_factory_ = this; }
DownloadTaskFactory::DownloadTaskFactory() : next_(s_first_factory_) { s_first_factory_ = this; }

namespace {
// The tar factories live here, beside the lists the server walks, so that linking the server
// from the static library always brings them in.
TarPutHandlerFactory tar_put_handler_factory;
TarGetHandlerFactory tar_get_handler_factory;
TarPutTaskFactory tar_put_task_factory;
TarGetTaskFactory tar_get_task_factory;
TarDownloadTaskFactory tar_download_task_factory;
}  // namespace

}  // namespace qv
