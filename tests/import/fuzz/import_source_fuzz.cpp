// Fuzz target: any bytes as the elevation file the user picked, through the very function the import
// command calls. The kind follows the file's signature (TIFF, PNG, JPEG), anything else is read as
// an ASCII grid, so mutations move between all four readers.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "import/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* extension = "asc";
  if (size >= 4 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) extension = "tif";
  else if (size >= 4 && data[0] == 0x89 && data[1] == 'P') extension = "png";
  else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8) extension = "jpg";
  static const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::filesystem::path path = folder / ("brelmanto-fuzz-import-" + std::to_string(::getpid()) + "." + extension);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto source = brelmanto::import_source(path);
  if (source) {
    if (source->grid_width < 2 || source->grid_height < 2 ||
        source->heights.size() != std::size_t(source->grid_width) * source->grid_height ||
        source->grid_width > source->source_width || source->grid_height > source->source_height) {
      __builtin_trap();
    }
    for (float h : source->heights) {
      if (!(h >= 0.0f && h <= 1.0f)) __builtin_trap();
    }
  }
  return 0;
}
