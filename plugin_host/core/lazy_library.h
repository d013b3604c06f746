// Libraries that only some runs need (the correlation's FFT, the plot's drawing), opened on first
// use so that every other run starts without loading them and all they depend on.
#pragma once

#include <span>
#include <string>

namespace plugin_host {

// One function to find: the function pointer it goes into, and its name.
struct LibraryFunction {
  void* pointer;
  const char* name;
};
template <typename Function>
LibraryFunction Bind(Function*& pointer, const char* name) {
  return {static_cast<void*>(&pointer), name};
}

// Opens the first of the files that loads and sets every function from it. Empty, or why not,
// in words: "<purpose> (<file>), which could not be loaded: <the system's reason>".
std::string OpenLibrary(const std::string& purpose, std::span<const char* const> files,
                        std::span<const LibraryFunction> functions);

}  // namespace plugin_host
