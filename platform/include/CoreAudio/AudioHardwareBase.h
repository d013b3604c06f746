// The audio object model: object IDs, property addresses, selectors, classes and status codes.
#ifndef ZENTAVO_PLATFORM_AUDIOHARDWAREBASE_H
#define ZENTAVO_PLATFORM_AUDIOHARDWAREBASE_H

#include <CoreAudio/CoreAudioTypes.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Status codes.
enum {
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = 'stop',
  kAudioHardwareUnspecifiedError = 'what',
  kAudioHardwareUnknownPropertyError = 'who?',
  kAudioHardwareBadPropertySizeError = '!siz',
  kAudioHardwareIllegalOperationError = 'nope',
  kAudioHardwareBadObjectError = '!obj',
  kAudioHardwareBadDeviceError = '!dev',
  kAudioHardwareBadStreamError = '!str',
  kAudioHardwareUnsupportedOperationError = 'unop',
  kAudioHardwareNotReadyError = 'nrdy',
  kAudioDeviceUnsupportedFormatError = '!dat',
  kAudioDevicePermissionsError = '!hog'
};

enum { kAudioObjectUnknown = 0 };
enum { kAudioObjectPlugInObject = 1 };

// Scopes and elements.
enum {
  kAudioObjectPropertyScopeGlobal = 'glob',
  kAudioObjectPropertyScopeInput = 'inpt',
  kAudioObjectPropertyScopeOutput = 'outp',
  kAudioObjectPropertyScopePlayThrough = 'ptru',
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
  kAudioObjectPropertySelectorWildcard = '****',
  kAudioObjectPropertyScopeWildcard = '****',
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
  kAudioObjectClassIDWildcard = '****'
};

// Classes.
enum {
  kAudioObjectClassID = 'aobj',
  kAudioPlugInClassID = 'aplg',
  kAudioTransportManagerClassID = 'trpm',
  kAudioBoxClassID = 'abox',
  kAudioDeviceClassID = 'adev',
  kAudioClockDeviceClassID = 'aclk',
  kAudioEndPointDeviceClassID = 'edev',
  kAudioStreamClassID = 'astr',
  kAudioControlClassID = 'actl',
  kAudioSliderControlClassID = 'sldr',
  kAudioLevelControlClassID = 'levl',
  kAudioVolumeControlClassID = 'vlme',
  kAudioLFEVolumeControlClassID = 'subv',
  kAudioBooleanControlClassID = 'togl',
  kAudioMuteControlClassID = 'mute',
  kAudioSoloControlClassID = 'solo',
  kAudioJackControlClassID = 'jack',
  kAudioLFEMuteControlClassID = 'subm',
  kAudioPhantomPowerControlClassID = 'phan',
  kAudioPhaseInvertControlClassID = 'phsi',
  kAudioClipLightControlClassID = 'clip',
  kAudioTalkbackControlClassID = 'talb',
  kAudioListenbackControlClassID = 'lsnb',
  kAudioSelectorControlClassID = 'slct',
  kAudioDataSourceControlClassID = 'dsrc',
  kAudioDataDestinationControlClassID = 'dest',
  kAudioClockSourceControlClassID = 'clck',
  kAudioLineLevelControlClassID = 'nlvl',
  kAudioHighPassFilterControlClassID = 'hipf',
  kAudioStereoPanControlClassID = 'span'
};

// Properties of every object.
enum {
  kAudioObjectPropertyBaseClass = 'bcls',
  kAudioObjectPropertyClass = 'clas',
  kAudioObjectPropertyOwner = 'stdv',
  kAudioObjectPropertyName = 'lnam',
  kAudioObjectPropertyModelName = 'lmod',
  kAudioObjectPropertyManufacturer = 'lmak',
  kAudioObjectPropertyElementName = 'lchn',
  kAudioObjectPropertyElementCategoryName = 'lccn',
  kAudioObjectPropertyElementNumberName = 'lcnn',
  kAudioObjectPropertyOwnedObjects = 'ownd',
  kAudioObjectPropertyIdentify = 'iden',
  kAudioObjectPropertySerialNumber = 'snum',
  kAudioObjectPropertyFirmwareVersion = 'fwvn',
  kAudioObjectPropertyCreator = 'oplg',
  kAudioObjectPropertyListenerAdded = 'lisa',
  kAudioObjectPropertyListenerRemoved = 'lisr',
  kAudioObjectPropertyControlList = 'ctrl'
};

