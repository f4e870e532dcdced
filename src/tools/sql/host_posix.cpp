/*
 * Supplies the POSIX answer to NativeHost, a constant fixed at build time.
 */
#include "tools/sql/connection.h"

namespace velmor::sql {

Host NativeHost() { return Host::Posix; }

}  // namespace velmor::sql
