/* A small Mach-O plug-in for the loader's tests, built here for x86_64 macOS against the
   platform's headers and two stub libraries of our own (CoreFoundation.tbd, libSystem.tbd): no
   SDK needed. It imports what the driver does, through every kind of fixup the linker makes
   (rebased pointers, non-lazy and lazy binds, a weak import, an initialiser, constant strings),
   and exports small probes that the tests call directly, besides a driver factory whose
   interface table is complete. FIXTURE_UNKNOWN_IMPORT adds an import this host does not bind. */
#include <CoreAudio/AudioServerPlugIn.h>

/* libSystem, with the Mac's own declarations where its ABI differs from this system's. */
typedef unsigned long size_t;
/* The signature and the opaque bytes take 8 + 56 = 64 bytes, the size of the Mac's own mutex. Code
   that stands in for the lock calls gets a pointer to these 64 bytes and must keep its writes
   inside them. */
typedef struct {
  long sig;
  char opaque[56];
} mac_pthread_mutex_t;
/* A static mutex starts from this signature without a call to an init function, so the lock
   functions must recognise it on first use. FixtureLockUninitialised puts 0 there instead. */
#define MAC_PTHREAD_MUTEX_INITIALIZER {0x32AAABA7, {0}}
int pthread_mutex_lock(mac_pthread_mutex_t* mutex);
int pthread_mutex_trylock(mac_pthread_mutex_t* mutex);
int pthread_mutex_unlock(mac_pthread_mutex_t* mutex);
void __bzero(void* bytes, size_t size);
float __exp10f(float x);
float log10f(float x);
double fmod(double x, double y);
void* calloc(size_t count, size_t size);
void free(void* bytes);
void* memcpy(void* to, const void* from, size_t size);
void syslog(int priority, const char* format, ...);
/* Weak: the image may load without a definition, and the symbol's address is then null. An
   ordinary import that stays unresolved would be a loading error. */
void fixture_absent(void) __attribute__((weak_import));
#if defined(FIXTURE_UNKNOWN_IMPORT)
int fixture_unbound(void);
#endif

/* The compiler lays the string object out in the image's data, so nothing is created at run time
   and the argument must be a string literal. The object's class pointer is itself an import that
   the loader has to bind. */
#define MAC_CFSTR(text) ((CFStringRef)__builtin___CFStringMakeConstantString(text))

/* A table of pointers that only rebasing makes right. */
static const char* const kNames[] = {"first", "second"};
/* The index is not checked: i must be 0 or 1. */
const char* FixtureName(int i) { return kNames[i]; }

/* What the initialiser saw: it runs after the fixups. */
static const char* volatile gInitialisedWith;
/* Stores the pointer rather than the text, so that it can be compared with what FixtureName(1)
   returns later. If the initialiser never runs, the variable stays null; volatile keeps the store
   and the later read real. */
__attribute__((constructor)) static void Initialise(void) { gInitialisedWith = kNames[1]; }
const char* FixtureInitialisedWith(void) { return gInitialisedWith; }

CFStringRef FixtureAsciiString(void) { return MAC_CFSTR("Fixture Device"); }
/* Neither of the last two characters is ASCII, so the compiler stores this string as UTF-16
   instead of bytes. The second needs a surrogate pair, which makes 8 + 1 + 2 = 11 units. */
CFStringRef FixtureWideString(void) { return MAC_CFSTR("Fixture \u00e9\U0001F3B5"); }
/* Reads a variable that CoreFoundation exports, so this goes through a bind to data and not to a
   function. */
CFBooleanRef FixtureTrue(void) { return kCFBooleanTrue; }
/* Takes the address and never calls. The weak_import attribute matters here too: without it the
   compiler may assume that a function's address is not null and fold the answer to 0. */
int FixtureWeakImportIsNull(void) { return &fixture_absent == 0; }

/* Locks the static mutex, tries it again while held, unlocks it and tries once more: the four
   results in order. */
static mac_pthread_mutex_t gMutex = MAC_PTHREAD_MUTEX_INITIALIZER;
/* With a working binding the results are 0, EBUSY, 0 and 0. The second trylock is there to show
   that the unlock really released the mutex. */
void FixtureMutex(int results[4]) {
  results[0] = pthread_mutex_lock(&gMutex);
  results[1] = pthread_mutex_trylock(&gMutex);
  results[2] = pthread_mutex_unlock(&gMutex);
  results[3] = pthread_mutex_trylock(&gMutex);
  /* Gives back what the last trylock took, so that another call of this probe starts from a free
     mutex again. */
  pthread_mutex_unlock(&gMutex);
}
/* The zero signature is the point: the lock function is expected to answer with an error code
   instead of taking the mutex. */
int FixtureLockUninitialised(void) {
  mac_pthread_mutex_t mutex = {0, {0}};
  return pthread_mutex_lock(&mutex);
}

/* This probe and the three after it pass their arguments straight on, so a wrong result points to
   the binding or the calling convention and not to code in between. */