// Plug-in properties.
enum {
  kAudioPlugInPropertyBundleID = 'piid',
  kAudioPlugInPropertyDeviceList = 'dev#',
  kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
  kAudioPlugInPropertyBoxList = 'box#',
  kAudioPlugInPropertyTranslateUIDToBox = 'uidb',
  kAudioPlugInPropertyClockDeviceList = 'clk#',
  kAudioPlugInPropertyTranslateUIDToClockDevice = 'uidc',
  kAudioPlugInPropertyResourceBundle = 'rsrc'
};

// Box properties.
enum {
  kAudioBoxPropertyBoxUID = 'buid',
  kAudioBoxPropertyTransportType = 'tran',
  kAudioBoxPropertyHasAudio = 'bhau',
  kAudioBoxPropertyHasVideo = 'bhvi',
  kAudioBoxPropertyHasMIDI = 'bhmi',
  kAudioBoxPropertyIsProtected = 'bpro',
  kAudioBoxPropertyAcquired = 'bxon',
  kAudioBoxPropertyAcquisitionFailed = 'bxof',
  kAudioBoxPropertyDeviceList = 'bdv#',
  kAudioBoxPropertyClockDeviceList = 'bcl#'
};

// Device properties.
enum {
  kAudioDevicePropertyConfigurationApplication = 'capp',
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyModelUID = 'muid',
  kAudioDevicePropertyTransportType = 'tran',
  kAudioDevicePropertyRelatedDevices = 'akin',
  kAudioDevicePropertyClockDomain = 'clkd',
  kAudioDevicePropertyDeviceIsAlive = 'livn',
  kAudioDevicePropertyDeviceIsRunning = 'goin',
  kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
  kAudioDevicePropertyLatency = 'ltnc',
  kAudioDevicePropertyStreams = 'stm#',
  kAudioDevicePropertySafetyOffset = 'saft',
  kAudioDevicePropertyNominalSampleRate = 'nsrt',
  kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
  kAudioDevicePropertyIcon = 'icon',
  kAudioDevicePropertyIsHidden = 'hidn',
  kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
  kAudioDevicePropertyPreferredChannelLayout = 'srnd',
  kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
  kAudioDevicePropertyClockAlgorithm = 'clok',
  kAudioDevicePropertyClockIsStable = 'cstb'
};

// Transport types.
enum {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = 'bltn',
  kAudioDeviceTransportTypeAggregate = 'grup',
  kAudioDeviceTransportTypeVirtual = 'virt',
  kAudioDeviceTransportTypePCI = 'pci ',
  kAudioDeviceTransportTypeUSB = 'usb '
};

// Stream properties.
enum {
  kAudioStreamPropertyIsActive = 'sact',
  kAudioStreamPropertyDirection = 'sdir',
  kAudioStreamPropertyTerminalType = 'term',
  kAudioStreamPropertyStartingChannel = 'schn',
  kAudioStreamPropertyLatency = 'ltnc',
  kAudioStreamPropertyVirtualFormat = 'sfmt',
  kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
  kAudioStreamPropertyPhysicalFormat = 'pft ',
  kAudioStreamPropertyAvailablePhysicalFormats = 'pfta'
};

enum {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = 'line',
  kAudioStreamTerminalTypeDigitalAudioInterface = 'spdf',
  kAudioStreamTerminalTypeSpeaker = 'spkr',
  kAudioStreamTerminalTypeHeadphones = 'hdph',
  kAudioStreamTerminalTypeMicrophone = 'micr'
};

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

// Control properties.
enum {
  kAudioControlPropertyScope = 'cscp',
  kAudioControlPropertyElement = 'celm',
  kAudioLevelControlPropertyScalarValue = 'lcsv',
  kAudioLevelControlPropertyDecibelValue = 'lcdv',
  kAudioLevelControlPropertyDecibelRange = 'lcdr',
  kAudioLevelControlPropertyConvertScalarToDecibels = 'lcsd',
  kAudioLevelControlPropertyConvertDecibelsToScalar = 'lcds',
  kAudioBooleanControlPropertyValue = 'bcvl',
  kAudioSelectorControlPropertyCurrentItem = 'scci',
  kAudioSelectorControlPropertyAvailableItems = 'scai',
  kAudioSelectorControlPropertyItemName = 'scin',
  kAudioSelectorControlPropertyItemKind = 'clkk'
};

#if defined(__cplusplus)
}
#endif

#endif
