// A test that starts discovery or a whole core must run in a network namespace of its own, so that
// its multicast and listeners never reach the machine's network. scripts/netns_exec.sh makes one
// and sets QV_IN_NETNS=1; a variable inherited from elsewhere proves nothing, so the namespace is
// also compared with the one outside.
#ifndef QV_TESTS_SUPPORT_PRIVATE_NETNS_H_
#define QV_TESTS_SUPPORT_PRIVATE_NETNS_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qv::test {

// Empty when this process runs in a private network namespace; otherwise why it does not, as a
// message for the failing test.
inline std::string PrivateNetnsProblem() {
  const char* flag = getenv("QV_IN_NETNS");
  if (flag == nullptr || std::string(flag) != "1") {
    return "this test starts discovery: run it through scripts/netns_exec.sh (ctest does), never "
           "in the machine's own network namespace";
  }
  struct stat own = {};
  if (stat("/proc/self/ns/net", &own) != 0) return "cannot read /proc/self/ns/net";
  // Init's namespace where it can be read; else that of the process that started this one, which
  // the wrapper leaves outside the namespace it makes.
  struct stat outside = {};
  const std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/net";
  if (stat("/proc/1/ns/net", &outside) != 0 && stat(parent.c_str(), &outside) != 0) {
    return "cannot read the network namespace of init or of the parent process: run as root "
           "through scripts/netns_exec.sh";
  }
  if (own.st_dev == outside.st_dev && own.st_ino == outside.st_ino) {
    return "QV_IN_NETNS is set but this process shares the network namespace outside it: run it "
           "through scripts/netns_exec.sh from a shell without QV_IN_NETNS";
  }
  return std::string();
}

}  // namespace qv::test

// Fails the current test (and returns from the calling function) outside a private namespace.
#define QV_ASSERT_PRIVATE_NETNS()                                           \
  do {                                                                      \
    const std::string qv_netns_problem = ::qv::test::PrivateNetnsProblem(); \
    ASSERT_TRUE(qv_netns_problem.empty()) << qv_netns_problem;              \
  } while (0)

#endif  // QV_TESTS_SUPPORT_PRIVATE_NETNS_H_