void FixtureZero(void* bytes, size_t size) { __bzero(bytes, size); }
float FixtureExp10f(float x) { return __exp10f(x); }
float FixtureLog10f(float x) { return log10f(x); }
double FixtureFmod(double x, double y) { return fmod(x, y); }

/* A copy through calloc, memcpy and free; the stack protector guards the buffer. */
int FixtureCopySum(const unsigned char* bytes, size_t size) {
  /* An array of characters of this size is what makes the compiler add its guard value to the
     frame, so a normal return from here also exercises the guard's import. */
  unsigned char local[16];
  unsigned char* copy = calloc(size, 1);
  memcpy(copy, bytes, size);
  int sum = 0;
  for (size_t i = 0; i < size; ++i) sum += copy[i];
  free(copy);
  /* Writing the whole array and reading it back in the return keeps it in use without changing the
     result. For bytes 1, 2, 3 and 250 the sum is 256, local[3] becomes 0 after the cast, and 256 +
     0 - 0 is returned. */
  for (size_t i = 0; i < sizeof local; ++i) local[i] = (unsigned char)sum;
  return sum + local[3] - local[3];
}
/* Writes size bytes into a buffer of 8: past 8, the stack protector ends the process. */
void FixtureOverrun(size_t size) {
  /* volatile keeps the stores: nothing reads the buffer, so the compiler could otherwise drop the
     loop and leave the guard value untouched. */
  volatile unsigned char buffer[8];
  for (size_t i = 0; i < size; ++i) buffer[i] = 0xAA;
}

void FixtureLog(const char* word, int number, double real) {
  /* A pointer, an int and a double travel in different kinds of registers on x86_64, so one call
     checks that the variadic arguments arrive intact. The number 2.5 prints as 2.50. */
  syslog(5 /* LOG_NOTICE */, "fixture %s %d %.2f", word, number, real);
}

#if defined(FIXTURE_UNKNOWN_IMPORT)
/* This call is what makes the linker record the import in the image. */
int FixtureUnbound(void) { return fixture_unbound(); }
#endif

/* An exported symbol that is not code, for checking that a loader refuses it as a factory. */
const int FixtureData = 7;

/* --- The driver: a complete table whose operations answer that they are not supported --- */

static AudioServerPlugInHostRef gHost;
/* Serves for the counts that AddRef and Release return. Reaching 0 frees nothing, because the
   driver lives in static storage. */
static UInt32 gReferences;
/* A tentative definition: it lets the next line take the table's address before the functions that
   fill it have been declared. */
static AudioServerPlugInDriverInterface gInterface;
/* A driver reference is a pointer to a pointer to the table, so this variable plays the part of
   the object, and its address is what callers hold. */
static AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;

/* The requested identifier arrives as raw bytes and is turned into a CFUUID to be compared. Both
   accepted interfaces are answered with the same driver pointer; for others the output is set to
   null. */
static HRESULT QueryInterface(void* driver, REFIID iid, LPVOID* out) {
  CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(NULL, iid);
  const Boolean known = CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID) ||
                        CFEqual(asked, IUnknownUUID);
  /* The Create call above gave this function a reference. It is released after both comparisons
     and before the branch, so both ways out are covered. */
  CFRelease(asked);
  if (!known) {
    *out = NULL;
    return E_NOINTERFACE;
  }
  /* A successful query hands the caller a reference, to be given back through Release. */
  ++gReferences;
  *out = driver;
  return S_OK;
}
static ULONG AddRef(void* driver) {
  (void)driver;
  return ++gReferences;
}
static ULONG Release(void* driver) {
  (void)driver;
  /* The count is unsigned: one Release too many would wrap it from 0 to 4294967295, so it stops at
     0. */
  return gReferences > 0 ? --gReferences : 0;
}
static OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  (void)driver;
  gHost = host;
  return 0;
}
static OSStatus CreateDevice(AudioServerPlugInDriverRef d, CFDictionaryRef desc,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* out) {
  (void)d, (void)desc, (void)client, (void)out;
  return kAudioHardwareUnsupportedOperationError;
}
static OSStatus DestroyDevice(AudioServerPlugInDriverRef d, AudioObjectID device) {
  (void)d, (void)device;
  return kAudioHardwareUnsupportedOperationError;
}
/* Stands in the table twice, for adding and for removing a client, since the two operations share
   a signature. */
static OSStatus Client(AudioServerPlugInDriverRef d, AudioObjectID device,
                       const AudioServerPlugInClientInfo* client) {
  (void)d, (void)device, (void)client;
  return kAudioHardwareUnsupportedOperationError;
}
/* Serves both performing and aborting a configuration change. */
static OSStatus ConfigurationChange(AudioServerPlugInDriverRef d, AudioObjectID device,
                                    UInt64 action, void* info) {
  (void)d, (void)device, (void)action, (void)info;
  return kAudioHardwareUnsupportedOperationError;
}
/* The single property is the plug-in object's manufacturer. Scope and element are not looked at,
   and both property readers below use this answer as their gate. */
