#pragma once
// Available physical memory in bytes: MemAvailable of /proc/meminfo, 0 when it cannot be read.
#include <cstdint>
#include <string>

namespace brelmanto {

std::uint64_t available_physical_memory();
// The same from another file in the meminfo format.
std::uint64_t available_physical_memory_from(const std::string& meminfo_path);

}  // namespace brelmanto
