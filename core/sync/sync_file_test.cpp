#include "core/sync/sync_file.h"
