// Placeholder until the device's selectors land.
#include "properties/property_table.h"

const PropertyTable kDevicePropertyTable = {nullptr, 0};
