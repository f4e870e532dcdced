// The settings reaching into the HTTP layer, which they do not use.
#pragma once
# include <http/http_client.h>
#include "base/error.h"
