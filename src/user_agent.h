// How the launcher names itself to the update server: the product part of its User-Agent,
// "VelmorDrovask/1.5.0 (macOS 14.2; arm64)". The HTTP client appends its own library's part.
#pragma once

#include <string>
#include <string_view>

#include "system.h"

// The product part for `version` on `system`. Anything but printable ASCII in the system's
// words becomes "?", so that no header can be broken by what the system reports.
std::string product_token(std::string_view version, const SystemInfo& system);

// The same for this launcher on this machine.
std::string product_token();
