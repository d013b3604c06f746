// The audio object model: object IDs, property addresses, selectors, classes and status codes.
#ifndef ZENTAVO_PLATFORM_AUDIOHARDWAREBASE_H
#define ZENTAVO_PLATFORM_AUDIOHARDWAREBASE_H

#include <CoreAudio/CoreAudioTypes.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Defines the numbers by which audio objects and their properties are addressed. An object is an
// ID, and a property of it is named by a selector, a scope and an element taken together in one
// address. Apart from the zeros and the element wildcard, the constants are four-character codes
// packed into 32 bits. Selectors are grouped by the kind of object they belong to, and separate
// enums list values that some properties yield, such as transport and terminal types.
typedef UInt32 AudioObjectID;
// Says what kind of object an ID stands for. Both types are UInt32, so passing a class where an
// object is expected compiles without complaint.
typedef UInt32 AudioClassID;
// A code is not unique across kinds of object: 'ltnc' is the latency of a device and of a stream,
// and 'tran' the transport type of a box and of a device. Settle the object's class before reading
// the selector. A single switch cannot have both names of such a code as cases, since duplicate
// labels do not compile.
typedef UInt32 AudioObjectPropertySelector;
// Shares its underlying type with selectors and elements, so a scope put in the wrong place is not
// diagnosed.
typedef UInt32 AudioObjectPropertyScope;
// A plain number, not a character code. Element 0 is a real element and 0xFFFFFFFF is the
// wildcard, so neither value can serve as a mark for "not set".
typedef UInt32 AudioObjectPropertyElement;