static Boolean HasProperty(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address) {
  (void)d, (void)client;
  return object == kAudioObjectPlugInObject &&
         address->mSelector == kAudioObjectPropertyManufacturer;
}
static OSStatus IsPropertySettable(AudioServerPlugInDriverRef d, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   Boolean* out) {
  (void)d, (void)object, (void)client, (void)address;
  *out = 0;
  return 0;
}
/* The value is a reference to a string, so the size is that of a pointer, 8 bytes on x86_64,
   whatever the length of the text. An unknown property leaves the output untouched. */
static OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef d, AudioObjectID object,
                                    pid_t client, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* out) {
  (void)d, (void)client, (void)qualifierSize, (void)qualifier;
  if (!HasProperty(d, object, client, address)) return kAudioHardwareUnknownPropertyError;
  *out = sizeof(CFStringRef);
  return 0;
}
/* The string is retained before it is handed out, so the caller owns a reference and may release
   it like a created one. */
static OSStatus GetPropertyData(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                const void* qualifier, UInt32 size, UInt32* outSize, void* out) {
  (void)qualifierSize, (void)qualifier;
  if (!HasProperty(d, object, client, address)) return kAudioHardwareUnknownPropertyError;
  /* Checked before anything is written: with room for 4 bytes, an 8-byte pointer would run past
     the caller's buffer. */
  if (size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  *(CFStringRef*)out = (CFStringRef)CFRetain(MAC_CFSTR("Fixture Maker"));
  *outSize = sizeof(CFStringRef);
  return 0;
}
static OSStatus SetPropertyData(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                const void* qualifier, UInt32 size, const void* data) {
  (void)d, (void)object, (void)client, (void)address, (void)qualifierSize, (void)qualifier,
      (void)size, (void)data;
  return kAudioHardwareUnsupportedOperationError;
}
/* Fills both the StartIO and the StopIO slot. */
static OSStatus IO(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client) {
  (void)d, (void)device, (void)client;
  return kAudioHardwareUnsupportedOperationError;
}
static OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef d, AudioObjectID device,
                                 UInt32 client, Float64* sampleTime, UInt64* hostTime,
                                 UInt64* seed) {
  (void)d, (void)device, (void)client, (void)sampleTime, (void)hostTime, (void)seed;
  return kAudioHardwareUnsupportedOperationError;
}
/* Succeeds, with the answer that the driver takes part in no I/O operation. This agrees with the
   begin, do and end functions, which refuse. */
static OSStatus WillDoIOOperation(AudioServerPlugInDriverRef d, AudioObjectID device,
                                  UInt32 client, UInt32 operation, Boolean* will,
                                  Boolean* inPlace) {
  (void)d, (void)device, (void)client, (void)operation;
  *will = 0;
  *inPlace = 1;
  return 0;
}
static OSStatus IOOperation(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client,
                            UInt32 operation, UInt32 frames,
                            const AudioServerPlugInIOCycleInfo* cycle) {
  (void)d, (void)device, (void)client, (void)operation, (void)frames, (void)cycle;
  return kAudioHardwareUnsupportedOperationError;
}
static OSStatus DoIOOperation(AudioServerPlugInDriverRef d, AudioObjectID device,
                              AudioObjectID stream, UInt32 client, UInt32 operation,
                              UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                              void* main, void* secondary) {
  (void)d, (void)device, (void)stream, (void)client, (void)operation, (void)frames, (void)cycle,
      (void)main, (void)secondary;
  return kAudioHardwareUnsupportedOperationError;
}

/* Completes the tentative definition above. Members that are not named here are zero, and four of
   the functions fill two slots each. */
static AudioServerPlugInDriverInterface gInterface = {
    .QueryInterface = QueryInterface,
    .AddRef = AddRef,
    .Release = Release,
    .Initialize = Initialize,
    .CreateDevice = CreateDevice,
    .DestroyDevice = DestroyDevice,
    .AddDeviceClient = Client,
    .RemoveDeviceClient = Client,
    .PerformDeviceConfigurationChange = ConfigurationChange,
    .AbortDeviceConfigurationChange = ConfigurationChange,
    .HasProperty = HasProperty,
    .IsPropertySettable = IsPropertySettable,
    .GetPropertyDataSize = GetPropertyDataSize,
    .GetPropertyData = GetPropertyData,
    .SetPropertyData = SetPropertyData,
    .StartIO = IO,
    .StopIO = IO,
    .GetZeroTimeStamp = GetZeroTimeStamp,
    .WillDoIOOperation = WillDoIOOperation,
    .BeginIOOperation = IOOperation,
    .DoIOOperation = DoIOOperation,
    .EndIOOperation = IOOperation,
};

/* Hands out the address of the pointer, not of the table, so callers dereference twice to reach a
   function. Repeated calls return the same driver, and a type other than the audio server
   plug-in's gets null. */
void* FixturePlugIn_Create(CFAllocatorRef allocator, CFUUIDRef type) {
  (void)allocator;
  if (!CFEqual(type, kAudioServerPlugInTypeUUID)) return NULL;
  return &gInterfacePointer;
}
