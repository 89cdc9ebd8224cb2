// The library API's own threads: one pool for the process, apart from libuv's, so that hashes
// and thumbnails never hold up fs, DNS or the five exports, and so that the pool can be sized
// to the machine without resizing libuv's. Plain C++: jobs are handed back to their owner by
// the job itself (PoolJob::finished), on the thread that ran it.
#ifndef GLIMMARK_WORK_POOL_H
#define GLIMMARK_WORK_POOL_H

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // On a pool thread, without the pool's lock.
  virtual void run() = 0;
  // On the same thread, right after run(): from here on the owner may delete the job.
  virtual void finished() = 0;

 private:
  friend class WorkPool;
  std::list<PoolJob*>::iterator place_;
  bool waiting_ = false;
};

class WorkPool {
 public:
  struct State {
    size_t threads;
    size_t running;
    size_t waiting;
    size_t peakRunning;  // the most jobs run at once since the last reset
  };

  // The process's pool, made on first use and never destroyed: at exit its threads are stopped
  // and joined (stop), before the engine's own static objects go, since they may still be in a
  // decode then. No thread starts until setThreads.
  static WorkPool& process() {
    static WorkPool* const pool = [] {
      auto* made = new WorkPool();
      std::atexit([] { process().stop(); });
      return made;
    }();
    return *pool;
  }

  // The size when none is set: the cores the process may use.
  void setDefaultThreads(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::max<size_t>(count, 1);
    resizeLocked();
  }

  // The size, or 0 for the default. Threads start as work comes, one for each job that finds no
  // thread waiting, up to the size; when the pool shrinks, the threads above it end after their job.
  void setThreads(size_t count) {
    joinEnded();
    std::lock_guard<std::mutex> lock(mutex_);
    chosen_ = count;
    resizeLocked();
  }

  size_t threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
  }

  void submit(PoolJob* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job->place_ = waiting_.insert(waiting_.end(), job);
    job->waiting_ = true;
    if (waiting_.size() > idle_ && live_ < target_) startThread();
    wake_.notify_one();
  }

  // Takes a job that no thread has started out of line: true when it was waiting (it will not
  // run, and its owner keeps it), false when it runs or has run.
  bool cancel(PoolJob* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!job->waiting_) return false;
    waiting_.erase(job->place_);
    job->waiting_ = false;
    return true;
  }

  State state(bool resetPeak) {
    std::lock_guard<std::mutex> lock(mutex_);
    const State now{target_, running_, waiting_.size(), peak_};
    if (resetPeak) peak_ = running_;
    return now;
  }

  // Drops the jobs that wait (they are never run nor handed back), lets the running ones
  // finish, and joins every thread. Nothing runs on the pool afterwards.
  void stop() {
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (PoolJob* job : waiting_) job->waiting_ = false;
      waiting_.clear();
      all.swap(threads_);
      ended_.clear();
      wake_.notify_all();
    }
    for (std::thread& thread : all) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  WorkPool() = default;

  void resizeLocked() {
    target_ = chosen_ != 0 ? chosen_ : default_;
    while (waiting_.size() > idle_ && live_ < target_) startThread();
    wake_.notify_all();
  }

  // Called with the lock held, so the thread cannot look at its place before it is filled in.
  void startThread() {
    if (stopping_) return;
    auto place = threads_.emplace(threads_.end());
    *place = std::thread([this, place] { work(place); });
    ++live_;
  }

  void work(std::list<std::thread>::iterator place) {
    lowerPriority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || live_ > target_ || !waiting_.empty(); });
      --idle_;
      if (stopping_) return;
      if (live_ > target_) {
        --live_;
        ended_.push_back(place);
        wake_.notify_one();  // the wake-up may have been meant for a job
        return;
      }
      PoolJob* job = waiting_.front();
      waiting_.pop_front();
      job->waiting_ = false;
      peak_ = std::max(peak_, ++running_);
      lock.unlock();
      job->run();
      job->finished();
      lock.lock();
      --running_;
    }
  }

  // Five steps of niceness below the thread that started it (Linux sets it a thread at a time).
  // With every core hashing, the event loop and libuv's threads, woken by a timer or a finished
  // read, otherwise wait for a hashing thread's time slice to run out: the p99 of an fs.stat
  // went from about 4 to 6 ms. A deeper step (or SCHED_IDLE) would let any busy process on the
  // machine starve the hashes.
  static void lowerPriority() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < kNicest) ::setpriority(PRIO_PROCESS, 0, std::min(nice + kNicer, kNicest));
  }
  static constexpr int kNicer = 5;
  static constexpr int kNicest = 19;

  // Joins the threads that have ended since the last call (a shrink): each has left its loop,
  // so the join only waits for the thread to be torn down.
  void joinEnded() {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto place : ended_) {
        ended.push_back(std::move(*place));
        threads_.erase(place);
      }
      ended_.clear();
    }
    for (std::thread& thread : ended) thread.join();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<PoolJob*> waiting_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
  size_t default_ = 1;
  size_t chosen_ = 0;
  size_t target_ = 1;
  size_t live_ = 0;
  size_t idle_ = 0;  // threads in wait() for work
  size_t running_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

#endif
