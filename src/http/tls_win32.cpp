#include "http/tls.h"

namespace velmor::http {

// Schannel reads ahead by itself, and libcurl knows what it holds.
void SetTlsReadAhead(CURL*) {}

TlsReading TlsLook(CURL*) { return {}; }

}  // namespace velmor::http
