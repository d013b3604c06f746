#include "bundle_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/getsect.h>
#include <mach-o/loader.h>
#else
#include <elf.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "macho_image.h"
#include "macho_loader.h"
#endif

#include "property_catalog.h"
#include "result.h"

namespace plugin_host {
namespace {

constexpr const char* kPlugInTypeUUIDText = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string StringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// UUID keys are compared as UUIDs, so letter case does not matter.
bool SameUUID(const std::string& a, const std::string& b) {
  CfRef<CFStringRef> textA = MakeCfString(a), textB = MakeCfString(b);
  CfRef<CFUUIDRef> uuidA(CFUUIDCreateFromString(kCFAllocatorDefault, textA.get()));
  CfRef<CFUUIDRef> uuidB(CFUUIDCreateFromString(kCFAllocatorDefault, textB.get()));
  return uuidA && uuidB && CFEqual(uuidA.get(), uuidB.get());
}

plist_t FindUUIDKey(plist_t dict, const std::string& uuid) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    if (key == nullptr) break;
    const bool match = SameUUID(key, uuid);
    std::free(key);
    if (match) {
      found = value;
      break;
    }
  }
  std::free(it);
  return found;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// The whole file, or the reason it cannot be had, with the system's own words for errno.
Result<std::string> ReadRegularFile(const std::filesystem::path& file) {
  // Not blocking: a named pipe put in the bundle would otherwise hold the open forever.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return Fail(error == ENOENT ? "no file " + file.string()
                                : file.string() + ": " + ErrnoText(error));
  }
  std::optional<Failure> failure;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failure = Fail(file.string() + ": " + ErrnoText(errno));
  } else if (S_ISDIR(status.st_mode)) {
    failure = Fail(file.string() + " is a folder, not a file");
  } else if (!S_ISREG(status.st_mode)) {
    failure = Fail(file.string() + " is not a regular file");
  }
  std::string text;
  char chunk[8192];
  while (!failure) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      failure = Fail(file.string() + ": " + ErrnoText(errno));
    }
  }
  ::close(fd);
  if (failure) return *failure;
  return text;
}

// --- The executable: where it lies and what it is ---

#if !defined(__APPLE__)
struct MachineName {
  Elf64_Half machine;
  const char* name;
};
constexpr MachineName kMachineNames[] = {
    {EM_386, "i386"},    {EM_X86_64, "x86-64"},       {EM_ARM, "arm"},     {EM_AARCH64, "aarch64"},
    {EM_RISCV, "riscv"}, {EM_PPC, "powerpc"},         {EM_PPC64, "ppc64"}, {EM_S390, "s390"},
    {EM_MIPS, "mips"},   {EM_LOONGARCH, "loongarch"},
};

std::string NameOfMachine(unsigned machine) {
  for (const auto& known : kMachineNames) {
    if (known.machine == machine) return known.name;
  }
  return "ELF machine " + std::to_string(machine);
}

// The ELF header of an object this process runs, as mapped at its base: the class, byte order and
// machine that the dynamic loader here accepts.
const ElfW(Ehdr) & HostHeader() {
  static const ElfW(Ehdr)* header = [] {
    Dl_info where{};
    ::dladdr(reinterpret_cast<void*>(&::dlopen), &where);
    return static_cast<const ElfW(Ehdr)*>(where.dli_fbase);
  }();
  return *header;
}

// A Mach-O file is read whole and parsed as it will be loaded: the x86_64 slice, its load
// commands, its fixups. Its code can run only on an x86-64 host.
std::string MachOProblem(int fd, unsigned hostMachine) {
  if (hostMachine != EM_X86_64) {
    return "a Mach-O file, whose x86_64 code cannot run on this " + NameOfMachine(hostMachine) +
           " host";
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoText(errno);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    at += got;
  }
  try {
    macho::Parse(bytes);
  } catch (const macho::FormatError& error) {
    return error.what();
  }
  return {};
}

