// Counting streams over another stream: the bytes read (written) are added to a bar. Apart from
// bar.h so that readers of a transfer need not see how bars are drawn.
#pragma once

#include <istream>
#include <memory>
#include <ostream>

namespace zuvak::progressbar {

class ProgressBar;

class Reader : public std::istream {
 public:
  // Without a bar the stream only passes the bytes through.
  Reader(std::istream& in, std::shared_ptr<ProgressBar> bar);
  ~Reader() override;
  // Finishes the bar (once). The wrapped stream is the caller's.
  virtual void Close();
  // Advances the bar by bytes that reached their place by another way than this stream.
  void Count(int64_t n);

 protected:
  std::shared_ptr<ProgressBar> bar_;

 private:
  class Buf;
  std::unique_ptr<Buf> buf_;
};

class Writer : public std::ostream {
 public:
  Writer(std::ostream& out, std::shared_ptr<ProgressBar> bar);
  ~Writer() override;
  // Flushes, then finishes the bar (once).
  void Close();

 private:
  class Buf;
  std::unique_ptr<Buf> buf_;
  std::shared_ptr<ProgressBar> bar_;
};

}  // namespace zuvak::progressbar
