/*
 * Creates a uniquely named folder with mkdtemp, which fills in the six X's, and deletes its whole
 * tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qv::test {

TempDir::TempDir() {
  char templ[] = "/tmp/quorvel-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::test
