// Stopping a thread of the core that leaves on the exit broadcast, with the test standing in for
// the core that would publish it.
#ifndef QV_TESTS_SUPPORT_EXIT_BROADCAST_H_
#define QV_TESTS_SUPPORT_EXIT_BROADCAST_H_

#include <functional>

namespace qv {
class ZmqSocket;
}  // namespace qv

namespace qv::test {

// Runs shutdown on another thread and publishes the exit broadcast on exit (an empty frame every
// 20 ms) until shutdown has returned, so a subscription that was not yet through when the first
// broadcast went out cannot hang the test. After 10 seconds a fatal failure "<what> did not stop".
void ShutdownUnderExitBroadcast(const std::function<void()>& shutdown, const ZmqSocket& exit,
                                const char* what);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_EXIT_BROADCAST_H_