// Why the file cannot be loaded here, or empty when it can. Reads only headers: the dynamic
// loader maps the segments as the headers describe them, and a segment that runs past the end of
// the file faults (SIGBUS) when it is touched.
std::string FormatProblem(int fd, off_t size) {
  ElfW(Ehdr) header{};
  const ssize_t got = ::pread(fd, &header, sizeof header, 0);
  if (got < 0) return ErrnoText(errno);
  const auto have = static_cast<std::size_t>(got);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
  const ElfW(Ehdr)& host = HostHeader();
  const unsigned char hostClass = host.e_ident[EI_CLASS], hostData = host.e_ident[EI_DATA];
  if (macho::LooksLikeMachO({bytes, have})) return MachOProblem(fd, host.e_machine);
  if (have < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
    return "not an ELF shared object";
  }
  if (have < EI_NIDENT) return "truncated: " + std::to_string(size) + " bytes";
  if (header.e_ident[EI_CLASS] != hostClass) {
    return std::string(header.e_ident[EI_CLASS] == ELFCLASS32 ? "a 32-bit" : "a 64-bit") +
           " ELF object; this host is " + (hostClass == ELFCLASS64 ? "64-bit" : "32-bit");
  }
  if (header.e_ident[EI_DATA] != hostData) {
    return std::string(header.e_ident[EI_DATA] == ELFDATA2MSB ? "a big-endian"
                                                              : "a little-endian") +
           " ELF object; this host is " +
           (hostData == ELFDATA2LSB ? "little-endian" : "big-endian");
  }
  if (have < sizeof header) {
    return "truncated: " + std::to_string(size) + " bytes, shorter than an ELF header";
  }
  if (header.e_machine != host.e_machine) {
    return "built for " + NameOfMachine(header.e_machine) + ", not for this " +
           NameOfMachine(host.e_machine) + " host";
  }
  if (header.e_type != ET_DYN) {
    return "not a shared object (ELF type " + std::to_string(header.e_type) + ")";
  }
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) {
    return "no valid program headers";
  }
  const auto fileSize = static_cast<unsigned long long>(size);
  const unsigned long long headersEnd =
      header.e_phoff + static_cast<unsigned long long>(header.e_phnum) * header.e_phentsize;
  if (header.e_phoff > fileSize || headersEnd > fileSize) {
    return "truncated: its program headers end at byte " + std::to_string(headersEnd) +
           ", the file has " + std::to_string(size);
  }
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  const auto segmentBytes = segments.size() * sizeof(ElfW(Phdr));
  if (::pread(fd, segments.data(), segmentBytes, static_cast<off_t>(header.e_phoff)) !=
      static_cast<ssize_t>(segmentBytes)) {
    return "its program headers cannot be read";
  }
  unsigned long long needed = 0;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    needed = std::max<unsigned long long>(needed, segment.p_offset + segment.p_filesz);
  }
  if (needed > fileSize) {
    return "truncated: its segments need " + std::to_string(needed) + " bytes, the file has " +
           std::to_string(size);
  }
  return {};
}

#else
// dyld checks a Mach-O file itself, and says what is wrong with it: its architectures, a
// truncated segment, a file of another format.
std::string FormatProblem(int, off_t) { return {}; }
#endif

// Whether path lies strictly inside folder (both fully resolved).
bool Inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();
}

std::filesystem::path RealPath(const std::filesystem::path& path, int& error) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  error = real ? 0 : errno;
  return real ? std::filesystem::path(real.get()) : std::filesystem::path();
}

// --- The steps that run the plug-in's code, here or in the probe ---

struct Loaded {
  void* library = nullptr;
  std::shared_ptr<void> image;  // instead of library, for a Mach-O executable loaded here
  CfRef<CFBundleRef> bundle;
  AudioServerPlugInDriverRef driver = nullptr;
};

enum class SymbolKind { kFunction, kData, kOther };

