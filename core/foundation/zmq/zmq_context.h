// The process-wide ZeroMQ context that every socket of the core is made on.
#ifndef QV_CORE_FOUNDATION_ZMQ_ZMQ_CONTEXT_H_
#define QV_CORE_FOUNDATION_ZMQ_ZMQ_CONTEXT_H_

namespace qv {

// Owns one ZeroMQ context handle. Destruction waits until every socket made on it is closed.
// Thread contract: shared by all threads; created and destroyed only by start-up and shutdown.
class ZmqContext {
 public:
  ZmqContext();
  ~ZmqContext();
  ZmqContext(const ZmqContext&) = delete;
  ZmqContext& operator=(const ZmqContext&) = delete;

  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// Creates the context with 4 I/O threads when none exists; a second call keeps the first one.
void GlobalContextInit();
// The context, or null before GlobalContextInit and after GlobalContextFinal.
ZmqContext* GetGlobalContext();
// Destroys the context (after every socket is closed) and clears the pointer.
void GlobalContextFinal();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_ZMQ_CONTEXT_H_
