// The lowest layer reaching up into the logger.
#include "logger/logger.h"
