// The peer side of an in-memory stream, for tests: what the peer sends, in
// pieces, and what the server writes, taken as the peer reads it. Its
// output may take only so many bytes until the peer reads them, as a full
// socket would, so that tests drive every partial write. Lives on the
// loop's thread, as long as the stream.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {

class MemoryPipe {
 public:
  // The peer sends bytes: one arrival, of which a read takes what fits.
  void send(std::string_view bytes);
  // The peer closes its sending side once what it sent is read.
  void close_input();

  // From now on the output holds at most `bytes` unread bytes: a write
  // beyond them would block until the peer takes what is there.
  void limit_output(std::size_t bytes) { output_limit_ = bytes; }
  // What the server wrote and the peer has not taken yet.
  const std::string& output() const { return output_; }
  // The peer reads everything there: the server may write again.
  std::string take_output();

  // Whether the server shut down its sending side, and whether it closed.
  bool output_shut() const { return output_shut_; }
  bool closed() const { return closed_; }
  // The output position (every byte written so far, taken or not) at each
  // read the server made: which bytes it wrote before reading on.
  const std::vector<std::size_t>& output_at_reads() const { return output_at_reads_; }
  // How the server ended the stream, step by step: "shut down" (its
  // sending side), "pause 500ms" (a wait, which passes at once here: the
  // waiting itself is the loop's business), "close".
  const std::vector<std::string>& ending() const { return ending_; }

 private:
  friend class Stream;
  using Wake = std::function<void()>;

  // Reads what is there without waiting: the count, 0 at the end of input,
  // or -1 when nothing has arrived yet.
  std::ptrdiff_t read_now(char* data, std::size_t size);
  bool readable() const { return !input_.empty() || input_closed_; }
  // Room for output before a write would block.
  std::size_t room() const { return output_limit_ - std::min(output_limit_, output_.size()); }
  void wake(Wake& waiting);

  std::deque<std::string> input_;
  std::size_t input_offset_ = 0;  // into input_.front()
  bool input_closed_ = false;
  Wake waiting_reader_;
  Wake waiting_writer_;
  std::string output_;
  std::size_t taken_ = 0;  // output bytes the peer has taken
  std::size_t output_limit_ = std::numeric_limits<std::size_t>::max();
  bool output_shut_ = false;
  bool closed_ = false;
  std::vector<std::size_t> output_at_reads_;
  std::vector<std::string> ending_;
};

}  // namespace sys
