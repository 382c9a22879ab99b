// A status's times on macOS: `st_mtimespec` and `st_ctimespec`.
#include "update/stamp.h"

namespace update {

const struct timespec& modified_at(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& changed_at(const struct stat& st) { return st.st_ctimespec; }

}  // namespace update
