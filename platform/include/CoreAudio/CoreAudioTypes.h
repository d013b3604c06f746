// The base audio types: time stamps, stream formats, value ranges and channel layouts.
#ifndef ZENTAVO_PLATFORM_COREAUDIOTYPES_H
#define ZENTAVO_PLATFORM_COREAUDIOTYPES_H

#include <CoreFoundation/CFAvailability.h>
#include <MacTypes.h>

#if defined(__cplusplus)
extern "C" {
#endif

// A single discrete value is expressed by setting both ends equal, such as 48000 to 48000.
typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

// Both pointers refer to buffers of the caller, and both sizes count bytes. The struct owns
// neither buffer.
typedef struct AudioValueTranslation {
  void* mInputData;
  UInt32 mInputDataSize;
  void* mOutputData;
  UInt32 mOutputDataSize;
} AudioValueTranslation;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  // For linear PCM a packet is one frame, so mFramesPerPacket is 1 and this equals mBytesPerFrame.
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  // Interleaved stereo Float32 gives 2 * 32 / 8 = 8 bytes. With kAudioFormatFlagIsNonInterleaved
  // each channel has its own buffer, so the value is 4 while mChannelsPerFrame stays 2.
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

CF_ENUM(AudioFormatID){
    kAudioFormatLinearPCM = 'lpcm',
};

// Integer samples are unsigned when neither the float nor the signed bit is set. Native endian is
// 0, which means little-endian here, so kAudioFormatFlagsNativeFloatPacked comes to 1 | 0 | 8 = 9.
CF_ENUM(AudioFormatFlags){kAudioFormatFlagIsFloat = (1U << 0),
                          kAudioFormatFlagIsBigEndian = (1U << 1),
                          kAudioFormatFlagIsSignedInteger = (1U << 2),
                          kAudioFormatFlagIsPacked = (1U << 3),
                          kAudioFormatFlagIsAlignedHigh = (1U << 4),
                          kAudioFormatFlagIsNonInterleaved = (1U << 5),
                          kAudioFormatFlagIsNonMixable = (1U << 6),
                          kAudioFormatFlagsAreAllClear = 0x80000000U,
                          kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
                          kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
                          kAudioFormatFlagsNativeEndian = 0,
                          kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat |
                                                               kAudioFormatFlagsNativeEndian |
                                                               kAudioFormatFlagIsPacked};

typedef CF_ENUM(UInt32, SMPTETimeType) {
  kSMPTETimeType24 = 0,
  kSMPTETimeType25 = 1,
  kSMPTETimeType30Drop = 2,
  kSMPTETimeType30 = 3,
  kSMPTETimeType2997 = 4,
  kSMPTETimeType2997Drop = 5,
  kSMPTETimeType60 = 6,
  kSMPTETimeType5994 = 7,
  kSMPTETimeType60Drop = 8,
  kSMPTETimeType5994Drop = 9,
  kSMPTETimeType50 = 10,
  kSMPTETimeType2398 = 11
};

typedef struct SMPTETime {
  // Counts parts of a frame in units of 1 / mSubframeDivisor: 40 with a divisor of 80 is half a
  // frame.
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  SMPTETimeType mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

typedef CF_OPTIONS(UInt32, AudioTimeStampFlags) {
  kAudioTimeStampNothingValid = 0,
  kAudioTimeStampSampleTimeValid = (1U << 0),
  kAudioTimeStampHostTimeValid = (1U << 1),
  kAudioTimeStampRateScalarValid = (1U << 2),
  kAudioTimeStampWordClockTimeValid = (1U << 3),
  kAudioTimeStampSMPTETimeValid = (1U << 4),
  kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid
};

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  // Says which of the fields above hold a value. Test the bit before reading a field: flags of 3
  // vouch for mSampleTime and mHostTime only.
  AudioTimeStampFlags mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

CF_ENUM(AudioChannelLabel){
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_Unused = 0,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Center = 3,
};

// The low 16 bits hold the channel count and the high 16 bits identify the layout. Stereo is
// 0x00650002, and masking with 0xFFFF gives 2. The two Use tags carry a count of 0, because the
// channels are given elsewhere in the layout.
CF_ENUM(AudioChannelLayoutTag){
    kAudioChannelLayoutTag_UseChannelDescriptions = (0U << 16) | 0,
    kAudioChannelLayoutTag_UseChannelBitmap = (1U << 16) | 0,
    kAudioChannelLayoutTag_Mono = (100U << 16) | 1,
    kAudioChannelLayoutTag_Stereo = (101U << 16) | 2,
};

typedef struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

typedef struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // Allocate by offset plus count: two descriptions take 12 + 2 * 20 = 52 bytes, whereas
  // sizeof(AudioChannelLayout) covers just one.
  AudioChannelDescription mChannelDescriptions[1];  // this many: mNumberChannelDescriptions
} AudioChannelLayout;

#if defined(__cplusplus)
}
#endif

#endif
