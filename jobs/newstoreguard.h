#pragma once

// The guard moved to the store library, where the backup cache uses it too.
#include "store/newstoreguard.h"
