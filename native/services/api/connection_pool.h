// One HTTP connection pool: a curl multi handle driven by a thread of its own. A renewal of the
// relay's client replaces the whole pool.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillan::relay {

// curl_global_init, once per process.
void ensureCurl();

class ConnectionPool {
 public:
  ConnectionPool();
  // Requests still running finish first; then every connection of the pool is closed.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs one prepared transfer on this pool and waits for it.
  CURLcode perform(CURL* easy);

 private:
  struct Job {
    CURL* easy;
    CURLcode result = CURLE_OK;
    bool done = false;
  };

  void finish(Job* job, CURLcode result);
  void run();

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Job*> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillan::relay
