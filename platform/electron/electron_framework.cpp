// Stand-in for the Electron Framework: it only tells a test what it was given. When
// ZENTAVO_ELECTRON_REPORT names a file, an entry writes there which entry ran, its arguments and
// what descriptors 0 to 2 refer to, on entry and when the fuse was asked; it returns the number in
// ZENTAVO_ELECTRON_STATUS (default 0).
#include "electron_framework.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

#ifndef ZENTAVO_RUN_AS_NODE_FUSE
#error "ZENTAVO_RUN_AS_NODE_FUSE must be 0 or 1"
#endif

namespace {

// Read environ directly: a getenv call here would be seen by the test that proves which names
// the launcher asks for.
const char* FindVariable(std::string_view name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return *entry + name.size() + 1;
    }
  }
  return nullptr;
}

// "closed", or the descriptor's target and access mode, e.g. "/dev/null w".
std::string DescribeDescriptor(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) return "closed";
  std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  std::array<char, PATH_MAX> target{};
  const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
  std::string description =
      length < 0 ? std::string("?") : std::string(target.data(), static_cast<size_t>(length));
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return description + " r";
    case O_WRONLY:
      return description + " w";
    default:
      return description + " rw";
  }
}

using Descriptors = std::array<std::string, 3>;

Descriptors DescribeStandardDescriptors() {
  Descriptors descriptors;
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    descriptors[static_cast<size_t>(descriptor)] = DescribeDescriptor(descriptor);
  }
  return descriptors;
}

// Set when the launcher asks for the fuse; it must have repaired the descriptors by then.
std::optional<Descriptors> descriptorsWhenFuseAsked;

// One line per value, so a newline or backslash inside an argument is escaped.
std::string Escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

void WriteDescriptors(std::ostream& report, const char* key, const Descriptors& descriptors) {
  for (size_t descriptor = 0; descriptor < descriptors.size(); ++descriptor) {
    report << key << ' ' << descriptor << ' ' << descriptors[descriptor] << '\n';
  }
}

int Enter(const char* entry, int argc, char* argv[]) {
  // Before the report file takes a descriptor of its own.
  const Descriptors descriptors = DescribeStandardDescriptors();

  if (const char* path = FindVariable("ZENTAVO_ELECTRON_REPORT");
      path != nullptr && *path != '\0') {
    std::ofstream report(path, std::ios::trunc);
    report << "entry " << entry << '\n' << "argc " << argc << '\n';
    for (int i = 0; i < argc; ++i) report << "arg " << i << ' ' << Escape(argv[i]) << '\n';
    WriteDescriptors(report, "fd", descriptors);
    if (descriptorsWhenFuseAsked) WriteDescriptors(report, "fuse-fd", *descriptorsWhenFuseAsked);
  }

  const char* status = FindVariable("ZENTAVO_ELECTRON_STATUS");
  return status == nullptr ? 0 : static_cast<int>(std::strtol(status, nullptr, 10));
}

}  // namespace

namespace electron {
namespace fuses {
bool IsRunAsNodeEnabled() {
  descriptorsWhenFuseAsked = DescribeStandardDescriptors();
  return ZENTAVO_RUN_AS_NODE_FUSE != 0;
}
}  // namespace fuses
}  // namespace electron

extern "C" int ElectronMain(int argc, char* argv[]) { return Enter("ElectronMain", argc, argv); }

extern "C" int ElectronInitializeICUandStartNode(int argc, char* argv[]) {
  return Enter("ElectronInitializeICUandStartNode", argc, argv);
}
