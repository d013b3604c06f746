// Failing the CoreFoundation creations that the driver checks. A test binary that links
// zentavo_cf_failures has the driver's calls of these functions wrapped at link time, so a test
// can make the next one return null, as when memory is exhausted; the driver knows nothing of it.
#pragma once

// The next CFUUIDCreateFromUUIDBytes made from this binary's objects returns null.
void FailNextUUIDCreation();
// The next CFStringCreateWithFormat made from this binary's objects returns null.
void FailNextStringFormat();