// Three 32-bit fields with no padding, 12 bytes in all, so two addresses can be compared or hashed
// as raw bytes. That finds exact matches only; an address with wildcards has to be matched field
// by field.
typedef struct AudioObjectPropertyAddress {
  // Being first, it takes the first value of an initializer without field names: {'nsrt', 'glob',
  // 0} is selector, scope, element. Changing the field order would silently change the meaning of
  // such initializers.
  AudioObjectPropertySelector mSelector;
  // The same selector under 'inpt' and under 'outp' makes two different addresses, so anything
  // keyed by property must include the scope.
  AudioObjectPropertyScope mScope;
  // Zeroing the whole struct gives a valid element but leaves 0 as the selector, which matches
  // none of the selector codes below.
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Status codes.
CF_ENUM(OSStatus){kAudioHardwareNoError = 0,
                  kAudioHardwareNotRunningError = 'stop',
                  kAudioHardwareUnspecifiedError = 'what',
                  kAudioHardwareUnknownPropertyError = 'who?',
                  kAudioHardwareBadPropertySizeError = '!siz',
                  kAudioHardwareIllegalOperationError = 'nope',
                  kAudioHardwareBadObjectError = '!obj',
                  kAudioHardwareBadDeviceError = '!dev',
                  kAudioHardwareBadStreamError = '!str',
                  kAudioHardwareUnsupportedOperationError = 'unop',
                  kAudioDeviceUnsupportedFormatError = '!dat',
                  kAudioDevicePermissionsError = '!hog'};

// Zero is kept for "no object", so a zeroed ID can be recognised as unset and must not be given to
// a real object.
CF_ENUM(AudioObjectID){kAudioObjectUnknown = 0};

// Scopes and elements. Element 0 has another name in later system versions, so portable code
// names it by its value.
CF_ENUM(AudioObjectPropertyScope){
    // The usual compilers put the first character in the highest byte, so 'glob' is 0x676C6F62. On
    // a little-endian machine its bytes lie in memory as "bolg", which matters when a code is
    // printed or read from a dump. Element 0 is declared along with the scopes, but as both types
    // are UInt32 it can be used as an element without a cast.
    kAudioObjectPropertyScopeGlobal = 'glob', kAudioObjectPropertyScopeInput = 'inpt',
    kAudioObjectPropertyScopeOutput = 'outp', kAudioObjectPropertyScopePlayThrough = 'ptru',
    kAudioObjectPropertyElementMaster = 0};
// A pattern for matching, not a property. Its value is 0x2A2A2A2A, which equals no real selector,
// so a plain == against an address does not match; the matching code has to test for the wildcard
// itself.
CF_ENUM(AudioObjectPropertySelector){kAudioObjectPropertySelectorWildcard = '****'};
// Differs from 'glob', which is one particular scope: this one stands for any of them, 'glob'
// included.
CF_ENUM(AudioObjectPropertyScope){kAudioObjectPropertyScopeWildcard = '****'};
// Elements are numbers, so this wildcard has all bits set instead of the '****' used by the other
// three. A test for '****' in every field would miss it and take 0x2A2A2A2A, element 707406378,
// for a wildcard.
CF_ENUM(AudioObjectPropertyElement){kAudioObjectPropertyElementWildcard = 0xFFFFFFFF};
// Matches any class and is not the class of an object. It has the same value as the selector and
// scope wildcards, so the number alone does not tell which of them was meant.
CF_ENUM(AudioClassID){kAudioObjectClassIDWildcard = '****'};

// Classes.
CF_ENUM(AudioClassID){kAudioObjectClassID = 'aobj',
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
                      kAudioStereoPanControlClassID = 'span'};

// Properties of every object.
CF_ENUM(AudioObjectPropertySelector){kAudioObjectPropertyBaseClass = 'bcls',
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
                                     kAudioObjectPropertyControlList = 'ctrl'};

// Plug-in properties.
CF_ENUM(AudioObjectPropertySelector){kAudioPlugInPropertyBundleID = 'piid',
                                     kAudioPlugInPropertyDeviceList = 'dev#',
                                     kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
                                     kAudioPlugInPropertyBoxList = 'box#',
                                     kAudioPlugInPropertyTranslateUIDToBox = 'uidb',
                                     kAudioPlugInPropertyClockDeviceList = 'clk#',
                                     kAudioPlugInPropertyTranslateUIDToClockDevice = 'uidc'};

// Box properties.
CF_ENUM(AudioObjectPropertySelector){
    // Acquired and AcquisitionFailed are two selectors, not two values of one property, so each is
    // asked for separately. The lists of a box use 'bdv#' and 'bcl#', distinct from the plug-in's
    // 'dev#' and 'clk#'. The UID leads from a box to its lasting name;
    // kAudioPlugInPropertyTranslateUIDToBox goes the other way.
    kAudioBoxPropertyBoxUID = 'buid',     kAudioBoxPropertyTransportType = 'tran',
    kAudioBoxPropertyHasAudio = 'bhau',   kAudioBoxPropertyHasVideo = 'bhvi',
    kAudioBoxPropertyHasMIDI = 'bhmi',    kAudioBoxPropertyIsProtected = 'bpro',
    kAudioBoxPropertyAcquired = 'bxon',   kAudioBoxPropertyAcquisitionFailed = 'bxof',
    kAudioBoxPropertyDeviceList = 'bdv#', kAudioBoxPropertyClockDeviceList = 'bcl#'};

// Device properties.
CF_ENUM(AudioObjectPropertySelector){kAudioDevicePropertyConfigurationApplication = 'capp',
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
                                     kAudioDevicePropertyPreferredChannelLayout = 'srnd'};

// Transport types.
CF_ENUM(UInt32){
    // Values of the 'tran' property, not selectors. The trailing space in 'pci ' and 'usb ' is
    // part of the code: 'pci ' is 0x70636920, while 'pci' would be 0x00706369 and never compare
    // equal. Unknown is 0, so a zeroed result reads as unknown.
    kAudioDeviceTransportTypeUnknown = 0,        kAudioDeviceTransportTypeBuiltIn = 'bltn',
    kAudioDeviceTransportTypeAggregate = 'grup', kAudioDeviceTransportTypeVirtual = 'virt',
    kAudioDeviceTransportTypePCI = 'pci ',       kAudioDeviceTransportTypeUSB = 'usb '};

// Stream properties.
CF_ENUM(AudioObjectPropertySelector){kAudioStreamPropertyIsActive = 'sact',
                                     kAudioStreamPropertyDirection = 'sdir',
                                     kAudioStreamPropertyTerminalType = 'term',
                                     kAudioStreamPropertyStartingChannel = 'schn',
                                     kAudioStreamPropertyLatency = 'ltnc',
                                     kAudioStreamPropertyVirtualFormat = 'sfmt',
                                     kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
                                     kAudioStreamPropertyPhysicalFormat = 'pft ',
                                     kAudioStreamPropertyAvailablePhysicalFormats = 'pfta'};

// Values of kAudioStreamPropertyTerminalType. They tell what the stream is connected to; whether
// it is input or output is a separate property, 'sdir'.
CF_ENUM(UInt32){kAudioStreamTerminalTypeUnknown = 0,
                kAudioStreamTerminalTypeLine = 'line',
                kAudioStreamTerminalTypeDigitalAudioInterface = 'spdf',
                kAudioStreamTerminalTypeSpeaker = 'spkr',
                kAudioStreamTerminalTypeHeadphones = 'hdph',
                kAudioStreamTerminalTypeMicrophone = 'micr'};

// The element type of the lists under 'sfma' and 'pfta', whereas the current formats, 'sfmt' and
// 'pft ', are a bare AudioStreamBasicDescription. The number of entries is the byte size of the
// list divided by the size of this struct.
typedef struct AudioStreamRangedDescription {
  // Carries a sample rate of its own, so one entry can state a rate both here and in the range
  // below.
  AudioStreamBasicDescription mFormat;
  // Both ends belong to the range: 44100 to 96000 includes 96000, and a single fixed rate has
  // equal ends, such as 48000 to 48000.
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

// Control properties.
CF_ENUM(AudioObjectPropertySelector){kAudioControlPropertyScope = 'cscp',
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
                                     kAudioSelectorControlPropertyItemKind = 'clkk'};

#if defined(__cplusplus)
}
#endif

#endif
