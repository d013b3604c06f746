// Preloaded into the launcher by a test. Every name asked of getenv is appended, one a line, to
// the file that ZENTAVO_GETENV_LOG names; the answer comes from environ as the C library's would.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

char* FindVariable(const char* name) {
  const size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  }
  return nullptr;
}

void Record(const char* name) {
  const char* log = FindVariable("ZENTAVO_GETENV_LOG");
  if (log == nullptr) return;
  const int descriptor = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  iovec line[2] = {{const_cast<char*>(name), std::strlen(name)}, {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] const ssize_t written = writev(descriptor, line, 2);
  close(descriptor);
}

}  // namespace

extern "C" char* getenv(const char* name) noexcept {
  Record(name);
  return FindVariable(name);
}
