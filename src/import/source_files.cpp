/*
 * Opens source files, decodes PNG and JPEG, and supplies the number, name and text helpers the
 * importers share. Files are opened through open_source_file, which admits only regular files and
 * returns a stamp of their state. Both image decoders report errors by jumping, so calls that may
 * fail run inside small functions that set the jump target and return a bool; the message waits in
 * the decoder's state object. Before a large image is decoded, its declared size is weighed
 * against the bytes the file really has. A PNG is opened, read row by row and then finished, in
 * that order.
 */
#include "import/source_files.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <jerror.h>
#include <locale.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "import/georef_text.h"
#include "import/heightmap.h"
#include "platform/os_error.h"

namespace brelmanto {

namespace {

// Decides what the strtod family may see, since that would also take leading spaces, hexadecimal
// numbers and trailing text. Accepted are an optional sign followed by inf, infinity or nan in any
// letter case, or decimal digits with an optional point and exponent. "1.", ".5" and "1e5" pass;
// an empty text, ".", "1e" and "0x10" do not.
bool decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word;
  for (std::size_t k = i; k < s.size(); ++k) word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits are counted on both sides of the point, so a lone point fails while one digit on either
  // side is enough.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// Made once and kept for the life of the program. Parsing with it makes the decimal separator a
// point whatever locale the process runs in.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

Result<OpenedSourceFile> open_source_file(const std::filesystem::path& path) {
  OpenedSourceFile file;
  struct stat info {};
  const int opened = open_regular_file(path, file.fd, &info);
  // The result is 0 on success, the special value for a non-regular file, or else an error number
  // for the system's text.
  if (opened == kNotRegularFile) return fail(file_name_text(path) + " 不是普通文件，无法读取");
  if (opened != 0) return fail(os_error_text(opened));
  file.stamp = file_stamp_of(info);
  return file;
}

// Decides whether a later failure is due to the file having changed. If the file still carries the
// stamp from its import, the message is returned as it is. If it differs, has gone or is no longer
// a regular file, the message gets a prefix asking for a new import.
std::string explain_source_reread_failure(const ElevationSource& source, std::string message) {
  // The size and georeference checks already ask for a new import in their own words.
  if (!source.path || !source.file_stamp || message.find("请重新导入") != std::string::npos) return message;
  struct stat info {};
  if (::stat(source.path->c_str(), &info) == 0 && S_ISREG(info.st_mode) && file_stamp_of(info) == *source.file_stamp) {
    return message;
  }
  return "源文件已改变，请重新导入：" + message;
}

std::string image_size_message(std::uint32_t width, std::uint32_t height) {
  const std::string side = std::to_string(kMaxImageSide);
  return "图像尺寸 " + std::to_string(width) + "×" + std::to_string(height) + " 不受支持（此格式范围 2×2 至 " + side + "×" +
         side + "）";
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  if (!decimal_syntax(text)) return std::nullopt;
  // A string_view need not end in a zero byte, which strtod_l needs.
  const std::string copy(text);
  // Syntax is all that was checked: "1e999" comes back as infinity and "nan" as NaN, so callers
  // that need a finite number must test for it.
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

std::optional<float> parse_decimal_f32(std::string_view text) {
  if (!decimal_syntax(text)) return std::nullopt;
  const std::string copy(text);
  // Parsed directly as float; going through double could round twice.
  return strtof_l(copy.c_str(), nullptr, c_locale());
}

// Accepts text as stored in TIFF tags: zero bytes are cut from both ends first, then white space,
// so "-9999 " with a closing zero byte yields -9999.
std::optional<double> parse_owned_f64(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return parse_decimal_f64(georef_text::trim_space(text));
}

bool text_is_utf8(std::string_view text) { return georef_text::is_valid_utf8(text); }

namespace {
// Copies valid characters unchanged and puts U+FFFD in place of each byte that starts no valid
// one, so the result is always valid UTF-8 and fit for messages.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (georef_text::decode_utf8(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes one byte after the bad one, wherever the decoder stopped. A valid character right
      // after a broken lead byte is therefore kept, and the loop always moves on.
      i = start + 1;
    }
  }
  return out;
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  // A path ending in "/." or "/" names its folder; its own last component is what counts.
  if (name == ".") {
    const auto parent = path.parent_path();
    // Ends the recursion at a path that is its own parent.
    if (parent == path) return std::nullopt;
    // For "maps/tile.tif/." the parent is "maps/tile.tif", and the result is "tile.tif".
    return last_component(parent);
  }
  return name;
}
}  // namespace