#if defined(__APPLE__)
// Whether symbol lies in the image opened from executable (where then describes it).
bool DefinedBy(void*, const std::filesystem::path& executable, void* symbol, Dl_info& where) {
  int error = 0;
  return ::dladdr(symbol, &where) != 0 && where.dli_fname != nullptr &&
         RealPath(where.dli_fname, error) == executable;
}

// Code lies in the image's __TEXT segment.
SymbolKind KindOf(void* symbol, const Dl_info& where) {
  unsigned long size = 0;
  const auto* text =
      getsegmentdata(static_cast<const mach_header_64*>(where.dli_fbase), "__TEXT", &size);
  const auto* address = static_cast<const uint8_t*>(symbol);
  return text != nullptr && address >= text && address < text + size ? SymbolKind::kFunction
                                                                     : SymbolKind::kData;
}
#else
bool DefinedBy(void* library, const std::filesystem::path&, void* symbol, Dl_info& where) {
  link_map* own = nullptr;
  link_map* definer = nullptr;
  return ::dlinfo(library, RTLD_DI_LINKMAP, &own) == 0 &&
         ::dladdr1(symbol, &where, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) != 0 &&
         definer == own;
}

SymbolKind KindOf(void* symbol, const Dl_info&) {
  Dl_info where{};
  void* entry = nullptr;
  if (::dladdr1(symbol, &where, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      where.dli_saddr != symbol) {
    return SymbolKind::kOther;
  }
  switch (ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info)) {
    case STT_FUNC:
      return SymbolKind::kFunction;
    case STT_OBJECT:
    case STT_TLS:
      return SymbolKind::kData;
    default:
      return SymbolKind::kOther;
  }
}
#endif

// The factory symbol must be a function that the bundle's own executable defines: a lookup on
// the handle also searches the executable's dependencies, where a name such as "abort" or
// "environ" would be found.
void* FactoryFunction(const BundleInfo& info, const std::filesystem::path& executable,
                      void* library) {
  ::dlerror();
  void* symbol = ::dlsym(library, info.factoryFunction.c_str());
  if (symbol == nullptr) {
    throw LoadError(info.folder, kStepFindFactoryFunction,
                    "missing symbol " + info.factoryFunction + " in " + executable.string());
  }
  Dl_info where{};
  if (!DefinedBy(library, executable, symbol, where)) {
    const std::string elsewhere =
        where.dli_fname && *where.dli_fname ? where.dli_fname : "another object";
    throw LoadError(info.folder, kStepFindFactoryFunction,
                    info.factoryFunction + " is not defined in " + executable.string() +
                        " but in " + elsewhere);
  }
  if (const SymbolKind kind = KindOf(symbol, where); kind != SymbolKind::kFunction) {
    throw LoadError(info.folder, kStepFindFactoryFunction,
                    info.factoryFunction + " in " + executable.string() + " is not a function" +
                        (kind == SymbolKind::kData ? " (a data symbol)" : ""));
  }
  return symbol;
}

#if !defined(__APPLE__)
// In a Mach-O image the factory is an export of the image itself (or, without one, an external
// definition of its symbol table), and it must lie in a section of code.
void* MachOFactoryFunction(const BundleInfo& info, const std::filesystem::path& executable,
                           const macho::LoadedImage& image) {
  std::optional<std::uint64_t> address;
  try {
    address = macho::FindExport(image.image(), "_" + info.factoryFunction);
  } catch (const macho::FormatError& error) {
    throw LoadError(info.folder, kStepFindFactoryFunction,
                    executable.string() + ": " + error.what());
  }
  if (!address) {
    throw LoadError(info.folder, kStepFindFactoryFunction,
                    "missing symbol " + info.factoryFunction + " in " + executable.string());
  }
  if (!image.image().IsCode(*address)) {
    throw LoadError(
        info.folder, kStepFindFactoryFunction,
        info.factoryFunction + " in " + executable.string() + " is not a function (a data symbol)");
  }
  return image.At(*address);
}

bool IsMachOFile(const std::filesystem::path& file) {
  std::uint8_t magic[4] = {};
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(magic), sizeof magic);
  return in.gcount() == sizeof magic && macho::LooksLikeMachO(magic);
}
#endif

