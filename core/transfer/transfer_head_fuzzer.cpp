// Feeds arbitrary bytes to the server's head parser as a connection would deliver them.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

#include "core/transfer/transfer_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  qv::TransferHead head;
  (void)qv::ReadTransferHead(in, &head);
  std::string status;
  std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
  (void)qv::ReadTransferStatus(again, &status);
  return 0;
}
