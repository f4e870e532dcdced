// A header of the logger layer that uses only the base layer.
#pragma once
#include "base/error.h"