// The slots of the driver interface that this host calls, by name, so that none is called null.
#define DRIVER_SLOT(name) \
  { #name, offsetof(AudioServerPlugInDriverInterface, name) }
struct Slot {
  const char* name;
  std::size_t offset;
};
constexpr Slot kCalledDriverSlots[] = {
    DRIVER_SLOT(QueryInterface),
    DRIVER_SLOT(AddRef),
    DRIVER_SLOT(Release),
    DRIVER_SLOT(Initialize),
    DRIVER_SLOT(AddDeviceClient),
    DRIVER_SLOT(RemoveDeviceClient),
    DRIVER_SLOT(PerformDeviceConfigurationChange),
    DRIVER_SLOT(HasProperty),
    DRIVER_SLOT(IsPropertySettable),
    DRIVER_SLOT(GetPropertyDataSize),
    DRIVER_SLOT(GetPropertyData),
    DRIVER_SLOT(SetPropertyData),
    DRIVER_SLOT(StartIO),
    DRIVER_SLOT(StopIO),
    DRIVER_SLOT(GetZeroTimeStamp),
    DRIVER_SLOT(WillDoIOOperation),
    DRIVER_SLOT(BeginIOOperation),
    DRIVER_SLOT(DoIOOperation),
    DRIVER_SLOT(EndIOOperation),
};
#undef DRIVER_SLOT

bool SlotIsNull(const AudioServerPlugInDriverInterface& table, std::size_t offset) {
  void (*slot)() = nullptr;
  std::memcpy(&slot, reinterpret_cast<const unsigned char*>(&table) + offset, sizeof slot);
  return slot == nullptr;
}

AudioServerPlugInDriverRef QueryDriver(const BundleInfo& info, void* object) {
  auto unknown = static_cast<IUnknownVTbl**>(object);
  if (*unknown == nullptr || (*unknown)->QueryInterface == nullptr) {
    throw LoadError(info.folder, kStepQueryInterface,
                    "the factory's object has no QueryInterface (null slot)");
  }
  LPVOID found = nullptr;
  const HRESULT result = (*unknown)->QueryInterface(
      object, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &found);
  if (result != S_OK || found == nullptr) {
    throw LoadError(info.folder, kStepQueryInterface,
                    "the driver interface was refused: " +
                        (result != S_OK ? StatusWords(static_cast<OSStatus>(result))
                                        : std::string("no interface came back")));
  }
  auto driver = static_cast<AudioServerPlugInDriverRef>(found);
  if (*driver == nullptr) {
    throw LoadError(info.folder, kStepQueryInterface, "the driver interface has no table");
  }
  for (const auto& slot : kCalledDriverSlots) {
    if (SlotIsNull(**driver, slot.offset)) {
      // The one reference is given back when the table allows it.
      if ((*driver)->Release != nullptr) (*driver)->Release(driver);
      throw LoadError(info.folder, kStepQueryInterface,
                      std::string("the driver interface has no ") + slot.name + " (null slot)");
    }
  }
  return driver;
}

// Opens the executable, calls the factory, asks for the driver interface and initialises it;
// beginStep is told each step as it starts.
Loaded RunPlugInSteps(const BundleInfo& info, const std::filesystem::path& executable,
                      AudioServerPlugInHostRef host,
                      const std::function<void(std::size_t)>& beginStep) {
  Loaded loaded;
  beginStep(0);
  void* symbol = nullptr;
#if !defined(__APPLE__)
  // A Mac's own dynamic loader opens a Mach-O bundle there; here the host's loader does.
  if (IsMachOFile(executable)) {
    std::shared_ptr<macho::LoadedImage> image;
    try {
      image = macho::LoadFile(executable);
    } catch (const std::runtime_error& error) {
      throw LoadError(info.folder, kStepOpenExecutable, executable.string() + ": " + error.what());
    }
    loaded.image = image;
    beginStep(1);
    symbol = MachOFactoryFunction(info, executable, *image);
  }
#endif
  if (symbol == nullptr) {
    loaded.library = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded.library == nullptr) {
      const char* why = ::dlerror();
      throw LoadError(info.folder, kStepOpenExecutable, why ? why : executable.string());
    }
    beginStep(1);
    symbol = FactoryFunction(info, executable, loaded.library);
  }

  // Registered before the factory runs, so that the driver finds its own resources.
  beginStep(2);
  const std::string folderText = std::filesystem::absolute(info.folder).string();
  CfRef<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(folderText.data()),
      static_cast<CFIndex>(folderText.size()), true));
  loaded.bundle.reset(url ? CFBundleCreate(kCFAllocatorDefault, url.get()) : nullptr);
  if (!loaded.bundle) throw LoadError(info.folder, kStepRegisterBundle, "CFBundleCreate failed");

  beginStep(3);
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(symbol);
  void* object = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (object == nullptr) {
    throw LoadError(info.folder, kStepCallFactory,
                    info.factoryFunction + " returned null for the plug-in type");
  }
  beginStep(4);
  loaded.driver = QueryDriver(info, object);

  beginStep(5);
  const OSStatus status = (*loaded.driver)->Initialize(loaded.driver, host);
  if (status != 0) {
    (*loaded.driver)->Release(loaded.driver);
    throw LoadError(info.folder, kStepInitialize, "Initialize answered: " + StatusWords(status));
  }
  return loaded;
}

