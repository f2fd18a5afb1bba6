/*
 * Runs blocking transfers on one curl multi handle. perform queues a Job held on the caller's
 * stack under the mutex and wakes the pool thread. That thread adds queued handles, drives all
 * transfers, and reports each finished one through finish and the condition variable. The
 * destructor sets stopping_ and wakes the thread, which exits only once nothing is queued or
 * active, so it waits for transfers in flight.
 */
#include "services/api/connection_pool.h"

#include <map>

namespace quillan::relay {

namespace {
constexpr long kMaxIdleConnections = 16;
}  // namespace

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ConnectionPool::ConnectionPool() {
  ensureCurl();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  thread_ = std::thread([this] { run(); });
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

CURLcode ConnectionPool::perform(CURL* easy) {
  Job job{easy};
  std::unique_lock<std::mutex> lock(mutex_);
  incoming_.push_back(&job);
  curl_multi_wakeup(multi_);
  // The Job lives on this stack frame, so this call must not return before the pool thread has
  // marked it done.
  done_.wait(lock, [&] { return job.done; });
  return job.result;
}

void ConnectionPool::finish(Job* job, CURLcode result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->result = result;
    job->done = true;
  }
  done_.notify_all();
}

void ConnectionPool::run() {
  std::map<CURL*, Job*> active;
  for (;;) {
    std::vector<Job*> added;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      added.swap(incoming_);
      if (stopping_ && active.empty() && added.empty()) break;
    }
    for (Job* job : added) {
      if (curl_multi_add_handle(multi_, job->easy) == CURLM_OK) {
        active[job->easy] = job;
      } else {
        finish(job, CURLE_FAILED_INIT);
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      Job* job = it->second;
      active.erase(it);
      finish(job, result);
    }
    // Waits at most one second, or until curl_multi_wakeup, before the next round of adding and
    // driving transfers.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace quillan::relay
