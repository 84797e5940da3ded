#pragma once
// Small helpers on source files shared by the import and the later re-reads of a source: number
// parsing, extension rules, the ASCII-grid text reader, and the PNG and JPEG decoder set-ups.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/raster.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::uint64_t kJpegPixelLimit = 268435456;   // whole-image JPEG decodes
inline constexpr std::uint64_t kAscTextLimit = 268435456;     // ASCII-grid text bytes

// A source file opened for reading (never blocking, regular files only), with its status.
struct OpenedSourceFile {
  UniqueFd fd;
  FileStamp stamp;
};
// The system's text when the file cannot be opened; "{name} 不是普通文件，无法读取" when the path
// names a pipe, device, socket or folder.
Result<OpenedSourceFile> open_source_file(const std::filesystem::path& path);

// The text of a failed re-read of an imported source (an export at the source's precision): while
// the file still has the size and last-write time it had at import, `message` unchanged; otherwise
// "源文件已改变，请重新导入：" followed by `message`.
std::string explain_source_reread_failure(const ElevationSource& source, std::string message);

// "图像尺寸 {w}×{h} 不受支持（此格式范围 2×2 至 81200×81200）".
std::string image_size_message(std::uint32_t width, std::uint32_t height);
inline constexpr std::uint32_t kMaxImageSide = 81200;  // PNG, JPEG and ASCII-grid sides

// A decimal number: optional sign, digits with an optional point and fraction, an optional
// exponent, or inf, infinity or nan in any letter case. Nothing for anything else (hex forms,
// commas, blanks, an empty text). Rounds as a correct decimal parser does.
std::optional<double> parse_decimal_f64(std::string_view text);
std::optional<float> parse_decimal_f32(std::string_view text);

// A number from a tag or header text: NUL characters, then Unicode white space, are removed from
// both ends before the rest is read with `parse_decimal_f64`.
std::optional<double> parse_owned_f64(std::string_view text);

// The same test as georef_text::is_valid_utf8.
bool text_is_utf8(std::string_view text);

// The last path component as text, invalid UTF-8 replaced by U+FFFD; empty when there is none.
std::string file_name_text(const std::filesystem::path& path);

// The raw extension of the last component: none for no component, "..", no dot, or a dot only in
// front; a component ending in a dot has the empty extension.
std::optional<std::string> raw_extension(const std::filesystem::path& path);

// The extension as text (invalid UTF-8 replaced), lower-cased in ASCII; empty when there is none.
std::string lowercase_extension(const std::filesystem::path& path);

// The extension is valid text and "tif" or "tiff" in any ASCII letter case.
bool is_tiff_path(const std::filesystem::path& path);

// The whole file as UTF-8 text of at most `kAscTextLimit` bytes, then `read_asc_grid`.
Result<ElevationSource> read_asc_text(const std::filesystem::path& path);
// Reads at most `limit` + 1 bytes of a file; checks UTF-8 first and the size second.
Result<std::string> read_limited_utf8(const std::filesystem::path& path, std::uint64_t limit,
                                      const std::string& too_large_message);

// "JPEG 超出整图解码范围，请转换为 PNG 或分块 TIFF" when width x height exceeds the whole-image limit.
Status check_jpeg_pixel_limit(std::uint32_t width, std::uint32_t height);

// A PNG decoder positioned after the header, with palette, low-bit grey and transparency expanded
// and 16-bit samples kept; interlaced images deliver their raw Adam7 passes row by row.
class PngReader {
 public:
  ~PngReader();
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool interlaced() const { return interlaced_; }
  int colour_type() const { return colour_type_; }  // of the output: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth() const { return bit_depth_; }      // of the output
  int channels() const { return channels_; }
  std::size_t row_bytes() const { return row_bytes_; }

  // The next row (of the current pass) into `row`, which holds at least row_bytes() bytes.
  Status read_row(std::uint8_t* row);
  // Reads what follows the image data; reports a damaged or overlong ending.
  Status finish();
  // Decodes the whole image into 8-bit RGBA rows (for textures); the reader must be fresh.
  Result<std::vector<std::uint8_t>> read_rgba8();

  struct State;

 private:
  friend Result<std::unique_ptr<PngReader>> open_png_reader(const std::filesystem::path& path, bool to_rgba8);
  PngReader() = default;
  std::unique_ptr<State> state_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool interlaced_ = false;
  int colour_type_ = 0;
  int bit_depth_ = 0;
  int channels_ = 0;
  std::size_t row_bytes_ = 0;
};

// Opens a PNG for the elevation import (grey values; sides up to 81200, a larger declared size is
// refused with `image_size_message` before the decoder sees it) or, with `to_rgba8`, for textures
// (8-bit RGBA; sides up to 16384, which the caller checks first). An empty, cut short or damaged
// file fails with a text that names it, the decoder's words after it.
Result<std::unique_ptr<PngReader>> open_png_reader(const std::filesystem::path& path, bool to_rgba8 = false);

// Width and height as the header chunk declares them, from the first 24 bytes of a file; nothing
// when these are not a PNG signature followed by a header chunk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_declared_size(std::span<const std::uint8_t> head);

// Reads every row of an 8- or 16-bit PNG in file order (each Adam7 pass in turn when interlaced) as
// grey values in 0..1: the Rec. 709 luma of RGB, else the first channel (alpha is ignored). `row`
// gets the row's y, the x of its first pixel, the step between its pixels and the values; an error
// from it or from the decoder stops the reading. The caller calls finish() afterwards.
using PngGreyRow =
    std::function<Status(std::uint32_t y, std::uint32_t x0, std::uint32_t dx, std::span<const float> values)>;
Status read_png_grey_rows(PngReader& png, const PngGreyRow& row);

// JPEG decoding on our own error manager: errors name the file with the decoder's text after it,
// never end the process, and a file or scan that ends early is an error instead of a grey-filled
// image.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::uint64_t scan_bytes = 0;  // of the file from the first scan's data on
  bool arithmetic = false;  // arithmetic rather than Huffman coding
};
enum class JpegPixelFormat { kGrey8, kRgb8, kCmyk8 };
struct JpegImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegPixelFormat format = JpegPixelFormat::kGrey8;
  std::vector<std::uint8_t> pixels;
};
// The header only; fails with "JPEG 缺少尺寸" when it has no frame.
Result<JpegHeader> read_jpeg_header(const std::filesystem::path& path);
// "JPEG 文件 {name} 不完整：数据不足以构成 {w}×{h} 的图像" when the scan data is too short to hold the
// image its header declares: checked before anything is sized from that header.
Status check_jpeg_data(const JpegHeader& header, const std::filesystem::path& path);
// The whole image at scale 1 / `scale_denominator` (1, 2, 4 or 8), after `check_jpeg_data`.
Result<JpegImage> decode_jpeg(const std::filesystem::path& path, int scale_denominator = 1);
// The height value (0..1) of the decoded pixel at `p`, which then moves past it: grey as it is, RGB
// and CMYK by their Rec. 709 luma.
float jpeg_pixel_height(JpegPixelFormat format, const std::uint8_t*& p);

}  // namespace brelmanto
