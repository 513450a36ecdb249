/*
 * Prepares a folder that everyone can read, holding a copy of a program and of the files its
 * sanitizer options name, then launches that copy through setpriv. The constructor does the
 * copying and builds the child's environment by passing option variables through Rewrite, which
 * calls Copy. A failure lands in error_ and ends the constructor early, so callers check error()
 * before Start, which uses binary_ and environment_ as they were left.
 */
#include "tests/support/unprivileged_self.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

extern char** environ;

namespace qv::test {
namespace {

// The variables whose options the sanitizer runtimes read at start-up.
constexpr std::string_view kOptionVariables[] = {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS",
                                                 "LSAN_OPTIONS"};
// The sanitizer runtimes split options at any of these.
constexpr char kOptionSeparators[] = " ,:\t\n\r";

bool IsOptionVariable(std::string_view entry) {
  for (std::string_view name : kOptionVariables) {
    // The size test keeps the index of the '=' in range, and the '=' stops a longer name with the
    // same start from matching.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

UnprivilegedSelf::UnprivilegedSelf(const std::string& binary) {
  char templ[] = "/tmp/quorvel-nobody-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set before the chmod so that the destructor removes the folder even when a later step fails.
  folder_ = templ;
  // mkdtemp makes it 0700: the nobody user must enter it and read what is in it, not write there.
  if (chmod(folder_.c_str(), 0755) != 0) {
    error_ = "chmod of " + folder_ + " failed";
    return;
  }
  std::error_code ec;
  const std::string self =
      binary.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec).string() : binary;
  // ec stays clear when a binary was given, as read_symlink is not called then.
  if (ec) {
    error_ = "reading /proc/self/exe failed: " + ec.message();
    return;
  }
  binary_ = Copy(self, 0755);
  if (binary_.empty()) return;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    if (line.substr(0, strlen("GTEST_OUTPUT=")) == "GTEST_OUTPUT=") continue;
    if (!IsOptionVariable(line)) {
      environment_.emplace_back(line);
      continue;
    }
    const size_t eq = line.find('=');
    environment_.push_back(std::string(line.substr(0, eq + 1)) +
                           Rewrite(std::string(line.substr(eq + 1))));
    if (!error_.empty()) return;
  }
}

UnprivilegedSelf::~UnprivilegedSelf() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string UnprivilegedSelf::Copy(const std::string& from, mode_t mode) {
  // The counter keeps files with equal names apart: 1-supp.txt, then 2-supp.txt.
  const std::string to = folder_ + "/" + std::to_string(copies_++) + "-" +
                         std::filesystem::path(from).filename().string();
  std::error_code ec;
  if (!std::filesystem::copy_file(from, to, ec) || chmod(to.c_str(), mode) != 0) {
    error_ = "copying " + from + " to " + to + " failed: " + ec.message();
    return "";
  }
  return to;
}

std::string UnprivilegedSelf::Rewrite(const std::string& options) {
  std::string out;
  size_t at = 0;
  while (at < options.size()) {
    // Without the min, npos + 1 would wrap to 0 and the scan would start over.
    const size_t end = std::min(options.find_first_of(kOptionSeparators, at), options.size());
    std::string option = options.substr(at, end - at);
    at = end + 1;
    if (option.empty()) continue;
    const size_t eq = option.find('=');
    const std::string key = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (key == "log_path" && value != "stderr" && value != "stdout") continue;
    // An include_if_exists file that cannot be read keeps its original name, since the option
    // allows for its absence.
    const bool names_file = key == "suppressions" || key == "include" ||
                            (key == "include_if_exists" && access(value.c_str(), R_OK) == 0);
    if (names_file && !value.empty()) {
      const std::string copy = Copy(value, 0644);
      // Copy has set error_, which the constructor tests right after this returns.
      if (copy.empty()) return options;
      option = key + "=" + copy;
    }
    if (!out.empty()) out += ':';
    out += option;
  }
  return out;
}

pid_t UnprivilegedSelf::Start(const std::vector<std::string>& args,
                              const std::vector<std::string>& env) const {
  // Everything the child needs is made before the fork: between fork and exec only calls that
  // are safe in a copy of a threaded process.
  std::vector<std::string> argv_strings = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups", binary_};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environment_;
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  // Pointers are taken only once both string vectors are complete, as growth would move the
  // strings.
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder_.c_str()) != 0) _exit(126);
    execve("/usr/bin/setpriv", argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  return child;
}

}  // namespace qv::test
