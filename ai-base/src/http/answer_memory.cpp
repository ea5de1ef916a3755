/*
 * Counts the bytes that answer writers hold and, above a bound, cuts the writers that have gone
 * longest without progress. Writer::hold states a writer's whole share and puts it at the back of
 * a line, taken moves it there again, and release or the destructor removes it. The totals, the
 * holder counts and the line share one mutex; cut callbacks and drain reports run after it is let
 * go.
 */
#include <utility>

#include "environment.hpp"
#include "heap_trim.hpp"
#include "korvel/base/http/memory_pools.hpp"

namespace korvel::base::http {

const std::shared_ptr<AnswerMemory>& AnswerMemory::process() {
  static const auto pool = std::make_shared<AnswerMemory>(
      detail::lowered_bound(kAnswerMemoryBound, "KORVEL_TEST_ANSWER_MEMORY_BYTES"));
  return pool;
}

std::uint64_t AnswerMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// The caller holds the mutex. A writer without a place in the line is left alone, so dropping
// twice is harmless.
void AnswerMemory::drop(Writer& writer, std::vector<BodyPiece>& let_go) {
  if (!writer.place_) return;
  line_.erase(*writer.place_);
  writer.place_.reset();
  held_ -= writer.own_;
  writer.own_ = 0;
  for (auto& piece : writer.pieces_) {
    const auto found = holders_.find(piece.get());
    // A piece shared by two writers is counted once, and its size leaves the total only with the
    // last holder.
    if (--found->second == 0) {
      held_ -= piece->size();
      holders_.erase(found);
    }
    let_go.push_back(std::move(piece));
  }
  writer.pieces_.clear();
}

std::uint64_t AnswerMemory::drained_peak() {
  return held_ == 0 ? std::exchange(peak_, 0) : 0;
}

AnswerMemory::Writer::Writer(std::shared_ptr<AnswerMemory> memory, std::function<void()> cut)
    : memory_(std::move(memory)), cut_(std::move(cut)) {}

AnswerMemory::Writer::~Writer() {
  release();
}

bool AnswerMemory::Writer::hold(std::uint64_t own, std::span<const BodyPiece> pieces) {
  auto& memory = *memory_;
  // Freed once the lock is let go: a piece may be the last reference to a large text.
  std::vector<BodyPiece> let_go;
  std::vector<std::function<void()>> cuts;
  bool cut_now = false;
  std::uint64_t drained_from = 0;
  std::uint64_t cut_bytes = 0;
  {
    std::lock_guard lock(memory.mutex_);
    if (cut_done_) return false;
    // The earlier share goes first, so a repeated hold replaces it rather than adding to it.
    memory.drop(*this, let_go);
    own_ = own + connection_;
    memory.held_ += own_;
    pieces_.assign(pieces.begin(), pieces.end());
    for (const auto& piece : pieces_) {
      if (memory.holders_[piece.get()]++ == 0) memory.held_ += piece->size();
    }
    place_ = memory.line_.insert(memory.line_.end(), this);
    if (memory.held_ > memory.peak_) memory.peak_ = memory.held_;
    // The front of the line is the reader that has taken nothing for longest; this writer
    // has just come to the back.
    const std::uint64_t before_cuts = memory.held_;
    // With a bound of 100 and A holding 60, B 30 and this writer 40, the total of 130 cuts A and
    // stops at 70. A share above the bound by itself ends up cutting this writer too.
    while (memory.held_ > memory.bound_ && !memory.line_.empty()) {
      Writer& victim = *memory.line_.front();
      memory.drop(victim, let_go);
      victim.cut_done_ = true;
      // The callback is copied because the victim may be gone once the lock is released.
      cuts.push_back(victim.cut_);
      if (&victim == this) cut_now = true;
    }
    cut_bytes = before_cuts - memory.held_;
    drained_from = memory.drained_peak();
  }
  for (const auto& cut : cuts) {
    if (cut) cut();
  }
  if (cut_bytes > 0) detail::writers_cut(cut_bytes);
  if (drained_from > 0) detail::pool_drained(drained_from);
  return !cut_now;
}

void AnswerMemory::Writer::taken() {
  std::lock_guard lock(memory_->mutex_);
  if (place_) memory_->line_.splice(memory_->line_.end(), memory_->line_, *place_);
}

void AnswerMemory::Writer::release() {
  std::vector<BodyPiece> let_go;
  std::uint64_t drained_from = 0;
  {
    std::lock_guard lock(memory_->mutex_);
    memory_->drop(*this, let_go);
    drained_from = memory_->drained_peak();
  }
  if (drained_from > 0) detail::pool_drained(drained_from);
}

bool AnswerMemory::Writer::was_cut() const {
  std::lock_guard lock(memory_->mutex_);
  return cut_done_;
}

}  // namespace korvel::base::http
