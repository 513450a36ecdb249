#include "core/store/sqlite/cursor.h"

namespace qv {

ICursor2::~ICursor2() {
  // The connection mutex must be left before the provider reference goes: dropping the last
  // reference closes the connection, so release front to back rather than in vector order.
  for (auto& deallocator : deallocators_) deallocator.reset();
}

void ICursor2::AddDealloctor(ICursor2Deallocator* deallocator) {
  deallocators_.emplace_back(deallocator);
}

}  // namespace qv
