/*
 * Scans meminfo-style text for its MemAvailable line and converts the value to bytes.
 */
#include "platform/memory.h"

#include <fstream>
#include <sstream>

namespace brelmanto {

std::uint64_t available_physical_memory_from(const std::string& meminfo_path) {
  std::ifstream in(meminfo_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:"; "2048 kB" after it yields 2097152.
    std::istringstream fields(line.substr(13));
    std::uint64_t value = 0;
    std::string unit;
    if (!(fields >> value)) return 0;
    fields >> unit;
    if (unit.empty()) return value;
    if (unit != "kB") return 0;
    // Saturates where multiplying by 1024 would wrap round.
    if (value > UINT64_MAX / 1024) return UINT64_MAX;
    return value * 1024;
  }
  return 0;
}

std::uint64_t available_physical_memory() { return available_physical_memory_from("/proc/meminfo"); }

}  // namespace brelmanto