// --- The probe ---
#if !defined(__APPLE__)

// The steps of RunPlugInSteps, by the index it reports.
constexpr std::array kPlugInSteps = {kStepOpenExecutable, kStepFindFactoryFunction,
                                     kStepRegisterBundle, kStepCallFactory,
                                     kStepQueryInterface, kStepInitialize};

// The probe's host reads the stored settings as the real one does and keeps nothing: what the
// plug-in writes or announces during the probe is dropped.
AudioServerPlugInHostRef gProbeReadsFrom = nullptr;

OSStatus ProbePropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                const AudioObjectPropertyAddress*) {
  return 0;
}
OSStatus ProbeCopyFromStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef* out) {
  if (gProbeReadsFrom == nullptr || gProbeReadsFrom->CopyFromStorage == nullptr) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  return gProbeReadsFrom->CopyFromStorage(gProbeReadsFrom, key, out);
}
OSStatus ProbeWriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
OSStatus ProbeDeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) { return 0; }
OSStatus ProbeRequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64,
                                               void*) {
  return 0;
}
const AudioServerPlugInHostInterface kProbeHost = {
    ProbePropertiesChanged,
    ProbeCopyFromStorage,
    ProbeWriteToStorage,
    ProbeDeleteFromStorage,
    ProbeRequestDeviceConfigurationChange,
};

// What the probe child tells its parent, one record at a time.
constexpr char kRecordStep = 'S';   // followed by the step's index
constexpr char kRecordDone = 'D';   // every step succeeded
constexpr char kRecordError = 'E';  // followed by the step's index and the message, to the end
constexpr char kRecordExit = 'X';   // the plug-in called exit

// A plug-in that calls exit must not run the host's own exit handlers in the child.
int gProbeRecordFd = -1;
void EndProbeAtExit() {
  const char record = kRecordExit;
  if (::write(gProbeRecordFd, &record, 1) < 0) ::_exit(1);
  ::_exit(0);
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

[[noreturn]] void RunProbeChild(int fd, const BundleInfo& info,
                                const std::filesystem::path& executable,
                                AudioServerPlugInHostRef host) {
  // A crash must end the child by its signal, whatever handlers the host (or a sanitizer)
  // installed, and leave no core file behind.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    std::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif

  gProbeReadsFrom = host;
  gProbeRecordFd = fd;
  std::atexit(EndProbeAtExit);
  std::size_t step = 0;
  try {
    RunPlugInSteps(info, executable, &kProbeHost, [fd, &step](std::size_t index) {
      step = index;
      WriteAll(fd, {kRecordStep, static_cast<char>(index)});
    });
    WriteAll(fd, std::string(1, kRecordDone));
  } catch (const std::exception& error) {
    WriteAll(fd, std::string{kRecordError, static_cast<char>(step)} + error.what());
  }
  ::_exit(0);
}

std::string SignalName(int signal) {
  constexpr std::pair<int, const char*> kNames[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
      {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},   {SIGKILL, "SIGKILL"},
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGPIPE, "SIGPIPE"}, {SIGXCPU, "SIGXCPU"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == signal) return name;
  }
  return "signal " + std::to_string(signal);
}

