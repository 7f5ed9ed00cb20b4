// Library threads on POSIX systems: plain std::threads.
#include <system_error>
#include <thread>

#include "ref_thread.h"

namespace orva_ref {

struct LibraryThread::State {
  std::thread thread;
};

LibraryThread::LibraryThread() : state_(std::make_unique<State>()) {}

LibraryThread::~LibraryThread() { Detach(); }

bool LibraryThread::Start(std::function<void()> body) {
  try {
    // An exception leaving the thread function would call std::terminate, hence the inner catch.
    // Assigning over a joinable thread terminates too, so join or detach before starting again.
    state_->thread = std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Stays true after the body has returned, until Join or Detach.
bool LibraryThread::Running() const { return state_->thread.joinable(); }

bool LibraryThread::IsCurrent() const {
  return state_->thread.joinable() && state_->thread.get_id() == std::this_thread::get_id();
}

void LibraryThread::Join() {
  if (state_->thread.joinable()) state_->thread.join();
}

void LibraryThread::Detach() {
  // Destroying a joinable std::thread terminates the process, which is why the destructor comes
  // through here.
  if (state_->thread.joinable()) state_->thread.detach();
}

void RunWhereThreadsCanLeave(std::function<void()> body) { body(); }

}  // namespace orva_ref
