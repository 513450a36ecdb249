// Holds the tree statistics' speed timer for the rest of a transfer.
#ifndef QV_CORE_TRANSFER_START_SPEED_HELPER_H_
#define QV_CORE_TRANSFER_START_SPEED_HELPER_H_

#include "core/store/models/tree_manager.h"

namespace qv {

class StartSpeedHelper {
 public:
  // A timer that cannot start only leaves the speeds where they are; the transfer goes on.
  StartSpeedHelper() { (void)GetTreeManager()->StartupTimer(); }
  ~StartSpeedHelper() { (void)GetTreeManager()->ShutdownTimer(); }
  StartSpeedHelper(const StartSpeedHelper&) = delete;
  StartSpeedHelper& operator=(const StartSpeedHelper&) = delete;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_START_SPEED_HELPER_H_
