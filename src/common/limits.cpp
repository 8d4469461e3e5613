#include "common/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace quornale {
namespace {

// The most descriptors the kernel lets a process have, for a hard limit of "unlimited".
rlim_t kernelFileCap() {
#ifdef __linux__
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long v = 0;
  if (in >> v && v > 0) return static_cast<rlim_t>(v);
  return 1 << 20;
#else
  return 10240;  // OPEN_MAX on macOS
#endif
}

}  // namespace

Result<uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::Os(errno, "getrlimit"));
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) want = kernelFileCap();
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return static_cast<uint64_t>(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(Error::Os(errno, "setrlimit"));
  return static_cast<uint64_t>(want);
}

}  // namespace quornale
