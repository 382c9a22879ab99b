// A status's times on Linux: `st_mtim` and `st_ctim`.
#include "update/stamp.h"

namespace update {

const struct timespec& modified_at(const struct stat& st) { return st.st_mtim; }
const struct timespec& changed_at(const struct stat& st) { return st.st_ctim; }

}  // namespace update