// Until the child has ended, or at most until the deadline: woken by its end where the system
// can wait for a process with a time limit, else a millisecond at a time.
void WaitForExit(pid_t child, std::chrono::steady_clock::time_point deadline) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (process >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{process, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)) + 1);
    ::close(process);
    return;
  }
#endif
  (void)child;
  (void)deadline;
  ::usleep(1000);
}

std::string LimitText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

using ProbeClock = std::chrono::steady_clock;

// What the probe child reported, as its parent has read it.
struct ProbeReport {
  std::size_t step = 0;                         // the step that ran last
  ProbeClock::time_point deadline;              // that step's
  bool done = false;                            // every step succeeded
  bool calledExit = false;                      // the plug-in called exit
  bool answered = true;                         // false: a step outlasted the limit
  std::size_t errorStep = kPlugInSteps.size();  // a step that failed, and why
  std::string errorMessage;
};

// Forks the child that runs the plug-in's steps; answers it, with the end of its pipe to read.
pid_t StartProbeChild(const BundleInfo& info, const std::filesystem::path& executable,
                      AudioServerPlugInHostRef host, int& readFd) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw LoadError(info.folder, "probe", "cannot make a pipe: " + ErrnoText(errno));
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Nothing buffered may be written twice by a child that exits through the C library.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw LoadError(info.folder, "probe", "cannot fork: " + ErrnoText(error));
  }
  if (child == 0) {
    ::close(fds[0]);
    RunProbeChild(fds[1], info, executable, host);
  }
  ::close(fds[1]);
  readFd = fds[0];
  return child;
}

// Takes the whole records at the front of what was received. Step records are two bytes; an
// error record runs to the end of the stream. Each step has the limit from its start.
void TakeProbeRecords(std::string& received, ProbeReport& report, std::chrono::milliseconds limit) {
  while (report.errorStep == kPlugInSteps.size() && !received.empty()) {
    if (received[0] == kRecordStep && received.size() >= 2) {
      report.step =
          std::min<std::size_t>(static_cast<unsigned char>(received[1]), kPlugInSteps.size() - 1);
      report.deadline = ProbeClock::now() + limit;
      received.erase(0, 2);
    } else if (received[0] == kRecordDone || received[0] == kRecordExit) {
      report.done = received[0] == kRecordDone;
      report.calledExit = received[0] == kRecordExit;
      received.erase(0, 1);
    } else if (received[0] == kRecordError && received.size() >= 2) {
      report.errorStep =
          std::min<std::size_t>(static_cast<unsigned char>(received[1]), kPlugInSteps.size() - 1);
      received.erase(0, 2);
    } else {
      break;
    }
  }
  if (report.errorStep != kPlugInSteps.size()) report.errorMessage = received;
}

// The child's records, until its stream ends or a step outlasts the limit.
ProbeReport ReadProbeRecords(int fd, std::chrono::milliseconds limit) {
  ProbeReport report;
  report.deadline = ProbeClock::now() + limit;
  std::string received;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(report.deadline - ProbeClock::now());
    pollfd wait{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      report.answered = false;
      break;
    }
    char chunk[512];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
    TakeProbeRecords(received, report, limit);
  }
  return report;
}

