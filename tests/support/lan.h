// A local network for multi-process tests: a bridge in a switch namespace and one namespace per
// node, each joined to the bridge by a veth pair (eth0 in the node, 10.78.0.<i+1>/24), with
// multicast snooping off on the bridge and the multicast range routed to each node's link, so
// discovery's multicast reaches every node and nothing reaches the machine's own network.
//
// Everything is removed on every exit: by the destructor, by a handler of the fatal signals and
// of the process's normal end (for a failing assertion, an abort or a sanitizer report), and, for
// a test that was killed outright, by the next Lan, which removes namespaces whose owning process
// is gone. Thread contract: one thread builds and destroys a Lan; the accessors are const.
#ifndef QV_TESTS_SUPPORT_LAN_H_
#define QV_TESTS_SUPPORT_LAN_H_

#include <string>
#include <vector>

namespace qv::test {

class Lan {
 public:
  // tag names the namespaces ("qv<tag><pid>_n0", ...): a few letters, no digits.
  explicit Lan(int nodes, const std::string& tag = "lan");
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  bool ok() const { return ok_; }
  int size() const { return created_; }
  // The namespace of node i.
  std::string Node(int i) const;
  // The address of node i on the bridge.
  static std::string Address(int i) { return "10.78.0." + std::to_string(i + 1); }
  // Takes node i's link to the bridge down or up again (the node sees its peers go silent).
  bool SetLink(int i, bool up) const;
  // Runs a shell command inside node i's namespace; its exit status.
  int Exec(int i, const std::string& command) const;

 private:
  std::string Switch() const;
  std::string prefix_;
  bool ok_ = false;
  int created_ = 0;
  std::vector<std::string> names_;  // every namespace made, switch first
};

// Runs a shell command with its output discarded; its exit status.
int Shell(const std::string& command);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LAN_H_