std::string file_name_text(const std::filesystem::path& path) {
  auto name = last_component(path);
  return name ? lossy_utf8(*name) : std::string();
}

std::optional<std::string> raw_extension(const std::filesystem::path& path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot marks a hidden name, not an extension: ".tif" has none, while "a.tar.gz" gives
  // "gz" and "a." gives an empty extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string lowercase_extension(const std::filesystem::path& path) {
  auto ext = raw_extension(path);
  if (!ext) return {};
  std::string text = lossy_utf8(*ext);
  for (char& c : text) {
    // Only ASCII letters are changed, so the result does not depend on the locale and multi-byte
    // characters stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_tiff_path(const std::filesystem::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !text_is_utf8(*ext)) return false;
  return georef_text::iequals_ascii(*ext, "tif") || georef_text::iequals_ascii(*ext, "tiff");
}

Result<std::string> read_limited_utf8(const std::filesystem::path& path, std::uint64_t limit,
                                      const std::string& too_large_message) {
  auto file = open_source_file(path);
  if (!file) return fail(file.error());
  const int fd = file->fd.get();
  std::string text;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Reads at most one byte more than allowed. That extra byte proves the text too long without
    // reading the rest, and it also holds for a file that grows meanwhile.
    const std::uint64_t room = limit + 1 - text.size();
    if (room == 0) break;
    const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), room));
    if (n < 0) {
      // A signal interrupted the read before any data came; this is not a failure.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!text_is_utf8(text)) return fail("stream did not contain valid UTF-8");
  if (text.size() > limit) return fail(too_large_message);
  return text;
}

Result<ElevationSource> read_asc_text(const std::filesystem::path& path) {
  auto text = read_limited_utf8(path, kAscTextLimit, "ASC 文本超过 256 MiB，请转换为分块 TIFF");
  if (!text) return fail(text.error());
  return read_asc_grid(*text, file_name_text(path));
}

Status check_jpeg_pixel_limit(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t product = width * height;  // sides fit in 16 bits: no wrap
  if (product > kJpegPixelLimit) return fail("JPEG 超出整图解码范围，请转换为 PNG 或分块 TIFF");
  return {};
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngReader::State {
  std::FILE* file = nullptr;
  // Both libpng structures stay null until created, which lets the destructor clean up a reader
  // whose opening stopped halfway.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string name;   // the file's name, for the messages
  std::string error;  // the decoder's text
  int read_error = 0;  // errno of a failed read
  bool ended = false;  // the file ended before the decoder had all it needed
  std::vector<char> buffer;
  // libpng goes first, then the file. `buffer` is the stream's own buffer and, as a member, is
  // freed only after this body has closed the file.
  ~State() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
  // The program's text for the decoder's failure: which file and what is wrong, the decoder's own
  // words after it.
  std::string failure() const {
    // The most specific cause wins: a failed read, then an early end, and only then the decoder's
    // own complaint. In the first two cases the decoder's text is merely "Read Error".
    if (read_error != 0) return "PNG 文件 " + name + " 读取失败：" + os_error_text(read_error);
    if (ended) return "PNG 文件 " + name + " 不完整，文件提前结束：" + error;
    return "PNG 文件 " + name + " 无法解码：" + error;
  }
};

namespace {
// libpng requires that an error handler does not return. This one saves the text and jumps to the
// setjmp of the wrapper now running, so a libpng call that can fail must not be made outside a
// wrapper.
void png_error_to_state(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReader::State*>(png_get_error_ptr(png));
  state->error = message ? message : "PNG decoding failed";
  png_longjmp(png, 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}

// The decoder's reads, through the file's 8 KiB buffer; an early end or a failed read is noted so
// that the message can say so.
void png_read_from_file(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngReader::State*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, state->file) == length) return;
  // The stream's error flag separates a failed read from the end of the file. If errno was not
  // set, a general input error stands in, because 0 means no read error in failure().
  if (std::ferror(state->file)) state->read_error = errno != 0 ? errno : EIO;
  else state->ended = true;
  png_error(png, "Read Error");
}

// Every libpng call that may fail runs inside one of these, which hold no objects with destructors.
bool png_read_header(png_structp png, png_infop info, bool to_rgba8) {
  // Returns 0 when the target is set; a later error arrives here again with a nonzero value and
  // turns into false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Palettes become RGB, grey below 8 bits becomes 8 bits, and transparency entries become an
  // alpha channel.
  png_set_expand(png);
  // Brings every image to four channels of 8 bits, with opaque alpha where there was none. Only
  // this mode lets libpng merge interlaced passes; the grey path receives the raw passes and
  // places them itself.
  if (to_rgba8) {
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
  }
  // Applies the transformations to the info structure, so that the depth, channels and row length
  // queried afterwards describe the rows as delivered.
  png_read_update_info(png, info);
  return true;
}
bool png_read_one_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}
bool png_read_all(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}
bool png_read_ending(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}
}  // namespace

