// The API slots of one area: background and foreground mode.
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/service/quorvel_kernel.h"

namespace qv {

// Swaps the timer sets: the three timers SetForeground starts are cleaned up and background_timer_
// takes their place. The results of the single steps are dropped, so a started kernel answers
// ERR_OK even when one of them fails.
int QuorvelKernel::SetBackground() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetBackground")) return ERR_KERNEL_NOT_STARTUP;
  QV_LOG_I("Start SetBackground");
  is_background_.store(true);
  (void)IssueRouteShutdown();
  IssueDiscoverSetBackground();
  (void)device_info_timer_->CleanUp();
  (void)sync_timer_->CleanUp();
  (void)device_ip_check_timer_->CleanUp();
  (void)background_timer_->Initialize();
  QV_LOG_I("End SetBackground");
  return ERR_OK;
}

int QuorvelKernel::SetForeground() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetForeground")) return ERR_KERNEL_NOT_STARTUP;
  QV_LOG_I("Start SetForeground");
  is_background_.store(false);
  (void)background_timer_->CleanUp();
  (void)IssueRouteStartup();
  IssueDiscoverSetForeground();
  // Called directly, ahead of the timer's set-up, so that one pass runs within this call without
  // relying on a first tick; sync_handler_ gets the same below.
  device_info_handler_.OnTimer();
  (void)device_info_timer_->Initialize();
  sync_handler_.OnTimer();
  (void)sync_timer_->Initialize();
  (void)device_ip_check_timer_->Initialize();
  QV_LOG_I("End SetForeground");
  return ERR_OK;
}

}  // namespace qv
