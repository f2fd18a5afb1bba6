// A pool of PDF engines with a fixed number of instances in total.
//
// Engines are never reused: a borrowed engine is given back by discarding it, and a fresh one is
// started when one is next needed — at once when a borrower is already waiting, otherwise on the
// next borrow. Borrowing waits while every instance is out, up to the caller's limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "pdf_engine.h"

namespace quillan::pdf {

// The borrow limit passed: what() is "Timeout waiting for idle object".
class PoolTimeout : public std::runtime_error {
 public:
  PoolTimeout() : std::runtime_error("Timeout waiting for idle object") {}
};

class EnginePool {
 public:
  using Factory = std::function<std::unique_ptr<PdfEngine>()>;

  // Starts one engine right away; throws what the factory throws if that fails.
  EnginePool(Factory factory, int maxTotal = 1);
  ~EnginePool();
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // An engine for the caller's sole use. Waits up to `timeout` while all instances are out, then
  // throws PoolTimeout. An idle engine that is no longer healthy is replaced by a fresh one.
  std::unique_ptr<PdfEngine> borrow(std::chrono::milliseconds timeout);

  // Gives an engine back by discarding it. When a borrower is waiting, a fresh engine is started
  // for it before this returns.
  void discard(std::unique_ptr<PdfEngine> engine);

  int total() const;  // engines out plus idle
  int idle() const;

 private:
  std::unique_ptr<PdfEngine> create();

  Factory factory_;
  const int maxTotal_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::unique_ptr<PdfEngine> idle_;
  int total_ = 0;
  int waiting_ = 0;
};

}  // namespace quillan::pdf