// The child's wait status once its stream has ended: it is exiting, or, once the step's time is
// up, is made to (the report then tells of a plug-in that did not answer).
int ReapProbeChild(pid_t child, ProbeReport& report) {
  int status = 0;
  while (report.answered && ::waitpid(child, &status, WNOHANG) == 0) {
    if (ProbeClock::now() >= report.deadline) {
      report.answered = false;
      break;
    }
    WaitForExit(child, report.deadline);
  }
  if (!report.answered) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

// Throws the LoadError of a probe that did not run every step to its end.
void ThrowIfProbeFailed(const BundleInfo& info, const ProbeReport& report, int status,
                        std::chrono::milliseconds limit) {
  const std::string bundle = "cannot load " + info.folder.string() + ": ";
  const char* step = kPlugInSteps[report.step];
  if (!report.answered) {
    throw LoadError(
        step, bundle + "the plug-in did not answer during " + step + " within " + LimitText(limit));
  }
  if (WIFSIGNALED(status)) {
    throw LoadError(step, bundle + "the plug-in crashed during " + step + " (" +
                              SignalName(WTERMSIG(status)) + ")");
  }
  if (report.errorStep != kPlugInSteps.size())
    throw LoadError(kPlugInSteps[report.errorStep], report.errorMessage);
  if (!report.done) {
    const std::string how = report.calledExit || !WIFEXITED(status)
                                ? ""
                                : " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    throw LoadError(step, bundle + "the plug-in ended the process" + how + " during " + step);
  }
}

// Runs the plug-in's steps once in a forked child and waits for each within the limit. Throws
// LoadError naming the step where the child failed, crashed or stopped answering.
void Probe(const BundleInfo& info, const std::filesystem::path& executable,
           AudioServerPlugInHostRef host, std::chrono::milliseconds limit) {
  int fd = -1;
  const pid_t child = StartProbeChild(info, executable, host, fd);
  ProbeReport report = ReadProbeRecords(fd, limit);
  ::close(fd);
  const int status = ReapProbeChild(child, report);
  ThrowIfProbeFailed(info, report, status, limit);
}

#endif  // !__APPLE__

}  // namespace

LoadError::LoadError(const std::filesystem::path& bundle, const std::string& step,
                     const std::string& detail)
    : std::runtime_error("cannot load " + bundle.string() + ": " + step + ": " + detail),
      step_(step) {}

LoadError::LoadError(const std::string& step, const std::string& message)
    : std::runtime_error(message), step_(step) {}

std::string BundleIdentifier(const BundleInfo& info) {
  return info.identifier.empty() ? info.executable : info.identifier;
}

BundleInfo ReadBundleInfo(const std::filesystem::path& folder) {
  BundleInfo info;
  info.folder = folder;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    const int error = errno;
    throw LoadError(folder, kStepOpenBundle, error == ENOENT ? "no such folder" : ErrnoText(error));
  }
  if (!S_ISDIR(status.st_mode)) throw LoadError(folder, kStepOpenBundle, "not a folder");
  const auto plistPath = folder / "Contents" / "Info.plist";
  const Result<std::string> read = ReadRegularFile(plistPath);
  if (!read) throw LoadError(folder, kStepReadInfoPlist, read.error());
  const std::string& text = *read;
  plist_t parsed = nullptr;
  if (!text.empty()) plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    throw LoadError(folder, kStepReadInfoPlist, "not a property list dictionary");
  }

  info.identifier = StringValue(plist_dict_get_item(root.get(), "CFBundleIdentifier"));
  info.executable = StringValue(plist_dict_get_item(root.get(), "CFBundleExecutable"));

  plist_t types = plist_dict_get_item(root.get(), "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root.get(), "CFPlugInFactories");
  if (types == nullptr || plist_get_node_type(types) != PLIST_DICT) {
    throw LoadError(folder, kStepFindFactory, "Info.plist has no CFPlugInTypes dictionary");
  }
  plist_t forType = FindUUIDKey(types, kPlugInTypeUUIDText);
  if (forType == nullptr || plist_get_node_type(forType) != PLIST_ARRAY ||
      plist_array_get_size(forType) == 0) {
    throw LoadError(
        folder, kStepFindFactory,
        std::string("no factory registered for the plug-in type ") + kPlugInTypeUUIDText);
  }
  if (factories == nullptr || plist_get_node_type(factories) != PLIST_DICT) {
    throw LoadError(folder, kStepFindFactory, "Info.plist has no CFPlugInFactories dictionary");
  }
  // The first factory of the type that names a function is the one the audio server would use.
  for (uint32_t i = 0; i < plist_array_get_size(forType); ++i) {
    const std::string uuid = StringValue(plist_array_get_item(forType, i));
    plist_t function = uuid.empty() ? nullptr : FindUUIDKey(factories, uuid);
    if (const std::string name = StringValue(function); !name.empty()) {
      info.factoryUUID = uuid;
      info.factoryFunction = name;
      break;
    }
  }
  if (info.factoryFunction.empty()) {
    throw LoadError(folder, kStepFindFactory,
                    "no factory of the plug-in type has a function under CFPlugInFactories");
  }
  if (info.executable.empty()) {
    throw LoadError(folder, kStepReadInfoPlist, "no CFBundleExecutable");
  }
  return info;
}

