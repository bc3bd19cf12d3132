#pragma once

#include <string_view>

#include "internal/runtime/hardware_inspector.h"

namespace tw::cli {

// The platform version text: the same constant the server reports in its status.
inline constexpr std::string_view kVersion = runtime::kStatusVersion;

}  // namespace tw::cli
