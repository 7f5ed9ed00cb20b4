// Library threads on POSIX systems: pthreads with a stack of the library's
// own size (std::thread cannot be given one).
#include <pthread.h>

#include <memory>
#include <utility>

#include "ref_log.h"
#include "ref_thread.h"

namespace orva_ref {

namespace {

void* ThreadMain(void* arg) {
  // Takes over the heap copy Start released, so the body and its captures are destroyed on this
  // thread, before a Join can return.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    LogEscapedException();
  }
  return nullptr;
}

}  // namespace

struct LibraryThread::State {
  pthread_t thread{};
  // Stays true after the body has returned, until Join or Detach clears it.
  bool running = false;
};

LibraryThread::LibraryThread() : state_(std::make_unique<State>()) {}

LibraryThread::~LibraryThread() { Detach(); }

bool LibraryThread::Start(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kLibraryThreadStack);
  // `owned` keeps the body until creation has succeeded, so a failed start frees it on return.
  const int started = pthread_create(&state_->thread, &attr, &ThreadMain, owned.get());
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  owned.release();  // the thread's now
  state_->running = true;
  return true;
}

bool LibraryThread::Running() const { return state_->running; }

bool LibraryThread::IsCurrent() const {
  return state_->running && pthread_equal(state_->thread, pthread_self()) != 0;
}

void LibraryThread::Join() {
  // Joining a pthread twice is undefined; the flag makes a repeated Join, or the destructor's
  // Detach after one, do nothing.
  if (!state_->running) return;
  pthread_join(state_->thread, nullptr);
  state_->running = false;
}

void LibraryThread::Detach() {
  if (!state_->running) return;
  pthread_detach(state_->thread);
  state_->running = false;
}

// The body runs on the caller's thread and has finished when this returns.
void RunWhereThreadsCanLeave(std::function<void()> body) { body(); }

}  // namespace orva_ref
