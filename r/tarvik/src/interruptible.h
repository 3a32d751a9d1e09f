// Runs the library's whole calls on a thread of the package's own while the
// R thread waits on them: it looks for a user interrupt every 10 ms, sets the
// calls' cancel flag when one comes, and allocates the R vectors a call's
// allocator asks for, since only the R thread may allocate R memory. Nothing
// on the other thread touches R, and no R error or interrupt unwinds through
// a running call: an R allocation that fails is a refusal the library
// reports, and the interrupt is raised once everything here has returned.
#pragma once

#include <R_ext/libextern.h>
#include <Rinternals.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "tarvik_graph.h"

extern "C" {
// As R_ext/GraphicsDevice.h declares them (its BEGIN_SUSPEND_INTERRUPTS).
LibExtern Rboolean R_interrupts_suspended;
LibExtern int R_interrupts_pending;
}

namespace tarvik_r {

// The vectors allocated for a call's TARVIK_ARRAY_INDPTR, _INDICES and
// _VALUES (null where none was), each put on R's protect stack as it is
// made: the caller unprotects `protected_count` once it holds them.
//
// They are held there rather than in a list because of how R's collector
// ages objects: a list that is live when an allocation sets off a
// collection moves to an older generation, and an old object given young
// vectors keeps them through every quick collection after it, even once it
// has died, until a full collection. The result of each call would then
// outlive the quick collections, which would free too little and so turn
// into full ones (the whole heap marked, Matrix's methods and all).
struct result_vectors {
  SEXP array[3] = {nullptr, nullptr, nullptr};
  int protected_count = 0;
};

class interruptible {
 public:
  explicit interruptible(result_vectors &vectors) : vectors_(vectors) {
    allocator_.alloc = &interruptible::alloc;
    allocator_.free = &interruptible::release;
    allocator_.user = this;
  }
  interruptible(const interruptible &) = delete;
  interruptible &operator=(const interruptible &) = delete;

  const int32_t *cancel() const noexcept { return &cancel_; }
  const tarvik_allocator *allocator() const noexcept { return &allocator_; }
  // Whether a user interrupt came while a call ran (its flag was then set).
  bool interrupted() const noexcept { return interrupted_; }

  // body() -> tarvik_status, run on a thread of its own (on this one if no
  // thread can be started) while this thread waits as described above.
  template <class Body>
  tarvik_status run(const Body &body) {
    done_ = false;
    tarvik_status status = TARVIK_OK;
    caller_ = std::this_thread::get_id();
    std::thread call;
    // The call's thread, and the library's threads that it starts, block
    // SIGINT, so that the signal reaches R's handler on this thread.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    try {
      call = std::thread([&]() noexcept {
        status = body();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
      });
    } catch (const std::system_error &) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return body();  // no thread: allocations are then served right here
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // No interrupt is acted on while the call runs (the R code of the
    // allocations' error handling would act on one and jump out of here):
    // it is only seen, and left pending.
    const Rboolean suspended = R_interrupts_suspended;
    R_interrupts_suspended = TRUE;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (request_.pending) {
        lock.unlock();
        serve(request_);
        lock.lock();
        request_.pending = false;
        changed_.notify_all();
        continue;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(10));
      if (done_ || request_.pending || interrupted_) continue;
      lock.unlock();
      if (interrupt_pending()) {
        interrupted_ = true;
        std::atomic_ref<int32_t>(cancel_).store(1);
      }
      lock.lock();
    }
    lock.unlock();
    call.join();
    R_interrupts_suspended = suspended;
    return status;
  }

 private:
  struct request {
    int32_t array = 0;
    int64_t count = 0;
    int32_t element_bytes = 0;
    void *result = nullptr;
    bool pending = false;
  };

  // The flag R's SIGINT handler sets, read without acting on it (as
  // graphics devices read it): the interrupt itself is left pending for
  // R_CheckUserInterrupt() once the call has returned.
  static bool interrupt_pending() { return R_interrupts_pending != 0; }

  struct vector_request {
    SEXPTYPE type;
    R_xlen_t length;
    SEXP made;
  };

  // The vector is passed back through `made`, preserved, while R's
  // tryCatch() returns NULL: the frames and promises of tryCatch() live
  // through a collection that this allocation may set off, and one that
  // took the vector as its value would then keep it from the quick
  // collections after this call (see result_vectors).
  static SEXP allocate_vector(void *data) {
    auto *r = static_cast<vector_request *>(data);
    SEXP vector = Rf_allocVector(r->type, r->length);
    R_PreserveObject(vector);
    r->made = vector;
    return R_NilValue;
  }

  static SEXP refused(SEXP, void *) { return R_NilValue; }

  // Room for `count` elements of `array` in vectors_, or false. Room for one
  // at least: an empty R vector has no address of its own (the caller cuts
  // it to its length once the sizes are final).
  bool allocate(int32_t array, int64_t count) {
    vector_request v{array == TARVIK_ARRAY_VALUES ? static_cast<SEXPTYPE>(REALSXP) : static_cast<SEXPTYPE>(INTSXP),
                     count > 0 ? static_cast<R_xlen_t>(count) : 1, nullptr};
    R_tryCatchError(allocate_vector, &v, refused, nullptr);
    if (v.made == nullptr) return false;
    SEXP vector = PROTECT(v.made);
    R_ReleaseObject(vector);
    ++vectors_.protected_count;
    vectors_.array[array] = vector;
    small_pages(DATAPTR(vector), static_cast<std::size_t>(v.length) * (v.type == REALSXP ? 8 : 4));
    return true;
  }

  // A large vector's pages kept small: the library writes them once, in
  // order, and the first touch of small pages costs the same every call,
  // where a large page may first wait for the system to assemble one (as
  // the library's own result arrays and Python's are). Only a hint.
  static void small_pages(void *block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    if (bytes < (std::size_t{4} << 20)) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + bytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_NOHUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
  }

  // On the R thread: the vector for a request, or a refusal (null).
  void serve(request &r) {
    r.result = nullptr;
    const bool values = r.array == TARVIK_ARRAY_VALUES;
    if (r.array < 0 || r.array > 2 || r.element_bytes != (values ? 8 : 4)) return;  // R has no int64 vectors
    if (r.count > R_XLEN_T_MAX || !allocate(r.array, r.count)) return;
    SEXP vector = vectors_.array[r.array];
    r.result = values ? static_cast<void *>(REAL(vector)) : static_cast<void *>(INTEGER(vector));
  }

  // On the call's thread (or on this one, when no thread could start).
  static void *alloc(void *user, int32_t array, int64_t count, int32_t element_bytes) noexcept {
    auto *self = static_cast<interruptible *>(user);
    request r;
    r.array = array;
    r.count = count;
    r.element_bytes = element_bytes;
    if (std::this_thread::get_id() == self->caller_) {
      self->serve(r);
      return r.result;
    }
    std::unique_lock<std::mutex> lock(self->mutex_);
    r.pending = true;
    self->request_ = r;
    self->changed_.notify_all();
    self->changed_.wait(lock, [self] { return !self->request_.pending; });
    return self->request_.result;
  }

  // The vectors of a call that failed are left to R's collector.
  static void release(void *, int32_t, void *) noexcept {}

  result_vectors &vectors_;
  tarvik_allocator allocator_{};
  alignas(4) int32_t cancel_ = 0;
  bool interrupted_ = false;
  std::thread::id caller_;
  std::mutex mutex_;
  std::condition_variable changed_;
  request request_;
  bool done_ = false;
};

}  // namespace tarvik_r
