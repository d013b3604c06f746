// Loading a parsed Mach-O image into this process, as the Mac's dynamic loader would: its segments
// mapped with their protections, its rebases applied, every import bound at once (the lazy ones
// too, so the stub binder is never needed) and its initialisers run.
//
// The imports are bound to what this host provides with the Mac's ABI: CoreFoundation, dispatch
// and mach time from the platform library, the C library's functions whose ABI the two systems
// share, and small shims where the Mac's differs (its 64-byte mutex, the stack protector, syslog,
// the constant-string class). An import without a binding fails the load, naming it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "macho_image.h"

namespace plugin_host::macho {

inline constexpr std::string_view kCoreFoundationPath =
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation";
inline constexpr std::string_view kLibSystemPath = "/usr/lib/libSystem.B.dylib";

// What an import of symbol (as linked, with its leading underscore) from the library of that
// install name binds to here, or null when nothing does.
void* HostBinding(std::string_view library, std::string_view symbol);

class LoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mapped image. Its mapping stays for the rest of the process, also after this object goes:
// code it queued on dispatch may still run.
class LoadedImage {
 public:
  // Maps, fixes up, binds and initialises image. Throws FormatError for what the file holds,
  // LoadFailure for what this host cannot give it.
  explicit LoadedImage(Image image);
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  const Image& image() const { return image_; }
  // Where an address as linked lies in this process.
  void* At(std::uint64_t address) const {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + slide_));
  }

 private:
  void Map(std::uint8_t* base);
  std::uint64_t Read(std::uint64_t address) const;
  void Write(std::uint64_t address, std::uint64_t word) const;

  Image image_;
  std::uint64_t slide_ = 0;
};

// Reads, parses and loads the x86_64 Mach-O file at path. Throws FormatError or LoadFailure.
std::unique_ptr<LoadedImage> LoadFile(const std::filesystem::path& path);

}  // namespace plugin_host::macho
