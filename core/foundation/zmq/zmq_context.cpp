#include "core/foundation/zmq/zmq_context.h"

#include <zmq.h>

#include <atomic>

namespace qv {
namespace {

constexpr int kIoThreads = 4;

// Written only by start-up and shutdown (under the core's write lock); read by every thread
// that makes a socket, hence atomic.
std::atomic<ZmqContext*> g_context{nullptr};

}  // namespace

ZmqContext::ZmqContext() : handle_(zmq_ctx_new()) {
  if (handle_ != nullptr) zmq_ctx_set(handle_, ZMQ_IO_THREADS, kIoThreads);
}

ZmqContext::~ZmqContext() {
  if (handle_ != nullptr) zmq_ctx_destroy(handle_);
}

void GlobalContextInit() {
  if (g_context.load() != nullptr) return;
  g_context.store(new ZmqContext());
}

ZmqContext* GetGlobalContext() { return g_context.load(); }

void GlobalContextFinal() {
  ZmqContext* context = g_context.exchange(nullptr);
  delete context;
}

}  // namespace qv
