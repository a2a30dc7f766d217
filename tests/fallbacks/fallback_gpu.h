// Kept for files not yet moved to the shared test backends.
#pragma once

#include "support/fallback_gpu.h"
