/*
 * Checks that generated uuids pass the validator and differ, then feeds the validator a table of
 * near misses.
 */
#include "core/foundation/base/uuid.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UuidTest, GeneratedUuidsAreValidAndDistinct) {
  std::string a, b;
  OsGenUuid(&a);
  OsGenUuid(&b);
  EXPECT_TRUE(IsValidUuid(a)) << a;
  EXPECT_TRUE(IsValidUuid(b)) << b;
  EXPECT_NE(a, b);
}

TEST(UuidTest, OnlyTheLowerCaseHyphenatedFormIsValid) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
      {"0f1e2d3c4b5a697887 96a5b4c3d2e1f0abcd", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},
      {"../../etc/passwd-aaaa-aaaa-aaaaaaaaaaa", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},
      {"NULL", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUuid(c.text), c.valid);
  }
  // The explicit length matters here: 35 characters plus the NUL make 36, so the size check passes
  // and the NUL must fail as a character. Built from a plain char pointer, the view would stop at
  // 35.
  EXPECT_FALSE(IsValidUuid(std::string_view("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f\0", 36)));
}

}  // namespace
}  // namespace qv
