// Plug-ins that try to take their host down, one way each, chosen by a HOSTILE_* definition:
// crashing while the executable is opened, in the factory or in Initialize (a real SIGBUS),
// never returning, ending the process, leaving slots null, exporting data under the factory's
// name, or writing storage in Initialize (which a probe must not let happen twice). Apart from its
// one fault each is a complete driver.
#include <CoreAudio/AudioServerPlugIn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

// Through a volatile pointer, so that the compiler emits the store (a real SIGSEGV) rather than
// a trap of its own.
[[maybe_unused]] void WriteThroughNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Reading a shared mapping past the end of its file raises SIGBUS, as a truncated executable does.
[[maybe_unused]] void ReadPastEndOfFile() {
  std::FILE* empty = std::tmpfile();
  void* page = empty ? ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ::fileno(empty), 0) : nullptr;
  if (page == nullptr || page == MAP_FAILED) std::abort();
  std::printf("%d\n", *static_cast<volatile char*>(page));
}

[[noreturn, maybe_unused]] void NeverReturn() {
  for (;;) ::pause();
}

// Every slot the host might call answers 0, unless the fault is in it.
template <typename Result, typename... Arguments>
Result Answer(Arguments...) {
  return Result{};
}

AudioServerPlugInDriverInterface* driverTable = nullptr;
AudioServerPlugInDriverInterface** const driverRef = &driverTable;

HRESULT QueryInterface(void*, REFIID uuid, LPVOID* out) {
  CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  const bool known =
      CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID) || CFEqual(asked, IUnknownUUID);
  CFRelease(asked);
  if (!known) return E_NOINTERFACE;
  *out = driverRef;
  return S_OK;
}

// Counts its loads in storage (written twice per load, it would show that the probe kept what it
// was asked to write), and crashes on the third.
[[maybe_unused]] void CountLoad(AudioServerPlugInHostRef host) {
  CFStringRef key = CFStringCreateWithCString(nullptr, "loads", kCFStringEncodingUTF8);
  CFPropertyListRef stored = nullptr;
  host->CopyFromStorage(host, key, &stored);
  SInt32 loads = 0;
  if (stored != nullptr && CFGetTypeID(stored) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &loads);
  }
  if (stored != nullptr) CFRelease(stored);
  // A fault that only stored settings bring out: a probe that did not read them would miss it.
  if (loads >= 2) WriteThroughNull();
  ++loads;
  CFNumberRef next = CFNumberCreate(nullptr, kCFNumberSInt32Type, &loads);
  host->WriteToStorage(host, key, next);
  CFRelease(next);
  CFRelease(key);
}

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
#if defined(HOSTILE_WRITES_IN_INITIALIZE)
  CountLoad(host);
#else
  (void)host;
#endif
#if defined(HOSTILE_BUS_IN_INITIALIZE)
  ReadPastEndOfFile();
#elif defined(HOSTILE_HANG_IN_INITIALIZE)
  NeverReturn();
#endif
  return 0;
}

[[maybe_unused]] AudioServerPlugInDriverInterface table = {
    nullptr, QueryInterface, Answer, Answer, Initialize, Answer, Answer, Answer,
    Answer,  Answer,         Answer, Answer, Answer,     Answer, Answer, Answer,
    Answer,  Answer,         Answer, Answer, Answer,     Answer, Answer,
};

#if defined(HOSTILE_CRASH_ON_OPEN)
// Runs while the dynamic loader opens the executable, before any lookup.
__attribute__((constructor)) void CrashOnOpen() { WriteThroughNull(); }
#endif

}  // namespace

#if defined(HOSTILE_DATA_FACTORY)
// Data, not a function, under the factory's name.
extern "C" {
__attribute__((visibility("default"))) int HostilePlugIn_Create[16] = {1};
}
#else
EXPORTED void* HostilePlugIn_Create(CFAllocatorRef, CFUUIDRef) {
#if defined(HOSTILE_CRASH_IN_FACTORY)
  WriteThroughNull();
#elif defined(HOSTILE_HANG_IN_FACTORY)
  NeverReturn();
#elif defined(HOSTILE_EXIT_IN_FACTORY)
  std::exit(7);
#endif
  driverTable = &table;
#if defined(HOSTILE_NULL_SLOT)
  table.StartIO = nullptr;
#endif
#if defined(HOSTILE_NULL_QUERY)
  // An IUnknown table whose QueryInterface slot is empty.
  static IUnknownVTbl unknownTable = {nullptr, nullptr, Answer, Answer};
  static IUnknownVTbl* unknown = &unknownTable;
  return &unknown;
#else
  return driverRef;
#endif
}
#endif
