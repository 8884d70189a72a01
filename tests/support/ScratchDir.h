// A folder of its own for one test (or one fixture): emptied when made,
// removed with everything in it when the test ends. Named after the test and
// the process, so that suites running side by side never share one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace dxesim::test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string &name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dxesim::test
