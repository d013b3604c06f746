// A process that leaves dispatch work pending when it ends, in the way named by its argument.
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> started{0};
std::string staticText = "destroyed at exit while work is pending";

void Busy(void*) {
  ++started;
  for (;;) pause();
}

void Never(void*) { std::abort(); }

void ExitNow(void*) { std::exit(0); }

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "return";
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  for (int i = 0; i < 8; ++i) {
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 3600 * NSEC_PER_SEC), queue, nullptr, Never);
  }
  dispatch_async_f(queue, nullptr, Busy);  // a worker still running when the process ends
  while (started.load() == 0) usleep(1000);
  if (std::strcmp(mode, "exit") == 0) std::exit(0);
  if (std::strcmp(mode, "exit-from-work") == 0) {
    dispatch_async_f(queue, nullptr, ExitNow);
    for (;;) pause();
  }
  return staticText.empty() ? 1 : 0;
}
