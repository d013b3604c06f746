// Placeholder until the controls' selectors land.
#include "properties/property_table.h"

const PropertyTable kVolumeControlPropertyTable = {nullptr, 0};
const PropertyTable kMuteControlPropertyTable = {nullptr, 0};
const PropertyTable kDataSourceControlPropertyTable = {nullptr, 0};
