// Feeds arbitrary datagrams to the reader in a heap buffer of exactly their size, so that any
// read past the datagram trips AddressSanitizer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "core/discover/dht/dht_message_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  if (size > 0) memcpy(buf.get(), data, size);
  auto msg = std::make_unique<qv::DhtMessage>();
  const char* why = nullptr;
  qv::ParseDhtMessage(buf.get(), size, msg.get(), &why);
  return 0;
}
