// The application's main executable: make sure the standard streams are open, then hand the
// process to the Electron Framework in the mode the environment asks for.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "electron_framework.h"

namespace {

// A child process started with a standard descriptor closed would otherwise have the first file
// it opens land on that number, and output meant for the console would go into that file.
void ReopenIfClosed(int descriptor, std::FILE* stream, const char* mode) {
  struct stat status;
  if (fstat(descriptor, &status) == 0 || errno != EBADF) return;
  // Nothing can be reported at this point; a failed reopen leaves the stream as it was.
  [[maybe_unused]] std::FILE* const reopened = std::freopen("/dev/null", mode, stream);
}

}  // namespace

int main(int argc, char* argv[]) {
  ReopenIfClosed(0, stdin, "r");
  ReopenIfClosed(1, stdout, "w");
  ReopenIfClosed(2, stderr, "w");

  // The fuse comes first: when it is off the variable is not even looked at.
  if (electron::fuses::IsRunAsNodeEnabled()) {
    const char* runAsNode = std::getenv("ELECTRON_RUN_AS_NODE");
    if (runAsNode != nullptr && runAsNode[0] != '\0') {
      return ElectronInitializeICUandStartNode(argc, argv);
    }
  }
  return ElectronMain(argc, argv);
}
