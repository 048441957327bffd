#pragma once

// The free-space query lives with the platform services, where the worker libraries reach it too.
#include "platform/FreeSpace.h"
