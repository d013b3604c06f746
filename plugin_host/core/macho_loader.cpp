/*
 * Maps a parsed Image into memory, connects its imports to this host and runs its initialisers.
 * LoadFile() reads and parses the file; the LoadedImage constructor reserves one block of address
 * space, and Map() then copies the segments, slides the rebases, writes the binds, sets the final
 * protections and calls the initialisers, in that order. Imports go through HostBinding(), which
 * answers for two library paths from a table of functions and shims or from the platform library
 * already loaded. Addresses in the Image stay as linked, and the slide found in Map() relates them
 * to real memory.
 */
#include "macho_loader.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace plugin_host::macho {
namespace {

constexpr std::uint32_t kProtRead = 1, kProtWrite = 2, kProtExecute = 4;  // VM_PROT_*
constexpr std::uint64_t kPageSize = 4096;

// Rounds up to whole pages by adding 4095 and clearing the low twelve bits: 4097 gives 8192, while
// 4096 and 0 stay as they are.
std::uint64_t PageRound(std::uint64_t size) { return (size + kPageSize - 1) & ~(kPageSize - 1); }

// --- Shims where the Mac's ABI differs from this system's ---

// The Mac's pthread_mutex_t is 64 bytes: a signature word, then 56 opaque bytes. The static
// initialiser leaves the signature 0x32AAABA7 and zeros; a zeroed mutex of this system is an
// unlocked default one and fits in the opaque bytes, so such a mutex needs no set-up at all.
struct MacMutex {
  long signature;
  pthread_mutex_t mutex;
};
constexpr long kMacMutexStaticSignature = 0x32AAABA7;
// With glibc's 40-byte mutex on x86-64 the struct takes 48 bytes. A larger one would overwrite the
// plug-in data that follows its mutex.
static_assert(sizeof(MacMutex) <= 64, "the Mac's mutex has 56 bytes after its signature");

// Only the static initialiser's signature is accepted. Any other mutex gets EINVAL from the shims,
// because its opaque bytes need not be a valid mutex of this system.
bool Usable(const MacMutex* mutex) {
  return mutex != nullptr && mutex->signature == kMacMutexStaticSignature;
}
int MacMutexLock(MacMutex* mutex) {
  return Usable(mutex) ? pthread_mutex_lock(&mutex->mutex) : EINVAL;
}
int MacMutexTrylock(MacMutex* mutex) {
  return Usable(mutex) ? pthread_mutex_trylock(&mutex->mutex) : EINVAL;
}
int MacMutexUnlock(MacMutex* mutex) {
  return Usable(mutex) ? pthread_mutex_unlock(&mutex->mutex) : EINVAL;
}

// The stack protector's canary, read by every protected function of the image: set once, before
// any of the image's code runs, and never again.
long gStackGuard[8];
// Runs when an image's import of the guard is bound, which is before its initialisers. A second
// image gets the same value: changing it would make protected functions still running in the first
// one fail their check on return.
void* StackGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (getrandom(gStackGuard, sizeof gStackGuard, 0) != static_cast<ssize_t>(sizeof gStackGuard)) {
      // If the random bytes cannot be had, the guard falls back to a value that varies with where
      // the host is loaded.
      gStackGuard[0] = static_cast<long>(reinterpret_cast<std::uintptr_t>(&gStackGuard) ^ 0x5A5Aul);
    }
    gStackGuard[0] &= ~0xFFl;  // a zero byte, as a string overrun cannot write one past it
  });
  return gStackGuard;
}
[[noreturn]] void StackCheckFail() {
  static const char kMessage[] = "plug-in: stack smashing detected\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

// Passed on through a va_list, which the two systems hand over alike on x86-64.
void MacSyslog(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsyslog(priority, format, arguments);
  va_end(arguments);
}

void MacBzero(void* bytes, std::size_t size) { std::memset(bytes, 0, size); }
float MacExp10f(float x) { return ::exp10f(x); }

// Every lazy pointer is bound at load, so no stub ever gets here.
[[noreturn]] void StubBinder() {
  static const char kMessage[] = "plug-in: a lazy import was called unbound\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

template <typename F>
void* Address(F* function) {
  return reinterpret_cast<void*>(function);
}

// Holds a function that yields the address, not the address itself, so that an entry can do work
// when it is first bound, as StackGuard() does to fill its value.
struct Binding {
  std::string_view name;  // without the leading underscore
  void* (*address)();
};
// The lambda captures nothing and so converts to a plain function pointer. Overloaded functions
// need the static_cast in the table to select one signature.
#define BIND_FUNCTION(name, function)      \
  {                                        \
    name, [] { return Address(function); } \
  }

// libSystem: the C library's functions whose ABI is the same on both systems, and the shims.
const Binding kLibSystem[] = {
    BIND_FUNCTION("memcpy", static_cast<void* (*)(void*, const void*, std::size_t)>(&std::memcpy)),
    BIND_FUNCTION("memmove",
                  static_cast<void* (*)(void*, const void*, std::size_t)>(&std::memmove)),
    BIND_FUNCTION("memset", static_cast<void* (*)(void*, int, std::size_t)>(&std::memset)),
    BIND_FUNCTION("memcmp",
                  static_cast<int (*)(const void*, const void*, std::size_t)>(&std::memcmp)),
    BIND_FUNCTION("strlen", static_cast<std::size_t (*)(const char*)>(&std::strlen)),
    BIND_FUNCTION("malloc", &std::malloc),
    BIND_FUNCTION("calloc", &std::calloc),
    BIND_FUNCTION("realloc", &std::realloc),
    BIND_FUNCTION("free", &std::free),
    BIND_FUNCTION("abort", &std::abort),
    BIND_FUNCTION("fmod", static_cast<double (*)(double, double)>(&::fmod)),
    BIND_FUNCTION("log10f", static_cast<float (*)(float)>(&::log10f)),
    BIND_FUNCTION("__exp10f", &MacExp10f),
    BIND_FUNCTION("__bzero", &MacBzero),
    BIND_FUNCTION("pthread_mutex_lock", &MacMutexLock),
    BIND_FUNCTION("pthread_mutex_trylock", &MacMutexTrylock),
    BIND_FUNCTION("pthread_mutex_unlock", &MacMutexUnlock),
    BIND_FUNCTION("__stack_chk_fail", &StackCheckFail),
    {"__stack_chk_guard", &StackGuard},
    BIND_FUNCTION("syslog", &MacSyslog),
};
#undef BIND_FUNCTION

// The platform library, which implements CoreFoundation, dispatch and mach time with the Mac's
// ABI: a name is taken from it only when it defines that name itself.
struct PlatformLibrary {
  void* handle = nullptr;
  void* base = nullptr;
};
const PlatformLibrary& Platform() {
  static const PlatformLibrary library = [] {
    PlatformLibrary found;
    Dl_info where{};
    // Looks up which loaded library contains CFRetain and opens that same one. RTLD_NOLOAD yields
    // a handle only if it is already loaded, so no second copy with its own state appears.
    if (::dladdr(reinterpret_cast<void*>(&CFRetain), &where) != 0 && where.dli_fname != nullptr) {
      found.handle = ::dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
      found.base = where.dli_fbase;
    }
    return found;
  }();
  return library;
}
void* FromPlatform(std::string_view name) {
  const PlatformLibrary& platform = Platform();
  if (platform.handle == nullptr) return nullptr;
  // The string copy supplies the terminating zero that a string_view need not have.
  void* symbol = ::dlsym(platform.handle, std::string(name).c_str());
  Dl_info where{};
  // dlsym() also searches the library's dependencies, so a name may be found in, say, the C
  // library. Comparing base addresses drops such hits, whose ABI may differ from the Mac's.
  if (symbol == nullptr || ::dladdr(symbol, &where) == 0 || where.dli_fbase != platform.base) {
    return nullptr;
  }
  return symbol;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The table comes first and matches whole names. Only the dispatch_ and mach_ families go on to
// the platform library; any other name is left unbound.
void* BindLibSystem(std::string_view name) {
  for (const auto& binding : kLibSystem) {
    if (binding.name == name) return binding.address();
  }
  if (StartsWith(name, "dispatch_") || StartsWith(name, "mach_")) return FromPlatform(name);
  return nullptr;
}

void* BindCoreFoundation(std::string_view name) {
  if (StartsWith(name, "CF") || StartsWith(name, "kCF") ||
      name == "__CFConstantStringClassReference") {
    return FromPlatform(name);
  }
  return nullptr;
}

[[noreturn]] void Fail(const std::string& why) { throw LoadFailure(why); }

// Adds modulo 2^64, so negative addends work: 0x1000 with -8 gives 0xFF8.
std::uint64_t Word(void* target, std::int64_t addend) {
  return reinterpret_cast<std::uintptr_t>(target) + static_cast<std::uint64_t>(addend);
}

int Protection(std::uint32_t vm) {
  return ((vm & kProtRead) ? PROT_READ : 0) | ((vm & kProtWrite) ? PROT_WRITE : 0) |
         ((vm & kProtExecute) ? PROT_EXEC : 0);
}

std::string LibraryName(const Image& image, int ordinal) {
  if (ordinal >= 1 && static_cast<std::size_t>(ordinal) <= image.libraries.size()) {
    return image.libraries[static_cast<std::size_t>(ordinal) - 1];
  }
  return ordinal == kOrdinalSelf ? "the image itself" : "any library";
}

}  // namespace

// Library paths must match exactly. Mach-O puts an underscore before C names, so "_memcpy" is
// looked up as "memcpy" and "___bzero" as "__bzero"; a name without one is refused. A null result
// means no binding, and the caller decides whether that is fatal.
void* HostBinding(std::string_view library, std::string_view symbol) {
  // The one name of C linkage without the underscore: the dynamic loader's own.
  if (symbol == "dyld_stub_binder")
    return library == kLibSystemPath ? Address(&StubBinder) : nullptr;
  if (!symbol.starts_with('_')) return nullptr;
  symbol.remove_prefix(1);
  if (library == kCoreFoundationPath) return BindCoreFoundation(symbol);
  if (library == kLibSystemPath) return BindLibSystem(symbol);
  return nullptr;
}

std::uint64_t LoadedImage::Read(std::uint64_t address) const {
  std::uint64_t word;
  // Uses memcpy because fixup addresses are not checked for alignment.
  std::memcpy(&word, At(address), sizeof word);
  return word;
}

void LoadedImage::Write(std::uint64_t address, std::uint64_t word) const {
  std::memcpy(At(address), &word, sizeof word);
}

LoadedImage::LoadedImage(Image image) : image_(std::move(image)) {
  // Reserves the whole span in one piece, which keeps the distances between segments as linked.
  // Gaps between them stay PROT_NONE, so a stray access there faults.
  void* reserved =
      ::mmap(nullptr, PageRound(image_.span), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) {
    Fail(std::string("cannot reserve its address space: ") + std::strerror(errno));
  }
  // A constructor that throws gets no destructor call, so the reservation has to be released here.
  try {
    Map(static_cast<std::uint8_t*>(reserved));
  } catch (...) {
    ::munmap(reserved, PageRound(image_.span));
    throw;
  }
}

void LoadedImage::Map(std::uint8_t* base) {
  const Image& im = image_;
  // Unsigned arithmetic, so it also works when the base lies below the linked address. With lowest
  // at 0 and a base of 0x7f0000000000, a stored pointer 0x1010 becomes 0x7f0000001010.
  slide_ = reinterpret_cast<std::uintptr_t>(base) - im.lowest;
  for (const auto& segment : im.segments) {
    if (segment.size == 0) continue;
    auto* at = base + (segment.address - im.lowest);
    // Every segment is writable at first, even code, so that it can be filled in; none is
    // executable yet.
    if (::mprotect(at, PageRound(segment.size), PROT_READ | PROT_WRITE) != 0) {
      Fail("cannot map segment " + segment.name + ": " + std::strerror(errno));
    }
    // Bytes beyond fileSize keep the zeros of the anonymous mapping, as zero-filled data requires.
    std::memcpy(at, im.bytes.data() + segment.fileOffset, segment.fileSize);
  }
  // Must come before the binds. A pointer may be in both lists, and sliding it after binding would
  // corrupt the address just written.
  for (std::uint64_t address : im.rebases) Write(address, Read(address) + slide_);

  // Collects the missing imports so that one error names them together, instead of stopping at the
  // first.
  std::string unbound;
  for (const auto& bind : im.binds) {
    void* target = nullptr;
    if (bind.table == Bind::Table::kWeak) {
      // A weak definition that the host does not override keeps the image's own.
      for (const auto& library : im.libraries) {
        if ((target = HostBinding(library, im.SymbolOf(bind))) != nullptr) break;
      }
      if (target != nullptr) Write(bind.address, Word(target, bind.addend));
      continue;
    }
    if (bind.ordinal == kOrdinalSelf) {
      if (const auto own = FindExport(im, im.SymbolOf(bind))) target = At(*own);
    } else if (bind.ordinal > 0) {
      // Ordinals start at 1. ReadBinds() has already refused those beyond the library list.
      target =
          HostBinding(im.libraries[static_cast<std::size_t>(bind.ordinal) - 1], im.SymbolOf(bind));
    } else {
      // The negative ordinals, such as flat lookup, are treated alike: the image's libraries are
      // tried in order and the first match wins.
      for (const auto& library : im.libraries) {
        if ((target = HostBinding(library, im.SymbolOf(bind))) != nullptr) break;
      }
    }
    if (target == nullptr && !bind.weakImport) {
      const std::string name = im.SymbolOf(bind) + " (from " + LibraryName(im, bind.ordinal) + ")";
      if (unbound.find(name) == std::string::npos) unbound += (unbound.empty() ? "" : ", ") + name;
      continue;
    }
    // A missing weak import is stored as plain 0 without its addend, so that the plug-in's test
    // for null works.
    Write(bind.address, target == nullptr ? 0 : Word(target, bind.addend));
  }
  if (!unbound.empty()) Fail("imports without a binding in this host: " + unbound);

  for (const auto& segment : im.segments) {
    if (segment.size == 0) continue;
    // Comes after the last write to the image and before the first call into it, since no page can
    // be executed until now.
    if (::mprotect(At(segment.address), PageRound(segment.size), Protection(segment.protection)) !=
        0) {
      Fail("cannot protect segment " + segment.name + ": " + std::strerror(errno));
    }
  }
  for (std::uint64_t slot : im.initializers) {
    // The slot holds a real address by now, while IsCode() expects a linked one. With a slide of
    // 0x7f0000000000, a stored 0x7f0000001f40 is checked as 0x1f40.
    const std::uint64_t function = Read(slot) - slide_;
    if (!im.IsCode(function)) {
      Fail("an initialiser at " + std::to_string(function) + ", outside the image's code");
    }
    reinterpret_cast<void (*)()>(At(function))();
  }
}

// Parse() copies the slice it needs, so the buffer may go when this returns. An unreadable file
// throws LoadFailure, while malformed content, including an empty file, throws FormatError.
std::unique_ptr<LoadedImage> LoadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path.string() + ": cannot be read");
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return std::make_unique<LoadedImage>(Parse(bytes));
}

}  // namespace plugin_host::macho
