/*
 * Loads a library at run time and fills the caller's function pointers by name, stopping at the
 * first name not found.
 */
#include "lazy_library.h"

#include <dlfcn.h>

#include <cstring>

namespace plugin_host {

std::string OpenLibrary(const std::string& purpose, std::span<const char* const> files,
                        std::span<const LibraryFunction> functions) {
  void* library = nullptr;
  std::string why;
  for (const char* file : files) {
    // Kept open for the rest of the process: the functions may be called until it ends.
    library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    // The first file's error is kept, to match the file the message names.
    if (why.empty()) why = ::dlerror();
  }
  const std::string named = purpose + " (" + (files.empty() ? "" : files.front()) + ")";
  if (library == nullptr) return named + ", which could not be loaded: " + why;
  for (const LibraryFunction& function : functions) {
    ::dlerror();
    void* address = ::dlsym(library, function.name);
    if (address == nullptr)
      return named + ", which could not be loaded: it has no function " + function.name;
    // Copies the address as bytes, because the pointer's real function type is not known here.
    std::memcpy(function.pointer, &address, sizeof address);
  }
  return {};
}

}  // namespace plugin_host
