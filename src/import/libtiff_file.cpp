#include "import/libtiff_file.h"

#include <cstdarg>
#include <cstdio>

namespace brelmanto {
namespace {

int keep_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<LibTiffErrors*>(user)->last = text;
  return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<LibTiffHandle> open_libtiff(const std::filesystem::path& path, std::size_t max_single_alloc,
                                   LibTiffErrors& errors) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_single_alloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tif) return fail(errors.last.empty() ? "TIFF 无法打开" : errors.last);
  return LibTiffHandle(tif);
}

}  // namespace brelmanto
