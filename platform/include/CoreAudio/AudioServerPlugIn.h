// The interface between the audio server and a driver plug-in that it loads.
#ifndef ZENTAVO_PLATFORM_AUDIOSERVERPLUGIN_H
#define ZENTAVO_PLATFORM_AUDIOSERVERPLUGIN_H

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#if defined(__cplusplus)
extern "C" {
#endif

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the CFPlugIn type of audio server driver plug-ins.
#define kAudioServerPlugInTypeUUID                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
#define kAudioServerPlugInDriverInterfaceUUID                                                      \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// The server addresses the plug-in itself as object 1. Devices and streams carry IDs of the
// driver's own choosing, so none of them may reuse that value.
CF_ENUM(AudioObjectID){kAudioObjectPlugInObject = 1};
CF_ENUM(AudioObjectID){kAudioServerPlugInHostClientID = 0};

// One element of the array behind kAudioObjectPropertyCustomPropertyInfoList. It tells the host
// how to marshal a property whose selector it does not know.
typedef struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;

// IO operations of a cycle.
typedef CF_ENUM(UInt32, AudioServerPlugInIOOperation) {
  // Each ID is a four-character code with the first character in the top byte, so 'thrd' is
  // 0x74687264. The driver entries receive these values as the plain UInt32 inOperationID.
  kAudioServerPlugInIOOperationThread = 'thrd',
  kAudioServerPlugInIOOperationCycle = 'cycl',
  kAudioServerPlugInIOOperationReadInput = 'read',
  kAudioServerPlugInIOOperationConvertInput = 'cinp',
  kAudioServerPlugInIOOperationProcessInput = 'pinp',
  kAudioServerPlugInIOOperationProcessOutput = 'pout',
  kAudioServerPlugInIOOperationMixOutput = 'mixo',
  kAudioServerPlugInIOOperationProcessMix = 'pmix',
  kAudioServerPlugInIOOperationConvertMix = 'cmix',
  kAudioServerPlugInIOOperationWriteMix = 'rite'
};

// mClientID is the key that later calls carry as inClientID, so a driver that keeps state per
// client files it under this number and not under the process ID.
typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // Copying the struct copies only this pointer. A driver that keeps the string after the call
  // returns needs its own CFRetain, and a matching CFRelease later.
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

// The time stamps of one IO cycle: the cycle's own time, when its input was captured and when its
// output will be presented, and the host ticks per frame of the main device and of this device.
// (Later system versions call the first ticks field mMainHostTicksPerFrame.)
typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  // The operation calls receive their own inIOBufferFrameSize. Size loops and copies by that
  // argument, since this is only the nominal value.
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  // With nanosecond ticks at 48000 Hz this is 1000000000 / 48000, about 20833.33. The fraction
  // matters: rounding it would make times drift as frames accumulate.
  Float64 mMasterHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

// Properties that only plug-ins publish.
CF_ENUM(AudioObjectPropertySelector){kAudioObjectPropertyCustomPropertyInfoList = 'cust'};
CF_ENUM(AudioObjectPropertySelector){kAudioPlugInPropertyResourceBundle = 'rsrc'};
// The period is the number of frames between the time stamps that GetZeroTimeStamp reports. With
// 16384 the sample times run 0, 16384, 32768, and at 48000 Hz they lie about 0.341 s apart.
CF_ENUM(AudioObjectPropertySelector){kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
                                     kAudioDevicePropertyClockAlgorithm = 'clok',
                                     kAudioDevicePropertyClockIsStable = 'cstb'};

// Declared ahead of its body because the functions inside the struct take a pointer to the struct
// itself.
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// Calls from the driver back into the server. The driver receives this table in Initialize, keeps
// the pointer, and passes it back as inHost with every call.
struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress* inAddresses);
  // By the Copy naming rule, the caller owns the object stored in outData and must release it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                              CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                             CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // This only asks for the change. The host answers later with PerformDeviceConfigurationChange or
  // AbortDeviceConfigurationChange, handing back the same action and info, so whatever
  // inChangeInfo points to must live until one of them runs.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// A reference points to a pointer to the function table, as in COM. A call therefore reads
// (*inDriver)->StartIO(inDriver, ...), and an object can put its own state behind that first
// pointer.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The order of the members is the binary contract with the host, which finds each function by its
// offset. Inserting, removing or moving an entry would make the host call the wrong function.
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  // This and the next two entries follow the IUnknown layout behind one reserved pointer. A
  // successful query adds a reference that the caller gives back through Release.
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo,
                           AudioObjectID* outDeviceObjectID);
  // Undoes CreateDevice, so it concerns only devices that were made through that call.
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                             void* inChangeInfo);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  // Callers ask for the size first and then allocate. The same address and qualifier must
  // therefore lead to the same layout here and in GetPropertyData.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData,
                                  UInt32* outDataSize);
  // inDataSize is the room in outData and outDataSize the number of bytes written. With room for
  // 16 bytes, only one 16-byte AudioValueRange fits, even if the property holds two.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, const void* inData);
  // Starts and stops arrive per client. With two clients running, the first StopIO must leave the
  // device running for the other.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                     UInt32 inClientID);
  // Sample time and host time must describe the same instant, because the host derives the
  // device's clock from successive pairs. A changed seed tells it that the timeline restarted and
  // older pairs no longer apply.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  // The answers shape the cycle: an operation that is declined is not performed by the driver, and
  // one done in place works in ioMainBuffer alone, without a separate result in ioSecondaryBuffer.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  // Begin, Do and End run on the realtime IO thread, so they must not block, allocate or wait for
  // a lock that a slower thread may hold.
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

#if defined(__cplusplus)
}
#endif

#endif
