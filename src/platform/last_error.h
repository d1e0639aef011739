// The error a failed system call left in errno, as the std::error_code the platform layer returns.
#pragma once

#include <cerrno>
#include <system_error>

namespace zorvik::platform {

inline std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace zorvik::platform
