/*
 * Parks suspended operations and resumes them through jobs on their own executors. A core queues
 * or grants a waiter under `mutex_`, and the Wakeups that collects it posts the job when
 * destroyed. Until that job runs, success and cancellation compete for the atomic `state`: the job
 * moves it from granted to done, `cancel` from granted to revoked, and only one of the two
 * exchanges can succeed.
 */
#include "wait_queue.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace korvel::base::detail {
namespace {

// Resumes `w` through its own executor. Whether it succeeded is decided when the job runs,
// not when it was posted: a cancellation in between revokes the grant.
void resume(std::shared_ptr<Waiter> w) {
  // Copied out because the job takes `w` along while `post` still needs the executor.
  boost::asio::any_io_executor ex = w->executor;
  boost::asio::post(ex, [w = std::move(w)]() mutable {
    auto expected = Waiter::State::granted;
    boost::system::error_code ec;
    // Fails for a waiter aborted earlier (done) as well as for a revoked one; both report
    // operation_aborted.
    if (!w->state.compare_exchange_strong(expected, Waiter::State::done))
      ec = boost::asio::error::operation_aborted;
    w->before_resume();
    WaitHandler handler = std::move(w->handler);
    // The slot's CancelWait holds a raw queue pointer, so it must be gone before the resumed
    // coroutine can destroy the queue or use the slot again.
    handler.get_cancellation_slot().clear();
    std::move(handler)(ec);
  });
}

class CancelWait {
 public:
  CancelWait(WaitQueue* queue, std::shared_ptr<Waiter> w) : queue_(queue), w_(std::move(w)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) queue_->cancel(w_);
  }

 private:
  WaitQueue* queue_;
  std::shared_ptr<Waiter> w_;
};

}  // namespace

Waiter::Waiter(WaitHandler h, const boost::asio::any_io_executor& ex)
    : handler(std::move(h)),
      executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

Waiter::~Waiter() = default;

Wakeups::~Wakeups() {
  for (auto& w : waiters_)
    resume(std::move(w));
}

void Wakeups::grant(std::shared_ptr<Waiter> w) {
  w->state.store(Waiter::State::granted);
  waiters_.push_back(std::move(w));
}

void Wakeups::abort(std::shared_ptr<Waiter> w) {
  w->state.store(Waiter::State::done);
  waiters_.push_back(std::move(w));
}

WaitQueue::~WaitQueue() {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  for (auto& w : waiters_) {
    // The slot's handler points back at this queue.
    w->handler.get_cancellation_slot().clear();
    wakeups.abort(w);
  }
  waiters_.clear();
}

void WaitQueue::cancel(const std::shared_ptr<Waiter>& w) {
  Wakeups wakeups;
  std::lock_guard lock(mutex_);
  auto state = w->state.load();
  // Waiters leave the queued state only under `mutex_`, so a plain test is enough; granted can
  // also end on the waiter's executor without the mutex, hence the exchange below.
  if (state == Waiter::State::queued) {
    waiters_.erase(w->position);
    wakeups.abort(w);
    removed_locked(wakeups);
  } else if (state == Waiter::State::granted &&
             w->state.compare_exchange_strong(state, Waiter::State::revoked)) {
    revoked_locked(*w, wakeups);
  }
}

void WaitQueue::enqueue_locked(const std::shared_ptr<Waiter>& w) {
  w->position = waiters_.insert(waiters_.end(), w);
  watch_cancellation(w);
}

void WaitQueue::grant_now_locked(const std::shared_ptr<Waiter>& w, Wakeups& wakeups) {
  watch_cancellation(w);
  // A waiter that never queued has no valid `position`, so it must be marked granted before
  // `mutex_` is released, or `cancel` would erase through it.
  wakeups.grant(w);
}

std::shared_ptr<Waiter> WaitQueue::pop_front_locked() {
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  return w;
}

void WaitQueue::watch_cancellation(const std::shared_ptr<Waiter>& w) {
  auto slot = w->handler.get_cancellation_slot();
  if (slot.is_connected()) slot.emplace<CancelWait>(this, w);
}

}  // namespace korvel::base::detail
