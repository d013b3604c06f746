// Feeds arbitrary bytes to the Mach-O reader as a bundle's executable. Whatever it accepts must be
// safe to load: every pointer the loader will write lies inside a writable segment of the mapping,
// every segment's bytes inside the file, and an export inside the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "macho_image.h"

namespace {

using plugin_host::macho::Image;

[[noreturn]] void Broken(const char* what, std::uint64_t value) {
  std::fprintf(stderr, "macho_fuzzer: invariant broken: %s (0x%llx)\n", what,
               static_cast<unsigned long long>(value));
  std::abort();
}

bool InWritableSegment(const Image& image, std::uint64_t address) {
  for (const auto& segment : image.segments) {
    if ((segment.protection & 2) != 0 && address >= segment.address &&
        address - segment.address <= segment.size - 8 && segment.size >= 8) {
      return true;
    }
  }
  return false;
}

void Check(const Image& image) {
  for (const auto& segment : image.segments) {
    if (segment.fileOffset + segment.fileSize > image.bytes.size() ||
        segment.fileSize > segment.size) {
      Broken("a segment's bytes beyond the file", segment.fileOffset);
    }
    if (segment.address < image.lowest ||
        segment.address + segment.size > image.lowest + image.span) {
      Broken("a segment beyond the mapping", segment.address);
    }
  }
  for (std::uint64_t address : image.rebases) {
    if (!InWritableSegment(image, address)) Broken("a rebase outside a writable segment", address);
  }
  for (const auto& bind : image.binds) {
    if (!InWritableSegment(image, bind.address))
      Broken("a bind outside a writable segment", bind.address);
    if (bind.table != plugin_host::macho::Bind::Table::kWeak && bind.ordinal > 0 &&
        static_cast<std::size_t>(bind.ordinal) > image.libraries.size()) {
      Broken("a bind to a library the file does not name",
             static_cast<std::uint64_t>(bind.ordinal));
    }
  }
  for (std::uint64_t slot : image.initializers) {
    if (slot < image.lowest || slot - image.lowest > image.span - 8)
      Broken("an initialiser slot beyond the mapping", slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const Image image = plugin_host::macho::Parse(std::span(data, size));
    Check(image);
    for (const char* name : {"_ZentavoAudioDevice_Create", "_FixturePlugIn_Create", "_a"}) {
      plugin_host::macho::FindExport(image, name);
    }
  } catch (const plugin_host::macho::FormatError&) {
  }
  return 0;
}
