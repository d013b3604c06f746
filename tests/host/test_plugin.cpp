// A plug-in that fails one step of loading: its factory answers null, or its object refuses the
// driver interface.
#include <CoreAudio/AudioServerPlugIn.h>

namespace {

HRESULT RefuseEverything(void*, REFIID, LPVOID*) { return E_NOINTERFACE; }
ULONG CountNothing(void*) { return 0; }

IUnknownVTbl table = {nullptr, RefuseEverything, CountNothing, CountNothing};

}  // namespace

IUnknownVTbl* testPlugInObject = &table;

extern "C" __attribute__((visibility("default"))) void* TestPlugIn_Create(CFAllocatorRef,
                                                                          CFUUIDRef) {
#if defined(TEST_PLUGIN_NULL_FACTORY)
  return nullptr;
#else
  return &testPlugInObject;
#endif
}
