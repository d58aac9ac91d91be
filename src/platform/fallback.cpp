// FallbackBackend is complete in its header; this file keeps the unit's place in the build.
#include "platform/fallback.h"
