// The files dxesim writes besides the store (--trace, --log, --timeline):
// "-" is standard output; any other path is opened for writing as it is
// (created or truncated, through symbolic links) and written as the boots
// go, never renamed over, so a character device, a FIFO or /dev/stdout works
// as such. What is written is kept until the writer says it stands at a
// record's edge, and goes out in chunks of whole records: whatever ends the
// process, the file holds whole records. A write that fails throws
// WriteFailure naming the file and the cause.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace dxesim::tool {

// A file could not be written after the run began: exit status 14.
class WriteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // what: "trace", "log", "timeline". Throws UsageError when it cannot be opened.
  OutputFile(const std::string &path, const std::string &what);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  std::ostream &Stream() { return stream_; }
  // What was written so far ends in whole records: it goes out once it has
  // grown to a chunk. Throws WriteFailure.
  void AtRecordEdge();
  // Writes out what is kept (whole records); throws WriteFailure.
  void Flush();
  bool IsStandardOutput() const { return fd_ == 1; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(OutputFile &file) : file_(file) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *text, std::streamsize size) override;
    int sync() override;

   private:
    OutputFile &file_;
  };
  void Write(const char *text, size_t size);
  void Drain();
  [[noreturn]] void Fail(int error);

  std::string path_, what_;
  int fd_ = -1;
  std::string pending_;
  size_t edge_ = 0;  // pending_[0, edge_) ends in whole records
  Buffer buffer_;
  std::ostream stream_;
};

// One output or the store, as the user named it, for the check that no two
// name one file.
struct NamedPath {
  std::string option;  // "--trace", "--store", "-v" (the readable log on standard output), ...
  std::string path;    // "-": standard output
};

// Throws UsageError when two of the paths name one file (the same file, or
// both standard output), before anything is opened.
void CheckDistinctPaths(const std::vector<NamedPath> &paths);

}  // namespace dxesim::tool
