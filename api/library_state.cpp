#include "api/library_state.h"

namespace kv {

LibraryState library;

}  // namespace kv