namespace {
// The bytes of image data (IDAT chunks) from the chunk after the header on, up to `enough`: the chunk
// headers are read in 64 KiB windows, so a file of many small chunks costs no more reads than its
// length in windows. Stops at the end chunk or at the end of the file; of a chunk cut off by the end
// of the file, the bytes that are there count.
std::uint64_t png_image_data_bytes(int fd, std::uint64_t file_size, std::uint64_t enough) {
  // The window is always larger than a chunk header, so one refill is enough to parse the next
  // header.
  constexpr std::uint64_t kWindow = 65536;
  std::vector<std::uint8_t> window(kWindow);
  std::uint64_t window_start = 0, window_size = 0;
  std::uint64_t at = 33;  // signature and header chunk
  std::uint64_t total = 0;
  // A chunk takes 12 bytes besides its data: length, type and checksum, 4 bytes each. Fewer bytes
  // left cannot hold another chunk. The loop also stops once `enough` is reached, so large files
  // are not scanned to their end.
  while (total < enough && at + 12 <= file_size) {
    // Refills only when the 8 header bytes are not all in the window, starting at the chunk
    // itself; chunk data is skipped without being read.
    if (at < window_start || at + 8 > window_start + window_size) {
      const ssize_t got = ::pread(fd, window.data(), kWindow, static_cast<off_t>(at));
      if (got < 8) break;
      window_start = at;
      window_size = static_cast<std::uint64_t>(got);
    }
    const std::uint8_t* p = window.data() + (at - window_start);
    const std::uint64_t length = std::uint64_t(p[0]) << 24 | std::uint64_t(p[1]) << 16 | std::uint64_t(p[2]) << 8 | p[3];
    const bool data = std::equal(p + 4, p + 8, "IDAT");
    // The loop condition keeps this subtraction from wrapping. Comparing against the remaining
    // bytes also keeps the step to the next chunk inside the file.
    if (length > file_size - at - 12) {
      if (data) total += std::min(length, file_size - at - 8);
      break;
    }
    if (data) total += length;
    else if (std::equal(p + 4, p + 8, "IEND")) break;
    // A data chunk at 33 with 1000 bytes is followed by the next one at 33 + 1012 = 1045.
    at += length + 12;
  }
  return total;
}
}  // namespace

// Matches the signature together with the fixed length and type of the header chunk, 16 bytes in
// all, then takes width and height as big-endian numbers at 16 and 20. A mismatch or a shorter
// head returns nothing and leaves the verdict to the decoder.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_declared_size(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kStart[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (head.size() < 24 || !std::equal(std::begin(kStart), std::end(kStart), head.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 | head[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

// Defined here because State is complete only in this file, and destroying the pointer to it needs
// the complete type.
PngReader::~PngReader() = default;

