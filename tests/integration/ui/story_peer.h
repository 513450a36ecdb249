// What the shell's stories share with the peer device: the network of namespaces this process
// enters before any thread exists, and one qvnode process in the peer's namespace fed line by line.
#ifndef QV_TESTS_INTEGRATION_UI_STORY_PEER_H_
#define QV_TESTS_INTEGRATION_UI_STORY_PEER_H_

#include <sys/types.h>

#include <QString>
#include <string>

namespace qv::story {

// Builds a two-node network and moves this process into node 0's namespace, and into a mount
// namespace of its own. Call from main() before any thread starts; false when the network could
// not be entered. The network and the mounts go with the process.
bool EnterStoryNetwork(const char* tag);
// Whether this process has mounts of its own (EnterStoryNetwork made them): a story may mount a
// disk into this device's folders, and no mount leaves the process.
bool HaveOwnMounts();
// The namespace of the peer (node 1), empty before EnterStoryNetwork succeeded.
const std::string& PeerNamespace();
// Limits what the peer sends to the rate ("160mbit"), as a real link would; false on failure.
bool LimitPeerRate(const std::string& rate);
// Takes the peer's link down (false) or up again (true), as a cable pulled and put back; open
// connections survive a short break. False on failure.
bool SetPeerLinkUp(bool up);
// Timer settings for this device's core that let it meet the peer within seconds (the peer is
// started with the same periods).
void UseStoryTimers();
// Whether this binary was built with the peer program.
bool HavePeerProgram();

// The main() of a story binary: a listing of the stories runs as it is; otherwise the process
// enters the story network (*in_lan tells whether it did; the tag names the network), makes the
// application and runs the stories.
int RunStories(int argc, char** argv, const char* tag, bool* in_lan);

// One qvnode process in the peer's namespace; its answers (JSON lines) land in a file.
class StoryPeer {
 public:
  explicit StoryPeer(const QString& dir);
  ~StoryPeer();
  StoryPeer(const StoryPeer&) = delete;
  StoryPeer& operator=(const StoryPeer&) = delete;

  // Sends one line and answers the node's answer line to it ("" when none came in time).
  std::string Call(const std::string& line, int timeout_ms = 30000);
  // A number field of an answer, -999 when absent.
  static int Field(const std::string& answer, const std::string& name);
  // The node's log file.
  std::string LogPath() const { return log_; }

 private:
  int Count(const std::string& op) const;

  std::string out_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace qv::story

#endif  // QV_TESTS_INTEGRATION_UI_STORY_PEER_H_
