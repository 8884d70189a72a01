// The whole-boot targets load the driver's host image for every boot. Where a
// fuzzing service runs them, the image lies beside the target (the build
// script puts it there) rather than at the path the build tree recorded.
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *set = std::getenv("DXESIM_DRIVER"); set != nullptr && *set != '\0') return 0;
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 0;
  std::string beside(self, static_cast<size_t>(length));
  beside = beside.substr(0, beside.rfind('/') + 1) + "libSetupMirrorDriver.so";
  if (::access(beside.c_str(), R_OK) == 0) ::setenv("DXESIM_DRIVER", beside.c_str(), 1);
  return 0;
}
