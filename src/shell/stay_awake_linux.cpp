#include "shell/stay_awake.h"

namespace shell {

// A Linux desktop's idle sleep is the session's to decide; the launcher asks nothing of it.
StayAwake::StayAwake() = default;
StayAwake::~StayAwake() = default;

}  // namespace shell
