/*
 * Hands out PDF engines one borrower at a time under a cap, holding at most one idle engine.
 * total_ counts idle plus borrowed engines and waiting_ counts callers inside borrow; both change
 * only under mutex_, while engines are created and destroyed with the lock released. borrow takes
 * the idle engine, starts a new one below the cap, or waits on available_; discard destroys a
 * returned engine and may start a replacement for a waiter.
 */
#include "engine_pool.h"

#include <algorithm>

namespace quillan::pdf {

EnginePool::EnginePool(Factory factory, int maxTotal) : factory_(std::move(factory)), maxTotal_(std::max(1, maxTotal)) {
  idle_ = create();
  total_ = 1;
}

EnginePool::~EnginePool() = default;

std::unique_ptr<PdfEngine> EnginePool::create() {
  std::unique_ptr<PdfEngine> engine = factory_();
  if (!engine || !engine->healthy()) throw EngineError("the PDF engine did not start");
  return engine;
}

std::unique_ptr<PdfEngine> EnginePool::borrow(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  for (;;) {
    if (idle_) {
      std::unique_ptr<PdfEngine> engine = std::move(idle_);
      if (engine->healthy()) {
        --waiting_;
        return engine;
      }
      // Failed validation: throw it away and look again.
      --total_;
      // The unhealthy engine is destroyed outside the lock so its shutdown does not hold up other
      // callers.
      lock.unlock();
      engine.reset();
      lock.lock();
      continue;
    }
    if (total_ < maxTotal_) {
      // The slot is reserved before unlocking so two borrowers cannot both pass the cap; a failed
      // start gives it back and wakes the waiters.
      ++total_;
      --waiting_;
      lock.unlock();
      try {
        return create();
      } catch (...) {
        lock.lock();
        --total_;
        available_.notify_all();
        throw;
      }
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A slot freed right at the deadline is still taken instead of timing out.
      if (idle_ || total_ < maxTotal_) continue;
      --waiting_;
      throw PoolTimeout();
    }
  }
}

void EnginePool::discard(std::unique_ptr<PdfEngine> engine) {
  if (!engine) return;
  engine.reset();
  std::unique_lock<std::mutex> lock(mutex_);
  --total_;
  if (waiting_ > 0 && !idle_ && total_ < maxTotal_) {
    ++total_;
    lock.unlock();
    std::unique_ptr<PdfEngine> fresh;
    try {
      fresh = create();
    } catch (...) {
      // The waiting borrower will try to start one itself.
    }
    lock.lock();
    if (fresh) {
      idle_ = std::move(fresh);
    } else {
      --total_;
    }
  }
  available_.notify_all();
}

int EnginePool::total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

int EnginePool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_ ? 1 : 0;
}

}  // namespace quillan::pdf