Result<std::unique_ptr<PngReader>> open_png_reader(const std::filesystem::path& path, bool to_rgba8) {
  std::unique_ptr<PngReader> reader(new PngReader());
  // The state lives on the heap: libpng keeps its address, which must not change when the reader
  // is handed to the caller.
  reader->state_ = std::make_unique<PngReader::State>();
  PngReader::State& s = *reader->state_;
  s.name = file_name_text(path);
  auto opened = open_source_file(path);
  if (!opened) return fail(opened.error());
  if (opened->stamp.size == 0) return fail("PNG 文件 " + s.name + " 为空");
  // The size the header declares is checked before the decoder sizes anything from it; the decoder
  // itself is held to the same limit.
  const std::uint32_t limit = to_rgba8 ? 16384 : kMaxImageSide;
  // 26 bytes reach up to the bit depth at 24 and the colour type at 25.
  std::uint8_t head[26] = {};
  // pread leaves the file position at the start, where the decoder expects the signature.
  const ssize_t got = ::pread(opened->fd.get(), head, sizeof head, 0);
  if (got < 0) return fail("PNG 文件 " + s.name + " 读取失败：" + os_error_text(errno));
  if (auto size = png_declared_size({head, static_cast<std::size_t>(got)})) {
    const auto [width, height] = *size;
    if (!to_rgba8 && (width > limit || height > limit)) return fail(image_size_message(width, height));
    // The image data is one Deflate stream in the file's image-data chunks: it cannot decode to
    // more than 1032 times their length. Other chunks, however long, hold none of it.
    if (got == sizeof head) {
      // Channels by PNG colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGB with alpha
      // 4. The zeros stand for unused types and are raised to 1 below.
      static constexpr std::uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      const std::uint64_t channels = head[25] < sizeof kChannels ? std::max<std::uint8_t>(kChannels[head[25]], 1) : 1;
      const std::uint64_t row_bytes = (std::uint64_t{width} * channels * std::max<std::uint8_t>(head[24], 1) + 7) / 8;
      std::uint64_t bytes = 0;
      const bool overflow = __builtin_mul_overflow(row_bytes, std::uint64_t{height}, &bytes);
      // Rounded up. An image of 1000 x 1000 in 8-bit RGB has 3000000 bytes and needs at least 2907
      // bytes of image data.
      const std::uint64_t needed = bytes / 1032 + (bytes % 1032 != 0);
      // The file size is compared first, so the walk over the chunks is made only when the file
      // could be long enough.
      if (overflow || needed > opened->stamp.size ||
          png_image_data_bytes(opened->fd.get(), opened->stamp.size, needed) < needed) {
        return fail("PNG 文件 " + s.name + " 不完整：数据不足以构成 " + std::to_string(width) + "×" + std::to_string(height) +
                    " 的图像");
      }
    }
  }
  s.file = ::fdopen(opened->fd.get(), "rb");
  if (!s.file) return fail("PNG 文件 " + s.name + " 读取失败：" + os_error_text(errno));
  // The stream owns the descriptor only once fdopen has succeeded. Until then `opened` still
  // closes it; without this release it would be closed twice.
  opened->fd.release();
  s.buffer.resize(8192);
  // Has to happen before the first read from the stream.
  std::setvbuf(s.file, s.buffer.data(), _IOFBF, s.buffer.size());
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, png_error_to_state, png_warning_ignored);
  if (!s.png) return fail("PNG decoder could not be created");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return fail("PNG decoder could not be created");
  png_set_read_fn(s.png, &s, png_read_from_file);
  png_set_user_limits(s.png, limit, limit);
  if (to_rgba8) png_set_chunk_malloc_max(s.png, 1073741824);
  if (!png_read_header(s.png, s.info, to_rgba8)) return fail(s.failure());
  reader->width_ = png_get_image_width(s.png, s.info);
  reader->height_ = png_get_image_height(s.png, s.info);
  reader->interlaced_ = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
  reader->colour_type_ = png_get_color_type(s.png, s.info);
  reader->bit_depth_ = png_get_bit_depth(s.png, s.info);
  reader->channels_ = png_get_channels(s.png, s.info);
  reader->row_bytes_ = png_get_rowbytes(s.png, s.info);
  return reader;
}

