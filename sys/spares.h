// Things a loop's requests are done with (request records and reply header
// maps, with the room of their strings; connection buffers), kept for the
// next ones: a few for good, and beyond them every one the loop's turns
// have needed at once.
// The loop trims them with its frame cache (sys/loop_context.h): at the end
// of each trim period, those beyond twice what that period and the one
// before needed at once (and beyond the few) leave. Twice: a load whose
// needs wander keeps what it needs, and what a burst left goes once the
// load has fallen to half of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace sys {

// Of count kept things, the ones a trim releases: beyond twice what the
// period and the one before needed at once (their fewest kept, low and
// earlier_low, were never needed), and beyond few.
inline std::size_t surplus(std::size_t count, std::size_t low, std::size_t earlier_low, std::size_t few) {
  const std::size_t needed = count - std::min({low, earlier_low, count});
  const std::size_t keep = std::max(few, 2 * needed);
  return count > keep ? count - keep : 0;
}

// What the loop trims at the end of each trim period.
class Trimmed {
 public:
  // Ends a trim period.
  virtual void trim() = 0;
  // Whether a trim may release anything.
  virtual bool holds_surplus() const = 0;

 protected:
  ~Trimmed() = default;
};

// Spare things of type T, kFew of them kept for good. T{} stands for none.
template <class T, std::size_t kFew>
class Spares final : public Trimmed {
 public:
  Spares() { kept_.reserve(kFew); }

  // A kept one, or T{} when none is.
  T take() {
    if (kept_.empty()) return T{};
    T t = std::move(kept_.back());
    kept_.pop_back();
    low_ = std::min(low_, kept_.size());
    return t;
  }
  void give(T t) { kept_.push_back(std::move(t)); }
  std::size_t kept() const { return kept_.size(); }

  void trim() override {
    const std::size_t release = surplus(kept_.size(), low_, earlier_low_, kFew);
    // The oldest go: the ones given back last are the warmest.
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(release));
    earlier_low_ = low_ - std::min(low_, release);
    low_ = kept_.size();
  }
  bool holds_surplus() const override { return kept_.size() > kFew; }

 private:
  std::vector<T> kept_;
  std::size_t low_ = 0;          // the fewest kept at any time since the last trim
  std::size_t earlier_low_ = 0;  // the same in the period before, of those still kept
};

}  // namespace sys
