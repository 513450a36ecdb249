/*
 * Pins the exact texts quorvel_strerror gives, odd spelling and double space included, so that
 * rewording one fails here.
 */
#include "core/foundation/errors.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorsTest, TextsOfSelectedCodes) {
  struct Case {
    err_t code;
    const char* text;
  } cases[] = {
      {ERR_OK, "Success"},
      {ERR_KERNEL_NOT_STARTUP, "Kernel have not startup"},
      {ERR_CONFIG, "Read config fail"},
      {ERR_OS_SOCKET, "Os Socket error"},
      {ERR_DISCOVER_LIMIT,
       "The limit on the total number of startup discover  has been reached"},
      {ERR_SYNC_CREATOR_EXIST, "Sync already has creator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_STREQ(quorvel_strerror(c.code), c.text);
  }
}

TEST(ErrorsTest, OutOfRangeHasFixedText) {
  // The casts push one value from above the codes and one negative value through err_t; both must
  // reach the fallback text.
  EXPECT_STREQ(quorvel_strerror(static_cast<err_t>(66)), "Unknown error");
  EXPECT_STREQ(quorvel_strerror(static_cast<err_t>(-1)), "Unknown error");
}

}  // namespace
}  // namespace qv