// `row` must have room for row_bytes(). In an interlaced file read without merging, each call
// delivers the next row of the current pass, not the next image row.
Status PngReader::read_row(std::uint8_t* row) {
  if (!png_read_one_row(state_->png, row)) return fail(state_->failure());
  return {};
}

Status PngReader::finish() {
  if (!png_read_ending(state_->png)) return fail(state_->failure());
  return {};
}

// Turns each decoded row into grey values between 0 and 1 and hands it on with its position and
// column spacing. An image without interlacing counts as a single pass with spacing 1, so one loop
// serves both kinds.
Status read_png_grey_rows(PngReader& png, const PngGreyRow& row) {
  const std::uint32_t width = png.width();
  const std::uint32_t height = png.height();
  int channels = 1;
  // Alpha counts towards the pixel size but not towards the grey value.
  switch (png.colour_type()) {
    case 4: channels = 2; break;
    case 2: channels = 3; break;
    case 6: channels = 4; break;
    default: channels = 1; break;
  }
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  // First column, first row and spacings of the seven Adam7 passes, in file order.
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  const std::span<const Pass> passes = png.interlaced() ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole);
  const bool sixteen = png.bit_depth() == 16;
  const std::size_t sample_bytes = sixteen ? 2 : 1;
  const float scale = sixteen ? 65535.0f : 255.0f;
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(png.row_bytes(), std::size_t(width) * channels * sample_bytes));
  std::vector<float> values(width);
  for (const Pass& pass : passes) {
    // A pass without pixels has no rows in the file: an image 3 wide has nothing in the second
    // pass, which starts at column 4. Asking for a row there would take one from the next pass.
    if (pass.x0 >= width || pass.y0 >= height) continue;
    // Rows of this pass, rounded up: for height 10, y0 = 4 and dy = 8 this is 13 / 8 = 1, image
    // row 4.
    const std::uint32_t rows = (height - pass.y0 + pass.dy - 1) / pass.dy;
    const std::uint32_t pixels = (width - pass.x0 + pass.dx - 1) / pass.dx;
    for (std::uint32_t j = 0; j < rows; ++j) {
      if (Status s = png.read_row(bytes.data()); !s) return s;
      for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = bytes.data() + std::size_t(i) * channels * sample_bytes;
        auto sample = [&](int c) {
          const std::uint8_t* q = p + c * sample_bytes;
          // 16-bit PNG samples are big-endian: bytes 0x12 and 0x34 make 4660, which is about 0.071
          // of full scale.
          return (sixteen ? float((q[0] << 8) | q[1]) : float(q[0])) / scale;
        };
        values[i] = channels >= 3 ? 0.2126f * sample(0) + 0.7152f * sample(1) + 0.0722f * sample(2) : sample(0);
      }
      if (Status s = row(pass.y0 + j * pass.dy, pass.x0, pass.dx, std::span<const float>(values.data(), pixels)); !s) {
        return s;
      }
    }
  }
  return {};
}

// Needs a reader opened with to_rgba8, since the buffer is sized for four bytes per pixel. It
// takes the place of read_row, as libpng fills all rows in one call and merges the passes.
Result<std::vector<std::uint8_t>> PngReader::read_rgba8() {
  std::vector<std::uint8_t> pixels(std::size_t(width_) * height_ * 4);
  std::vector<png_bytep> rows(height_);
  for (std::uint32_t y = 0; y < height_; ++y) rows[y] = pixels.data() + std::size_t(y) * width_ * 4;
  if (!png_read_all(state_->png, rows.data())) return fail(state_->failure());
  return pixels;
}

// ---------------------------------------------------------------------------------------------
// JPEG

namespace {

struct JpegErrors {
  // Must remain the first member: libjpeg only knows the address of `base`, and jpeg_fail casts it
  // back to the whole structure.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the program. The text is formatted before
// the jump, while the library's message data is still current.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_message(j_common_ptr info, int level) {
  // A file or a scan that ends early would otherwise decode as grey: treat it as the error it is.
  const int code = info->err->msg_code;
  // Negative levels are warnings about damaged data. Apart from these two they are tolerated, and
  // trace messages are dropped.
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) jpeg_fail(info);
}

