#include "update/system_trust.h"

namespace update {

// Linux has no trust settings of a kind the launcher takes: its built-in roots decide alone.
bool system_trusts(const CertificateChain&, const std::string&) { return false; }

}  // namespace update
