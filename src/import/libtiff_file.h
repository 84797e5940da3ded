#pragma once
// Opening a TIFF with the library decoder, for the layouts our own reader leaves to it. The library's
// error texts are kept so that a failure can be reported with its own words.
#include <tiffio.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace brelmanto {

struct LibTiffErrors {
  std::string last;  // the library's most recent error text
};

struct LibTiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using LibTiffHandle = std::unique_ptr<TIFF, LibTiffCloser>;

// Opens `path` for reading with at most `max_single_alloc` bytes per library allocation. `errors`
// collects the library's texts for as long as the handle lives, so it must outlive it. A failure
// reads the library's last text, or "TIFF 无法打开" when it gave none.
Result<LibTiffHandle> open_libtiff(const std::filesystem::path& path, std::size_t max_single_alloc,
                                   LibTiffErrors& errors);

}  // namespace brelmanto
