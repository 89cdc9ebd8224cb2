// The requests of one environment (the main thread's or a Worker's) that are queued or on
// the pool. A stopping Worker closes its event loop, which must not happen while one of them
// is still there, so the environment's clean-up waits until the last one has come back.
// Created when an add-on is registered in an environment, deleted by that clean-up; only
// touched on the environment's own thread.
#ifndef GLIMMARK_IN_FLIGHT_REQUESTS_H
#define GLIMMARK_IN_FLIGHT_REQUESTS_H

#include <node.h>

#include <cstddef>

class InFlightRequests {
 public:
  explicit InFlightRequests(v8::Isolate* isolate)
      : cleanupHook(node::AddEnvironmentCleanupHook(isolate, onEnvironmentCleanup, this)) {}

  void requestStarted() { ++count; }

  void requestEnded() {
    if (--count == 0 && cleanupDone != nullptr) finishCleanup();
  }

 private:
  static void onEnvironmentCleanup(void* self, void (*done)(void*), void* doneArgument) {
    auto* requests = static_cast<InFlightRequests*>(self);
    requests->cleanupDone = done;
    requests->cleanupDoneArgument = doneArgument;
    if (requests->count == 0) requests->finishCleanup();
  }

  void finishCleanup() {
    cleanupDone(cleanupDoneArgument);
    delete this;
  }

  node::AsyncCleanupHookHandle cleanupHook;
  size_t count = 0;
  void (*cleanupDone)(void*) = nullptr;
  void* cleanupDoneArgument = nullptr;
};

#endif
