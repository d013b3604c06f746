// Placeholder until the streams' selectors land.
#include "properties/property_table.h"

const PropertyTable kStreamPropertyTable = {nullptr, 0};
