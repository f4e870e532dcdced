// The lowest layer reaching up into the logger.
#include "tools/logger/logger.h"
