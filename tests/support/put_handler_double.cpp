/*
 * Reads a pushed folder into a map before taking mutex_, so that SetResult and pushes do not wait
 * for the file reading, then records it and answers with result_.
 */
#include "tests/support/put_handler_double.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::test {

void PutHandlerDouble::SetResult(err_t result) {
  MutexAuto lock(&mutex_);
  result_ = result;
}

err_t PutHandlerDouble::OnHandlePut(const std::string& tmp_dir) {
  Push push;
  push.tmp_dir = tmp_dir;
  std::error_code ec;
  // A tmp_dir that cannot be opened sets ec and yields the end iterator, so the push is still
  // recorded, with no entries.
  for (auto it = std::filesystem::recursive_directory_iterator(tmp_dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = "/" + std::filesystem::relative(it->path(), tmp_dir).string();
    if (it->is_directory()) {
      push.entries[rel] = "<dir>";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      push.entries[rel] = data.str();
    }
  }
  MutexAuto lock(&mutex_);
  pushes_.push_back(push);
  return result_;
}

std::vector<PutHandlerDouble::Push> PutHandlerDouble::pushes() {
  MutexAuto lock(&mutex_);
  return pushes_;
}

}  // namespace qv::test
