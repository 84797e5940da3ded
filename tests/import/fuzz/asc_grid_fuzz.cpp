// Fuzz target: any valid UTF-8 text as an ASCII grid.
#include <cstdint>
#include <string_view>

#include "import/heightmap.h"
#include "import/source_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!brelmanto::text_is_utf8(text)) return 0;
  auto grid = brelmanto::read_asc_grid(text, "fuzz.asc");
  if (grid) {
    for (float h : grid->heights) {
      if (!(h >= 0.0f && h <= 1.0f)) __builtin_trap();
    }
  }
  return 0;
}