std::filesystem::path CheckedExecutable(const BundleInfo& info) {
  auto refuse = [&info](const std::string& detail) {
    return LoadError(info.folder, kStepOpenExecutable, detail);
  };
  const std::filesystem::path name = info.executable;
  bool climbs = name.is_absolute();
  for (const auto& part : name) climbs = climbs || part == "..";
  if (climbs) {
    throw refuse("CFBundleExecutable \"" + info.executable +
                 "\" does not name a file inside Contents/MacOS");
  }
  const auto folder = info.folder / "Contents" / "MacOS";
  const auto given = folder / name;
  int error = 0;
  const auto realBundle = RealPath(info.folder, error);
  const auto realFolder = error == 0 ? RealPath(folder, error) : std::filesystem::path();
  if (error != 0) {
    throw refuse(error == ENOENT ? "no folder " + folder.string()
                                 : folder.string() + ": " + ErrnoText(error));
  }
  if (!Inside(realFolder, realBundle)) {
    throw refuse(folder.string() + " resolves to " + realFolder.string() + ", outside the bundle");
  }
  const auto real = RealPath(given, error);
  if (error != 0) {
    throw refuse(error == ENOENT ? "no file " + given.string()
                                 : given.string() + ": " + ErrnoText(error));
  }
  if (!Inside(real, realFolder)) {
    throw refuse(given.string() + " resolves to " + real.string() +
                 ", outside Contents/MacOS of the bundle");
  }
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // as for Info.plist
  if (fd < 0) throw refuse(real.string() + ": " + ErrnoText(errno));
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    problem = ErrnoText(errno);
  } else if (S_ISDIR(status.st_mode)) {
    problem = "a folder, not a file";
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = FormatProblem(fd, status.st_size);
  }
  ::close(fd);
  if (!problem.empty()) throw refuse(real.string() + ": " + problem);
  return real;
}

PlugIn::PlugIn(const BundleInfo& info, AudioServerPlugInHostRef host,
               std::chrono::milliseconds probeStepLimit)
    : info_(info) {
  const auto executable = CheckedExecutable(info);
#if defined(__APPLE__)
  // A forked child on a Mac may not use CoreFoundation again before it calls exec, so the
  // plug-in cannot be tried in one; it is loaded here directly.
  (void)probeStepLimit;
#else
  Probe(info, executable, host, probeStepLimit);
#endif
  Loaded loaded = RunPlugInSteps(info, executable, host, [](std::size_t) {});
  library_ = loaded.library;
  image_ = std::move(loaded.image);
  bundle_ = std::move(loaded.bundle);
  driver_ = loaded.driver;
}

PlugIn::~PlugIn() {
  if (driver_ != nullptr) (*driver_)->Release(driver_);
}

}  // namespace plugin_host
