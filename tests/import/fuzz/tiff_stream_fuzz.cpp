// Fuzz target: any bytes as a TIFF file, through the directory reader and the streaming decoder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "import/tiff_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps fuzzers running side by side from overwriting each other's input; within
  // one process the same file is truncated and reused for each input.
  static const std::string path = "/tmp/brelmanto-fuzz-tiff-" + std::to_string(::getpid()) + ".tif";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto file = brelmanto::TiffFile::open(path);
  if (!file) return 0;
  (void)file->colour_type();
  for (const auto& e : file->entries()) {
    (void)file->read_f64s(e.tag);
    (void)file->read_ascii(e.tag);
  }
  // Storing the sum in a volatile forces the decoded values to be really read, so the optimizer
  // cannot drop the loop over the span and with it the sanitizers' check of that memory.
  static volatile double sink = 0;
  double sum = 0;
  (void)brelmanto::stream_tiff_chunks(*file, [&](std::uint32_t, std::uint32_t, std::span<const double> values) {
    for (double v : values) sum += v;
    return brelmanto::Status{};
  });
  sink = sum;
  return 0;
}
