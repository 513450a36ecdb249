/*
 * Runs MakePathComponent over one table of names, both accepted and refused.
 */
#include "core/store/models/path_component.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(PathComponentTest, OneFolderOrRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would end at "a".
  struct Case {
    std::string name;
    err_t code;
    std::string component;
  } const cases[] = {
      {"laptop", ERR_OK, "laptop"},       {"a/b", ERR_OK, "a_b"},
      {"../../etc", ERR_OK, ".._.._etc"}, {"/", ERR_OK, "_"},
      {"a\0b"s, ERR_OK, "a_b"},           {"...", ERR_OK, "..."},
      {"", ERR_INVALID_PATH, "kept"},     {".", ERR_INVALID_PATH, "kept"},
      {"..", ERR_INVALID_PATH, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so the refused rows can show that out was not written.
    std::string out = "kept";
    EXPECT_EQ(c.code, MakePathComponent(c.name, &out));
    EXPECT_EQ(c.component, out);
  }
}

}  // namespace
}  // namespace qv
