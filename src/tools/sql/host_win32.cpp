/*
 * Supplies the Windows answer to NativeHost, a constant fixed at build time.
 */
#include "tools/sql/connection.h"

namespace velmor::sql {

Host NativeHost() { return Host::Windows; }

}  // namespace velmor::sql