struct JpegFile {
  std::FILE* file = nullptr;
  std::string name;            // the file's name, for the messages
  std::uint64_t size = 0;      // of the file
  std::uint64_t scan_at = 0;   // where the first scan's data begins
  std::vector<char> buffer;
  // `info` keeps a pointer to `errors` in the same object, so a JpegFile must stay at one address
  // while in use.
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  bool created = false;
  ~JpegFile() {
    // Destroying `info` is valid only after its creation, which the flag records; the decoder goes
    // before the file it reads from.
    if (created) jpeg_destroy_decompress(&info);
    if (file) std::fclose(file);
  }
  // The program's text for the decoder's failure: which file and what is wrong, the decoder's own
  // words after it.
  std::string failure() const {
    const int code = errors.base.msg_code;
    if (code == JWRN_JPEG_EOF) return "JPEG 文件 " + name + " 不完整，文件提前结束：" + errors.message;
    if (code == JWRN_HIT_MARKER) return "JPEG 文件 " + name + " 不完整，图像数据提前结束：" + errors.message;
    return "JPEG 文件 " + name + " 无法解码：" + errors.message;
  }
  JpegHeader header() const {
    // Bytes from the first scan to the end of the file, or 0 if the recorded start lies beyond it.
    return JpegHeader{info.image_width, info.image_height, info.num_components, size - std::min(size, scan_at),
                      info.arith_code != 0};
  }
};

bool jpeg_start(JpegFile& f) {
  // The error handlers are in place before the decoder is created, as creation itself can already
  // report an error.
  f.info.err = jpeg_std_error(&f.errors.base);
  f.errors.base.error_exit = jpeg_fail;
  f.errors.base.emit_message = jpeg_message;
  if (setjmp(f.errors.jump)) return false;
  jpeg_create_decompress(&f.info);
  f.created = true;
  jpeg_stdio_src(&f.info, f.file);
  // Limits the decoder's own working memory to 1 GiB.
  f.info.mem->max_memory_to_use = 1073741824;
  jpeg_read_header(&f.info, TRUE);
  // The header ends where the first scan's data begins: the file's position less what the decoder
  // has read ahead.
  const long position = std::ftell(f.file);
  // If 8192 bytes have been read from the stream and 7600 still wait in the decoder, the scan data
  // starts at 592. When the position is unknown, scan_at stays 0 and the whole file counts as scan
  // data.
  if (position >= 0) f.scan_at = static_cast<std::uint64_t>(position) - std::min<std::uint64_t>(position, f.info.src->bytes_in_buffer);
  return true;
}

// The output vector belongs to the caller, so a jump out of the decoder passes over no destructor
// here; on failure it may hold a partial image.
bool jpeg_decode_all(JpegFile& f, int denominator, std::vector<std::uint8_t>& pixels, int& components) {
  if (setjmp(f.errors.jump)) return false;
  f.info.scale_num = 1;
  // The decoder shrinks the image by this denominator while decoding, so the output size has to be
  // read from `info` afterwards.
  f.info.scale_denom = static_cast<unsigned>(denominator);
  // Grey stays grey, both four-colour forms become CMYK, and everything else is converted to RGB.
  // This leaves 1, 4 or 3 components for decode_jpeg to map to a format.
  switch (f.info.jpeg_color_space) {
    case JCS_GRAYSCALE: f.info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: f.info.out_color_space = JCS_CMYK; break;
    default: f.info.out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(&f.info);
  components = f.info.output_components;
  const std::size_t stride = std::size_t(f.info.output_width) * f.info.output_components;
  // Reserved, not filled: memory is taken row by row as rows decode, so data that ends early
  // costs little.
  pixels.reserve(stride * f.info.output_height);
  while (f.info.output_scanline < f.info.output_height) {
    pixels.resize(pixels.size() + stride);
    // Taken after the resize, so it points into the row just added.
    JSAMPROW row = pixels.data() + stride * f.info.output_scanline;
    jpeg_read_scanlines(&f.info, &row, 1);
  }
  jpeg_finish_decompress(&f.info);
  return true;
}

Status open_jpeg(JpegFile& f, const std::filesystem::path& path) {
  // Set before anything can fail, because the messages use it.
  f.name = file_name_text(path);
  auto opened = open_source_file(path);
  if (!opened) return fail(opened.error());
  if (opened->stamp.size == 0) return fail("JPEG 文件 " + f.name + " 为空");
  f.file = ::fdopen(opened->fd.get(), "rb");
  if (!f.file) return fail(os_error_text(errno));
  // From here the stream closes the descriptor, so the file handle must give it up.
  opened->fd.release();
  f.size = opened->stamp.size;
  f.buffer.resize(8192);
  std::setvbuf(f.file, f.buffer.data(), _IOFBF, f.buffer.size());
  if (!jpeg_start(f)) return fail(f.failure());
  return {};
}

}  // namespace

