// The one poll loop of the core: every wait on ZeroMQ sockets (or plain descriptors) goes through
// PollItems, so each wait polls in bounded slices, counts its time down on a monotonic clock
// whatever interrupts it, leaves when the context is terminated and, where asked, when the abort
// flag is raised.
#ifndef QV_CORE_FOUNDATION_ZMQ_POLL_H_
#define QV_CORE_FOUNDATION_ZMQ_POLL_H_

#include <zmq.h>

namespace qv {

// Longest single zmq_poll call, so that the abort flag is read at least once a second.
inline constexpr int kPollSliceMs = 1000;

enum PollOutcome {
  POLL_READY,       // at least one item has an event; revents are set
  POLL_TIMEOUT,     // the time ran out with no event
  POLL_ABORTED,     // the abort flag was raised (only with check_abort)
  POLL_TERMINATED,  // the context is being terminated (ETERM): the caller must leave
  POLL_FAILED,      // zmq_poll failed for another reason than a signal (logged)
};

// Polls `items` until one is ready. timeout_ms < 0 waits without a deadline; 0 polls exactly once
// without waiting. With check_abort the abort flag is read before every slice. A poll interrupted
// by a signal is retried with the time that is left.
//
// Thread contract: the items' sockets must belong to the calling thread.
PollOutcome PollItems(zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_POLL_H_
