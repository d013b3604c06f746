// The driver's objects by their IDs, fixed at build time: the one list that the driver and the
// host that drives it both read. The input side (4 to 7) mirrors the output side (8 to 11).
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

constexpr AudioObjectID kBoxObjectID = 2;
constexpr AudioObjectID kDeviceObjectID = 3;
constexpr AudioObjectID kInputStreamObjectID = 4;
constexpr AudioObjectID kInputVolumeControlID = 5;
constexpr AudioObjectID kInputMuteControlID = 6;
constexpr AudioObjectID kInputDataSourceControlID = 7;
constexpr AudioObjectID kOutputStreamObjectID = 8;
constexpr AudioObjectID kOutputVolumeControlID = 9;
constexpr AudioObjectID kOutputMuteControlID = 10;
constexpr AudioObjectID kOutputDataSourceControlID = 11;
// Element 0, the main element: its platform name differs between system versions.
constexpr AudioObjectPropertyElement kMainElement = 0;