Result<JpegHeader> read_jpeg_header(const std::filesystem::path& path) {
  JpegFile f;
  if (Status s = open_jpeg(f, path); !s) return fail(s.error());
  if (f.info.image_width == 0 || f.info.image_height == 0) return fail("JPEG 缺少尺寸");
  return f.header();
}

Status check_jpeg_data(const JpegHeader& header, const std::filesystem::path& path) {
  // Huffman coding spends at least one bit on every 8 x 8 block. Arithmetic coding can spend less:
  // it is held to an eighth of a bit a block, which only a nearly constant image gets below.
  const std::uint64_t pixels_per_byte = header.arithmetic ? 4096 : 512;
  // A block is 64 pixels. At one bit each, a byte covers 8 blocks or 512 pixels; at an eighth of a
  // bit it covers 64 blocks or 4096 pixels. A Huffman-coded image of 4000 x 4000 therefore needs
  // at least 31250 bytes.
  if (std::uint64_t{header.width} * header.height > header.scan_bytes * pixels_per_byte) {
    return fail("JPEG 文件 " + file_name_text(path) + " 不完整：数据不足以构成 " + std::to_string(header.width) + "×" +
                std::to_string(header.height) + " 的图像");
  }
  return {};
}

Result<JpegImage> decode_jpeg(const std::filesystem::path& path, int scale_denominator) {
  JpegFile f;
  if (Status s = open_jpeg(f, path); !s) return fail(s.error());
  if (f.info.image_width == 0 || f.info.image_height == 0) return fail("JPEG 缺少尺寸");
  // Repeated here because the file has been opened anew and not every caller need have checked it.
  if (Status s = check_jpeg_data(f.header(), path); !s) return fail(s.error());
  JpegImage image;
  int components = 0;
  if (!jpeg_decode_all(f, scale_denominator, image.pixels, components)) return fail(f.failure());
  image.width = f.info.output_width;
  image.height = f.info.output_height;
  if (components == 1) image.format = JpegPixelFormat::kGrey8;
  else if (components == 3) image.format = JpegPixelFormat::kRgb8;
  else if (components == 4) image.format = JpegPixelFormat::kCmyk8;
  else return fail("JPEG 缺少图像信息");
  return image;
}

// Returns the grey height of the pixel at p, from 0 to 1, and moves p past it by 1, 3 or 4 bytes.
// Pure red in RGB gives 0.2126.
float jpeg_pixel_height(JpegPixelFormat format, const std::uint8_t*& p) {
  float v = 0;
  switch (format) {
    case JpegPixelFormat::kGrey8: v = float(p[0]) / 255.0f; p += 1; break;
    case JpegPixelFormat::kRgb8: v = (0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]) / 255.0f; p += 3; break;
    case JpegPixelFormat::kCmyk8:
      // Each ink value is turned into the light it leaves, weighted as in RGB and then dimmed by
      // black. Four zeros give 1, and a fourth value of 255 gives 0 whatever the others are.
      v = (0.2126f * (1 - p[0] / 255.0f) + 0.7152f * (1 - p[1] / 255.0f) + 0.0722f * (1 - p[2] / 255.0f)) *
          (1 - p[3] / 255.0f);
      p += 4;
      break;
  }
  return v;
}

}  // namespace brelmanto
