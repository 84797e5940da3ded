/*
 * Opens a TIFF, loads its first directory, and turns the compressed strips or tiles into rows of
 * typed or f64 samples. TiffFile answers tag lookups from the loaded entries, and
 * describe_tiff_stream checks those tags and the chunk index into a layout that the decoding
 * functions then rely on. For one chunk, a ChunkReader supplies stored bytes, a codec expands
 * them, and a ChunkRowAssembler cuts the output into rows and hands them to a handler that undoes
 * the predictor and converts the samples. The sizes in the directory are checked against the file
 * before tables are allocated from them, so the layout has to be built before a chunk is decoded.
 */
#include "import/tiff_stream.h"
#include "import/source_files.h"
#include "platform/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

namespace brelmanto {

// Bytes per value of a directory entry's type; 0 marks an unknown type, which callers must test
// before dividing by it. Types 5 and 10 take 8 bytes because a value is a pair of 32-bit numbers.
std::uint64_t tiff_field_type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

namespace {

std::string tag_text(std::uint16_t tag) { return "TIFF tag " + std::to_string(tag); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Directory reader

TiffFile::TiffFile(TiffFile&& other) noexcept
    : fd_(other.fd_),
      little_endian_(other.little_endian_),
      big_tiff_(other.big_tiff_),
      length_(other.length_),
      width_(other.width_),
      height_(other.height_),
      entries_(std::move(other.entries_)) {
  // The descriptor has one owner: without this reset both destructors would close it, the second
  // time perhaps closing an unrelated file that had reused the number.
  other.fd_ = -1;
}

TiffFile& TiffFile::operator=(TiffFile&& other) noexcept {
  // Self-assignment has to be skipped, since the next line would close the very descriptor being
  // kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    little_endian_ = other.little_endian_;
    big_tiff_ = other.big_tiff_;
    length_ = other.length_;
    width_ = other.width_;
    height_ = other.height_;
    entries_ = std::move(other.entries_);
  }
  return *this;
}

TiffFile::~TiffFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t TiffFile::get16(const std::uint8_t* p) const {
  return little_endian_ ? std::uint16_t(p[0] | (p[1] << 8)) : std::uint16_t((p[0] << 8) | p[1]);
}
std::uint32_t TiffFile::get32(const std::uint8_t* p) const {
  std::uint32_t v = 0;
  // Byte i of the result comes from p[i] in a little-endian file and from p[3 - i] in a big-endian
  // one, so the host's own byte order and the alignment of p play no part.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[little_endian_ ? i : 3 - i]} << (8 * i);
  return v;
}
std::uint64_t TiffFile::get64(const std::uint8_t* p) const {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[little_endian_ ? i : 7 - i]} << (8 * i);
  return v;
}

Result<TiffFile> TiffFile::open(const std::filesystem::path& path) {
  TiffFile file;
  Status loaded = file.load(path);
  // A failed load needs no cleanup here: the destructor of the local file closes the descriptor if
  // load had got as far as storing it.
  if (!loaded) return fail(loaded.error());
  return file;
}

// Returns fewer bytes than asked when the file ends first, so callers needing the full amount go
// through read_exact_at. pread takes its own offset and leaves the file position alone, which lets
// several threads decode different chunks through one descriptor.
Result<std::size_t> TiffFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // An offset that off_t cannot hold counts as the end of the file. Testing it first also keeps
    // the cast below from turning negative.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same range is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status TiffFile::read_exact_at(std::uint64_t offset, void* data, std::size_t size) const {
  auto n = read_at(offset, data, size);
  if (!n) return fail(n.error());
  if (*n != size) return fail("unexpected end of file");
  return {};
}

Result<std::uint64_t> TiffFile::file_length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status TiffFile::load(const std::filesystem::path& path) {
  auto opened = open_source_file(path);
  if (!opened) return fail(opened.error());
  // Ownership passes to this object at once, so the early returns below leave the closing to the
  // destructor.
  fd_ = opened->fd.release();
  length_ = opened->stamp.size;
  if (length_ == 0) return fail("TIFF 文件 " + file_name_text(path) + " 为空");

  std::array<std::uint8_t, 16> header{};
  auto got = read_at(0, header.data(), header.size());
  if (!got) return fail(got.error());
  // Eight bytes are enough for a classic header. The 16 that BigTIFF needs are checked once the
  // version is known.
  if (*got < 8) return fail("not a TIFF file: the file is too short");
  if (header[0] == 'I' && header[1] == 'I') {
    little_endian_ = true;
  } else if (header[0] == 'M' && header[1] == 'M') {
    little_endian_ = false;
  } else {
    return fail("not a TIFF file: no byte-order mark");
  }
  // The byte order must be set before this line, because get16 and the later reads depend on it.
  const std::uint16_t version = get16(&header[2]);
  std::uint64_t ifd = 0;
  if (version == 42) {
    big_tiff_ = false;
    ifd = get32(&header[4]);
  } else if (version == 43) {
    if (*got < 16 || get16(&header[4]) != 8 || get16(&header[6]) != 0) return fail("not a TIFF file: bad BigTIFF header");
    big_tiff_ = true;
    ifd = get64(&header[8]);
  } else {
    return fail("not a TIFF file: unknown version " + std::to_string(version));
  }

  const std::uint64_t count_size = big_tiff_ ? 8 : 2;
  const std::uint64_t entry_size = big_tiff_ ? 20 : 12;
  // The order of the tests matters: ifd > length_ is ruled out before length_ - ifd is computed,
  // which would otherwise wrap.
  if (ifd < 8 || ifd > length_ || length_ - ifd < count_size) return fail("TIFF directory lies outside the file");
  std::array<std::uint8_t, 8> count_bytes{};
  if (Status s = read_exact_at(ifd, count_bytes.data(), count_size); !s) return s;
  const std::uint64_t count = big_tiff_ ? get64(count_bytes.data()) : get16(count_bytes.data());
  if (count == 0) return fail("TIFF directory is empty");
  // Dividing the remaining space avoids overflow in count * entry_size and bounds the allocation
  // below by the file's length. For a classic file with 100 bytes left after the count, at most 8
  // entries of 12 bytes pass.
  if (count > (length_ - ifd - count_size) / entry_size) return fail("TIFF directory lies outside the file");
  std::vector<std::uint8_t> raw(count * entry_size);
  if (Status s = read_exact_at(ifd + count_size, raw.data(), raw.size()); !s) return s;
  entries_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = raw.data() + i * entry_size;
    TiffEntry e;
    e.tag = get16(p);
    e.type = get16(p + 2);
    e.count = big_tiff_ ? get64(p + 4) : get32(p + 4);
    const std::uint64_t inline_size = big_tiff_ ? 8 : 4;
    const std::uint64_t value_field = ifd + count_size + i * entry_size + (big_tiff_ ? 12 : 8);
    const std::uint64_t type_size = tiff_field_type_size(e.type);
    // Small values sit in the entry itself. In a classic file two 2-byte values fill the 4-byte
    // field, while three do not fit and the field holds an offset instead. Pointing value_offset
    // at the field lets entry_bytes read both kinds alike.
    if (type_size != 0 && e.count <= inline_size / type_size) {
      e.value_offset = value_field;
    } else {
      // Entries of unknown type also come here. Their offset is kept unchecked, and entry_bytes
      // refuses the type before using it.
      e.value_offset = big_tiff_ ? get64(p + 12) : get32(p + 8);
    }
    entries_.push_back(e);
  }

  // Works only after the entries are loaded, since read_u32 looks the tag up in them.
  auto w = read_u32(256);
  if (!w) return fail("TIFF image has no readable ImageWidth");
  auto h = read_u32(257);
  if (!h) return fail("TIFF image has no readable ImageLength");
  width_ = *w;
  height_ = *h;
  return {};
}

// The first entry wins if a tag occurs twice. The pointer refers into entries_, so it must not
// outlive this object or a move out of it.
const TiffEntry* TiffFile::find(std::uint16_t tag) const {
  for (const TiffEntry& e : entries_) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> TiffFile::entry_bytes(const TiffEntry& e) const {
  const std::uint64_t type_size = tiff_field_type_size(e.type);
  if (type_size == 0) return fail(tag_text(e.tag) + " has unknown field type " + std::to_string(e.type));
  // Every array must lie inside the file: this bounds the allocation by the file's length.
  if (e.count > length_ / type_size || e.value_offset > length_ || length_ - e.value_offset < e.count * type_size) {
    return fail(tag_text(e.tag) + " values lie outside the file");
  }
  // A count of 0 gives an empty vector rather than an error; readers that need a value check for
  // that themselves.
  std::vector<std::uint8_t> bytes(e.count * type_size);
  if (Status s = read_exact_at(e.value_offset, bytes.data(), bytes.size()); !s) return fail(s.error());
  return bytes;
}

namespace {

// One value of an integer field as a signed 128-bit-free pair: value and whether it is negative.
struct IntValue {
  // Holds the absolute value for the narrower signed types. For a negative 64-bit value it keeps
  // the raw bits, which is enough because the sign alone causes the refusal.
  std::uint64_t magnitude;
  bool negative;
};

}  // namespace

template <typename Out>
static Result<std::vector<Out>> read_integers(const TiffFile& file, std::uint16_t tag,
                                              const std::function<Result<std::vector<std::uint8_t>>(const TiffEntry&)>& bytes_of,
                                              const std::function<std::uint64_t(const std::uint8_t*, int)>& get) {
  // Shared body of the three integer readers. The entry's own type sets how many bytes are read,
  // and Out sets the largest value accepted, so a file may store a field wider or narrower than
  // the caller wants.
  const TiffEntry* e = file.find(tag);
  if (!e) return fail(tag_text(tag) + " is missing");
  switch (e->type) {
    case 1: case 3: case 4: case 6: case 8: case 9: case 13: case 16: case 17: case 18: break;
    default: return fail(tag_text(tag) + " is not of an integer type");
  }
  auto bytes = bytes_of(*e);
  if (!bytes) return fail(bytes.error());
  const std::uint64_t size = tiff_field_type_size(e->type);
  std::vector<Out> out;
  // Reserved only after the bytes were fetched, since that step has checked the count against the
  // file's length.
  out.reserve(e->count);
  for (std::uint64_t i = 0; i < e->count; ++i) {
    const std::uint8_t* p = bytes->data() + i * size;
    std::uint64_t raw = get(p, static_cast<int>(size));
    IntValue v{raw, false};
    switch (e->type) {
      // The cast to the field's own width recovers the sign: the byte 0xFF is -1 as type 6 and is
      // refused below, but 255 as type 1. Widening to 64 bits before abs keeps the lowest value,
      // such as -128, representable.
      case 6: v = {static_cast<std::uint64_t>(std::abs(std::int64_t(std::int8_t(raw)))), std::int8_t(raw) < 0}; break;
      case 8: v = {static_cast<std::uint64_t>(std::abs(std::int64_t(std::int16_t(raw)))), std::int16_t(raw) < 0}; break;
      case 9: v = {static_cast<std::uint64_t>(std::abs(std::int64_t(std::int32_t(raw)))), std::int32_t(raw) < 0}; break;
      case 17: v = {raw, std::int64_t(raw) < 0}; break;
      default: break;
    }
    // One value out of range fails the whole field, so nothing is truncated: 70000 read as 16-bit
    // values is an error, not 4464.
    if (v.negative || v.magnitude > std::numeric_limits<Out>::max()) {
      return fail(tag_text(tag) + " has a value that does not fit");
    }
    out.push_back(static_cast<Out>(v.magnitude));
  }
  return out;
}

namespace {
// Assembles n bytes, 1 to 8, in the file's byte order and zero-extends them. Signed types have to
// be narrowed by the caller to get their sign back.
std::uint64_t get_n(bool little, const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[little ? i : n - 1 - i]} << (8 * i);
  return v;
}
}  // namespace

// Expands inside member functions only, because it uses `this` and a parameter named tag. The two
// lambdas give the free template the entry's bytes and the file's byte order.
#define BRELMANTO_TIFF_INTS(Out)                                                                         \
  read_integers<Out>(                                                                                    \
      *this, tag, [this](const TiffEntry& e) { return entry_bytes(e); },                                 \
      [this](const std::uint8_t* p, int n) { return get_n(little_endian_, p, n); })

Result<std::vector<std::uint16_t>> TiffFile::read_u16s(std::uint16_t tag) const { return BRELMANTO_TIFF_INTS(std::uint16_t); }
Result<std::vector<std::uint32_t>> TiffFile::read_u32s(std::uint16_t tag) const { return BRELMANTO_TIFF_INTS(std::uint32_t); }
Result<std::vector<std::uint64_t>> TiffFile::read_u64s(std::uint16_t tag) const { return BRELMANTO_TIFF_INTS(std::uint64_t); }
#undef BRELMANTO_TIFF_INTS

Result<std::uint32_t> TiffFile::read_u32(std::uint16_t tag) const {
  auto v = read_u32s(tag);
  if (!v) return fail(v.error());
  // Neither an empty field nor a longer array is reduced to one value: a tag holding 8, 8, 8 is an
  // error here and has to be read as an array.
  if (v->size() != 1) return fail(tag_text(tag) + " does not hold exactly one value");
  return (*v)[0];
}

Result<std::uint64_t> TiffFile::read_u64(std::uint16_t tag) const {
  auto v = read_u64s(tag);
  if (!v) return fail(v.error());
  if (v->size() != 1) return fail(tag_text(tag) + " does not hold exactly one value");
  return (*v)[0];
}

Result<std::vector<double>> TiffFile::read_f64s(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e) return fail(tag_text(tag) + " is missing");
  // Type 2 is text and type 7 is untyped bytes. Both have a known size, so the size test alone
  // would let them through as numbers.
  if (e->type == 2 || e->type == 7 || tiff_field_type_size(e->type) == 0) return fail(tag_text(tag) + " is not numeric");
  auto bytes = entry_bytes(*e);
  if (!bytes) return fail(bytes.error());
  const std::uint64_t size = tiff_field_type_size(e->type);
  std::vector<double> out;
  out.reserve(e->count);
  for (std::uint64_t i = 0; i < e->count; ++i) {
    const std::uint8_t* p = bytes->data() + i * size;
    const std::uint64_t raw = get_n(little_endian_, p, static_cast<int>(size));
    double v = 0;
    switch (e->type) {
      case 1: case 3: case 4: case 13: case 16: case 18: v = static_cast<double>(raw); break;
      case 6: v = std::int8_t(raw); break;
      case 8: v = std::int16_t(raw); break;
      case 9: v = std::int32_t(raw); break;
      case 17: v = static_cast<double>(std::int64_t(raw)); break;
      // The two halves are read again because the file's byte order decides which end of `raw`
      // holds the numerator. A zero denominator is not refused: 1/0 gives infinity and 0/0 gives
      // NaN.
      case 5: v = double(get_n(little_endian_, p, 4)) / double(get_n(little_endian_, p + 4, 4)); break;
      // As for type 5, but both halves are signed, so 0xFFFFFFFF over 2 gives -0.5.
      case 10:
        v = double(std::int32_t(get_n(little_endian_, p, 4))) / double(std::int32_t(get_n(little_endian_, p + 4, 4)));
        break;
      case 11: v = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
      // The bytes are already in host order within `raw`, so its bits can be taken directly as the
      // double.
      case 12: v = std::bit_cast<double>(raw); break;
      default: break;
    }
    out.push_back(v);
  }
  return out;
}

Result<std::string> TiffFile::read_ascii(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e) return fail(tag_text(tag) + " is missing");
  if (e->type != 2) return fail(tag_text(tag) + " is not text");
  auto bytes = entry_bytes(*e);
  if (!bytes) return fail(bytes.error());
  // The full count is kept, so a terminating NUL that the file includes in it becomes part of the
  // string.
  return std::string(bytes->begin(), bytes->end());
}

Result<TiffColourType> TiffFile::colour_type() const {
  // A missing tag means 1, while a tag that is present but unreadable is an error.
  std::uint32_t photometric = 1;
  if (find(262)) {
    auto p = read_u32(262);
    if (!p) return fail(p.error());
    photometric = *p;
  }
  std::uint32_t samples = 1;
  if (find(277)) {
    auto s = read_u32s(277);
    if (!s || s->empty()) return fail("TIFF SamplesPerPixel is unreadable");
    // When the field holds several values the first one decides, unlike the photometric tag, which
    // must hold exactly one.
    samples = (*s)[0];
  }
  if (samples == 0) return fail("TIFF SamplesPerPixel is 0");
  switch (photometric) {
    case 0:
    case 1:
      if (samples == 1) return TiffColourType::kGrey;
      if (samples == 2) return TiffColourType::kGreyAlpha;
      // Three or more samples under a grey interpretation count as separate bands, not as colour.
      return TiffColourType::kMultiBand;
    case 2:
      if (samples == 3) return TiffColourType::kRgb;
      if (samples == 4) return TiffColourType::kRgba;
      return fail("TIFF RGB image with " + std::to_string(samples) + " samples per pixel is not supported");
    case 3:
      return TiffColourType::kPalette;
    case 4:
      return fail("TIFF transparency masks are not supported");
    case 5:
      if (samples == 4) return TiffColourType::kCmyk;
      if (samples == 5) return TiffColourType::kCmykAlpha;
      return fail("TIFF separated image with " + std::to_string(samples) + " samples per pixel is not supported");
    case 6:
      return TiffColourType::kYCbCr;
    case 8:
    case 9:
    case 10:
      return TiffColourType::kCieLab;
    default:
      return fail("TIFF photometric interpretation " + std::to_string(photometric) + " is not supported");
  }
}

// ---------------------------------------------------------------------------------------------
// Describing the stream

namespace {
constexpr char kUnsupportedLayout[] = "unsupported scanline TIFF layout";
// Equals 64 MiB. describe_tiff_stream refuses wider rows, which bounds the row buffer that the
// assembler allocates.
constexpr std::uint64_t kMaxRowBytes = 67108864;
// The size of a reader's buffer, and also the amount of output the deflate and LZW decoders gather
// before passing it on.
constexpr std::size_t kBlockSize = 65536;

// Gives the fallback for a missing tag and for one that cannot be read as a single value. A caller
// that must tell these apart has to look the tag up itself.
std::uint32_t u32_or(const TiffFile& f, std::uint16_t tag, std::uint32_t fallback) {
  if (!f.find(tag)) return fallback;
  auto v = f.read_u32(tag);
  return v ? *v : fallback;
}
}  // namespace

Result<TiffStreamLayout> describe_tiff_stream(const TiffFile& source) {
  TiffStreamLayout layout;
  auto colour = source.colour_type();
  if (!colour) return fail(colour.error());
  // Palette samples are indices into a colour table, so their numbers would be meaningless as
  // values.
  if (*colour == TiffColourType::kPalette) return fail("TIFF palette images are not supported");
  const bool rgb = *colour == TiffColourType::kRgb || *colour == TiffColourType::kRgba;

  auto bits = source.read_u16s(258);
  if (!bits) return fail(bits.error());
  if (bits->empty()) return fail("TIFF 缺少采样位深");

  // A file without this tag holds unsigned integers, format 1.
  std::vector<std::uint16_t> formats{1};
  if (source.find(339)) {
    if (auto f = source.read_u16s(339)) formats = std::move(*f);
  }
  const std::uint32_t format = formats.empty() ? 1 : formats[0];
  const std::uint32_t predictor = u32_or(source, 317, 1);
  const std::uint32_t compression = u32_or(source, 259, 1);
  const bool photometric_present = source.find(262) && source.read_u32(262).ok();
  const std::uint32_t photometric = u32_or(source, 262, 1);

  const std::uint16_t b = (*bits)[0];
  // The decoders use one width for the whole row, so samples of mixed depth, such as 5, 6, 5, are
  // refused along with depths that are not 1, 2, 4 or 8 bytes.
  bool ok = (b == 8 || b == 16 || b == 32 || b == 64) &&
            std::all_of(bits->begin(), bits->end(), [b](std::uint16_t v) { return v == b; });
  ok = ok && (format >= 1 && format <= 3) &&
       std::all_of(formats.begin(), formats.end(), [format](std::uint16_t v) { return v == format; });
  // The sample dispatch has no 16-bit float, so format 3 needs 32 or 64 bits.
  ok = ok && (format != 3 || b == 32 || b == 64);
  // Byte-plane differencing (3) goes only with floats and integer differencing (2) only with
  // integers. plain_samples and tiff_value_type count on this pairing.
  ok = ok && (predictor >= 1 && predictor <= 3) && (predictor != 3 || format == 3) && (predictor != 2 || format != 3);
  ok = ok && (compression == 1 || compression == 5 || compression == 8 || compression == 32946 || compression == 32773);
  // Signed samples with zero as white are refused, so the inversion of integers later on meets
  // unsigned values only.
  ok = ok && photometric <= 2 && !(photometric_present && photometric == 0 && format == 2);
  if (!ok) return fail(kUnsupportedLayout);

  const std::uint32_t planar = u32_or(source, 284, 1);
  const std::uint32_t samples = u32_or(source, 277, 1);
  if ((planar != 1 && planar != 2) || samples < 1 || samples > 64) return fail("unsupported scanline TIFF bands");

  // With planar layout 2 a chunk carries a single band, so its rows are a single sample per pixel
  // wide whatever the band count.
  layout.samples_per_chunk_pixel = planar == 2 ? 1 : samples;
  layout.bytes_per_sample = b / 8;
  layout.width = source.width();
  layout.height = source.height();
  layout.sample_format = format;
  layout.predictor = predictor;
  layout.compression = compression;
  // Luma needs the three colours side by side in one row. In separate planes they lie in different
  // chunks, and the samples are then passed on as they are.
  layout.rgb_to_luma = rgb && planar == 1;
  layout.white_is_zero = photometric_present && photometric == 0;

  // The index check comes after the format checks, so an unsupported format is refused without
  // reading the offset arrays.
  auto table = read_tiff_chunk_table(source);
  if (!table) return fail(table.error());
  layout.tiled = table->tiled;
  layout.chunk_width = table->chunk_width;
  layout.chunk_height = table->chunk_height;
  layout.chunk_offsets = std::move(table->offsets);
  layout.chunk_byte_counts = std::move(table->byte_counts);
  // Tested once width, samples and depth are in the layout, because row_bytes is derived from it.
  // The row buffers are sized from this number.
  if (layout.row_bytes() > kMaxRowBytes) return fail("TIFF 单行超过 64 MiB");

  std::array<std::uint8_t, 2> mark{};
  if (Status s = source.read_exact_at(0, mark.data(), 2); !s) return fail(s.error());
  // TiffFile::open accepts II and MM only, so a mark other than II means big-endian.
  layout.little_endian = mark[0] == 0x49 && mark[1] == 0x49;

  return layout;
}

// Runs the full description and discards it, chunk index included. A caller that goes on to decode
// does better to call describe_tiff_stream once and keep the layout.
bool can_stream_tiff(const TiffFile& source) { return describe_tiff_stream(source).ok(); }

// Gives the most decoded bytes that one stored byte can yield. It must stay an upper bound: a
// figure too low would make read_tiff_chunk_table refuse valid files, while one too high only
// weakens its check.
std::uint64_t tiff_max_expansion(std::uint32_t compression) {
  switch (compression) {
    case 1: return 1;                      // stored as decoded
    case 32773: return 64;                 // PackBits: two bytes repeat one at most 128 times
    case 8: case 32946: return 1032;       // Deflate's own bound
    case 5: return 4096;                   // LZW: a code of 9 bits or more gives at most 4096 bytes
    default: return std::uint64_t{1} << 16;  // the library's codecs (ZSTD, LZMA, JPEG, ...)
  }
}

Result<TiffChunkTable> read_tiff_chunk_table(const TiffFile& source) {
  TiffChunkTable table;
  const std::uint32_t width = source.width();
  const std::uint32_t height = source.height();
  // The strip tags are the starting point; a readable tile offset array switches both tags
  // together, so offsets and counts come from the same pair.
  std::uint16_t offsets_tag = 273;
  std::uint16_t counts_tag = 279;
  if (source.find(324) && source.read_u64s(324).ok()) {
    table.tiled = true;
    auto tw = source.read_u32(322);
    if (!tw) return fail(tw.error());
    auto th = source.read_u32(323);
    if (!th) return fail(th.error());
    table.chunk_width = *tw;
    table.chunk_height = *th;
    offsets_tag = 324;
    counts_tag = 325;
  } else {
    table.chunk_width = width;
    // Without a rows-per-strip tag the image is one strip of full height.
    table.chunk_height = u32_or(source, 278, height);
  }
  if (width == 0 || height == 0 || table.chunk_width == 0 || table.chunk_height == 0) return fail("TIFF 分块尺寸无效");
  // Rounds up so that a partial chunk at the edge counts: width 1000 with chunks 256 wide gives
  // 1255 / 256 = 4 across. The 64-bit sum cannot wrap.
  const std::uint64_t across = (std::uint64_t{width} + table.chunk_width - 1) / table.chunk_width;
  const std::uint64_t down = (std::uint64_t{height} + table.chunk_height - 1) / table.chunk_height;
  const std::uint64_t chunks = across * down;
  // Both factors are below 2^32, so the product fits 64 bits. Keeping the count below 2^32 also
  // lets a chunk index be stored in 32 bits.
  if (chunks >= (std::uint64_t{1} << 32)) return fail("TIFF 分块数量超出可寻址范围");

  auto offsets = source.read_u64s(offsets_tag);
  if (!offsets) return fail(offsets.error());
  auto counts = source.read_u64s(counts_tag);
  if (!counts) return fail(counts.error());
  if (offsets->size() < chunks || counts->size() < chunks) return fail("TIFF 分块索引不完整");
  // Longer arrays are cut to the first across x down chunks. For bands stored in separate planes,
  // that leaves the chunks of the first band.
  offsets->resize(chunks);
  counts->resize(chunks);

  auto length = source.file_length();
  if (!length) return fail(length.error());
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t off = (*offsets)[i];
    const std::uint64_t n = (*counts)[i];
    // The sum is formed only after it is known not to wrap, so a huge offset cannot pass as a
    // small one. Chunks without bytes are refused too.
    if (n == 0 || off > std::numeric_limits<std::uint64_t>::max() - n || off + n > *length) {
      return fail("TIFF 分块数据超出文件范围");
    }
  }

  // What the chunks decode to, against what their bytes can hold: a header that claims more than
  // the file could ever decode to is refused before anything is sized from it.
  std::uint64_t bits = 1;
  if (auto b = source.read_u16s(258); b && !b->empty()) bits = std::max<std::uint16_t>((*b)[0], 1);
  // Mirrors the layout's rule for separate planes: a chunk there holds one sample per pixel, so
  // multiplying by the band count would overstate its size.
  const std::uint64_t samples = u32_or(source, 284, 1) == 2 ? 1 : std::max<std::uint32_t>(u32_or(source, 277, 1), 1);
  const std::uint64_t expansion = tiff_max_expansion(u32_or(source, 259, 1));
  // Products saturate: a size beyond 2^64 bytes is as impossible as any other past the bound.
  auto times = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
  };
  const std::uint64_t row_bits = times(times(table.chunk_width, samples), bits);
  // Rows end on a byte boundary: 10 pixels of 1 bit make 10 bits and take 2 bytes. Dividing before
  // adding the rounding bit cannot overflow, even when row_bits has saturated.
  const std::uint64_t row_bytes = row_bits / 8 + (row_bits % 8 != 0);
  std::uint64_t decoded_total = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t row = i / across;
    // Tiles are stored at full height, also at the bottom edge, whereas the last strip is short:
    // height 1000 in strips of 300 leaves 1000 - 900 = 100 rows.
    const std::uint64_t rows = table.tiled ? table.chunk_height
                                           : std::min<std::uint64_t>(table.chunk_height, height - row * table.chunk_height);
    const std::uint64_t decoded = times(row_bytes, rows);
    // A stored chunk a few bytes short is left to the decoder, which says by how much.
    if (expansion > 1 && decoded > times((*counts)[i], expansion)) return fail("TIFF 分块数据量与图像尺寸不符");
    decoded_total = decoded > std::numeric_limits<std::uint64_t>::max() - decoded_total
                        ? std::numeric_limits<std::uint64_t>::max()
                        : decoded_total + decoded;
  }
  // The sum has its own limit because several chunks may point at the same bytes. They could pass
  // the check above one by one and still claim more than the whole file can hold.
  if (decoded_total > times(*length, expansion)) return fail("TIFF 分块数据量与图像尺寸不符");
  table.offsets = std::move(*offsets);
  table.byte_counts = std::move(*counts);
  return table;
}

// ---------------------------------------------------------------------------------------------
// Decoding a row

namespace {

// Copies through memcpy because samples in a row buffer need not be aligned for U. The bytes are
// swapped only where the file's order differs from the host's, which is settled at compile time.
template <typename U, bool kLittle>
inline U load_raw(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(U) > 1 && kLittle != (std::endian::native == std::endian::little)) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    else v = __builtin_bswap64(v);
  }
  return v;
}

// The unsigned type as wide as V. Bytes are loaded, swapped and summed in it, since unsigned sums
// wrap by definition, and the result is then reinterpreted as V.
template <typename V>
using RawOf = std::conditional_t<sizeof(V) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(V) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>>>;

// One plain sample per pixel, stored in the file's byte order, of type V (the sample's own type).
// Each value is written to `out` as Out; white-is-zero integers are inverted within their width,
// white-is-zero floats become 1 - value in f64 (so Out is then f64).
template <typename V, bool kLittle, bool kDifferenced, bool kWhiteIsZero, typename Out>
void plain_row(const std::uint8_t* bytes, std::uint64_t count, Out* out) {
  using U = RawOf<V>;
  // Stored differences add up modulo the sample's width: after 250, a stored 10 gives 4 in 8 bits.
  // The cast back to U is needed because narrow types are promoted to int in the sum.
  U acc = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    U raw = load_raw<U, kLittle>(bytes + i * sizeof(U));
    if constexpr (kDifferenced) {
      acc = static_cast<U>(acc + raw);
      raw = acc;
    }
    if constexpr (std::is_floating_point_v<V>) {
      const V v = std::bit_cast<V>(raw);
      if constexpr (kWhiteIsZero) out[i] = static_cast<Out>(1.0 - double(v));
      else out[i] = static_cast<Out>(v);
    } else {
      // Inverting the bits equals maximum minus value for an unsigned sample: 3 becomes 252 in 8
      // bits.
      if constexpr (kWhiteIsZero) raw = static_cast<U>(~raw);
      out[i] = static_cast<Out>(static_cast<V>(raw));
    }
  }
}

// Floating-point samples after the byte differencing was undone: byte planes, most significant
// first, each `n` bytes long.
template <typename V, bool kWhiteIsZero, typename Out>
void float_planes_row(const std::uint8_t* bytes, std::uint64_t n, std::uint64_t count, Out* out) {
  using U = RawOf<V>;
  for (std::uint64_t i = 0; i < count; ++i) {
    U raw = 0;
    // Byte k of sample i lies in plane k, at k * n + i. With n = 4 floats, sample 1 is built from
    // bytes 1, 5, 9 and 13. The top byte comes first whatever the file's byte order, so no swap
    // applies.
    for (std::size_t k = 0; k < sizeof(U); ++k) raw = static_cast<U>((raw << 8) | bytes[k * n + i]);
    const V v = std::bit_cast<V>(raw);
    if constexpr (kWhiteIsZero) out[i] = static_cast<Out>(1.0 - double(v));
    else out[i] = static_cast<Out>(v);
  }
}

// Undoes the floating-point predictor's byte differencing over a whole row, `s` bytes apart.
void undo_byte_differencing(std::span<std::uint8_t> row, std::uint64_t s) {
  // Works in place and must run once per row, before its planes are read. The row must not be
  // empty, since the first byte is read unconditionally below.
  std::uint8_t* bytes = row.data();
  if (s == 1) {
    // One running sum in a register instead of reloading the previous byte.
    std::uint8_t acc = bytes[0];
    for (std::uint64_t i = 1; i < row.size(); ++i) {
      acc = std::uint8_t(acc + bytes[i]);
      bytes[i] = acc;
    }
  } else {
    // The direction matters: bytes[i - s] has to be restored already when byte i is added to it.
    // The first s bytes are stored as they are.
    for (std::uint64_t i = s; i < row.size(); ++i) bytes[i] = std::uint8_t(bytes[i] + bytes[i - s]);
  }
}

// The first `count` samples of a row of one plain sample per pixel (no luma) whose samples are of
// type V, converted to Out.
template <typename V, typename Out>
void plain_samples(std::span<std::uint8_t> row, const TiffStreamLayout& layout, std::uint64_t count, Out* out) {
  const bool wiz = layout.white_is_zero;
  if (layout.predictor == 3) {
    if constexpr (std::is_floating_point_v<V>) {
      undo_byte_differencing(row, 1);
      // The plane length comes from the stored row, not from `count`. A tile 256 wide with 100
      // columns inside the image has planes of 256 bytes, and using 100 would mix bytes of
      // different planes.
      const std::uint64_t n = row.size() / sizeof(V);
      if (wiz) float_planes_row<V, true>(row.data(), n, count, out);
      else float_planes_row<V, false>(row.data(), n, count, out);
    }
    return;  // integers never carry the floating-point predictor
  }
  const bool diff = layout.predictor == 2 && !std::is_floating_point_v<V>;
  // Byte order, differencing and inversion are chosen once per row and become template arguments,
  // so the loop over the samples tests none of them.
  auto run = [&]<bool kLittle>() {
    if (diff) {
      if (wiz) plain_row<V, kLittle, true, true>(row.data(), count, out);
      else plain_row<V, kLittle, true, false>(row.data(), count, out);
    } else {
      if (wiz) plain_row<V, kLittle, false, true>(row.data(), count, out);
      else plain_row<V, kLittle, false, false>(row.data(), count, out);
    }
  };
  if (layout.little_endian) run.template operator()<true>();
  else run.template operator()<false>();
}

// Calls f with a value of the sample type of a layout's samples.
template <typename F>
void with_sample_type(const TiffStreamLayout& layout, F&& f) {
  // Picks the C++ type from width and format: 2 is signed, 3 is floating point, anything else
  // unsigned. Widths of 1 and 2 bytes ignore format 3, which describe_tiff_stream refuses there. f
  // must accept each of these types, because all the calls are compiled.
  const bool is_signed = layout.sample_format == 2;
  switch (layout.bytes_per_sample) {
    case 1: is_signed ? f(std::int8_t{}) : f(std::uint8_t{}); break;
    case 2: is_signed ? f(std::int16_t{}) : f(std::uint16_t{}); break;
    case 4:
      if (layout.sample_format == 3) f(float{});
      else is_signed ? f(std::int32_t{}) : f(std::uint32_t{});
      break;
    default:
      if (layout.sample_format == 3) f(double{});
      else is_signed ? f(std::int64_t{}) : f(std::uint64_t{});
      break;
  }
}

inline double to_f64(std::uint64_t raw, std::uint64_t a, std::uint32_t format, bool white_is_zero) {
  // Eight bytes are a special case because shifting a 64-bit value by 64 is undefined. For a = 2
  // the mask is 0xFFFF.
  const std::uint64_t mask = a == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a)) - 1;
  double v;
  if (format == 3) {
    v = a == 4 ? double(std::bit_cast<float>(static_cast<std::uint32_t>(raw))) : std::bit_cast<double>(raw);
    if (white_is_zero) v = 1.0 - v;
    return v;
  }
  if (white_is_zero) raw = mask - (raw & mask);
  if (format == 2) {
    const unsigned shift = unsigned(64 - 8 * a);
    // Sign extension: the sample's top bit is moved to bit 63 and shifted back arithmetically.
    // With a = 2, 0xFFFE moves by 48 bits and returns as -2.
    return double(std::int64_t(raw << shift) >> shift);
  }
  // Integers beyond 2^53 are rounded to the nearest double.
  return double(raw);
}

template <bool kLittle>
inline std::uint64_t load_sample(const std::uint8_t* p, std::uint64_t a) {
  // Zero-extends the sample to 64 bits, leaving its sign to to_f64, so the predictor can sum every
  // width in one type.
  switch (a) {
    case 1: return p[0];
    case 2: return load_raw<std::uint16_t, kLittle>(p);
    case 4: return load_raw<std::uint32_t, kLittle>(p);
    default: return load_raw<std::uint64_t, kLittle>(p);
  }
}

}  // namespace

// Converts one stored row to f64. The row may be wider than `values`, as with a tile crossing the
// right edge, and it may be modified in place, so it can be decoded once only. With several
// samples per pixel, predictor_state needs an entry for each of them.
void decode_tiff_samples(std::span<std::uint8_t> row, const TiffStreamLayout& layout,
                         std::span<std::uint64_t> predictor_state, std::span<double> values) {
  const std::uint64_t a = layout.bytes_per_sample;
  const std::uint64_t s = layout.samples_per_chunk_pixel;
  const std::uint64_t n = row.size() / a;
  if (n == 0) return;
  const std::uint64_t valid = values.size();
  // Stops before the padding columns: a 256-pixel tile with 3 samples holds 768 samples, but only
  // 300 of them are needed when 100 columns are valid.
  const std::uint64_t needed = std::min<std::uint64_t>(n, valid * s);  // samples that reach a value
  if (s == 1 && !layout.rgb_to_luma) {
    with_sample_type(layout, [&]<typename V>(V) { plain_samples<V>(row, layout, needed, values.data()); });
    return;
  }

  // Several samples per pixel: the first one, or the luma of the first three.
  std::fill(predictor_state.begin(), predictor_state.end(), 0);
  const std::uint64_t mask = a == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * a)) - 1;
  const std::uint32_t format = layout.sample_format;
  const bool wiz = layout.white_is_zero;
  std::array<double, 3> rgb{};
  // Sample i belongs to pixel i / s and channel i % s: with s = 3, sample 7 is channel 1 of pixel
  // 2. Samples must arrive in ascending order, since the luma is formed from the channels gathered
  // so far.
  auto emit = [&](std::uint64_t i, double v) {
    const std::uint64_t p = i / s;
    const std::uint64_t c = i % s;
    if (p >= valid) return;
    if (layout.rgb_to_luma) {
      if (c < 3) rgb[c] = v;
      // Written at the third channel, when the first two are known; a fourth is ignored. The
      // weights add up to 1, so equal channels of 100 give a luma of about 100.
      if (c == 2) values[p] = (0.2126 * rgb[0] + 0.7152 * rgb[1]) + 0.0722 * rgb[2];
    } else if (c == 0) {
      values[p] = v;
    }
  };

  if (layout.predictor == 3) {
    // The stride is s bytes, not s samples, because the differences were taken over bytes after
    // the samples had been split into planes.
    undo_byte_differencing(row, s);
    const std::uint8_t* bytes = row.data();
    for (std::uint64_t i = 0; i < needed; ++i) {
      std::uint64_t raw = 0;
      for (std::uint64_t k = 0; k < a; ++k) raw = (raw << 8) | bytes[k * n + i];
      emit(i, to_f64(raw, a, format, wiz));
    }
    return;
  }
  auto run = [&]<bool kLittle>() {
    const std::uint8_t* bytes = row.data();
    for (std::uint64_t i = 0; i < needed; ++i) {
      std::uint64_t raw = load_sample<kLittle>(bytes + i * a, a);
      if (layout.predictor == 2) {
        // One running sum per channel, since a difference refers to the same channel of the
        // previous pixel. The mask brings the 64-bit sum back to the sample's width.
        std::uint64_t& acc = predictor_state[i % s];
        raw = (raw + acc) & mask;
        acc = raw;
      }
      emit(i, to_f64(raw, a, format, wiz));
    }
  };
  if (layout.little_endian) run.template operator()<true>();
  else run.template operator()<false>();
}

TiffValueType tiff_value_type(const TiffStreamLayout& layout) {
  // A luma is fractional, and pixels of several samples are decoded by the f64 path, so neither
  // keeps the type in the file.
  if (layout.samples_per_chunk_pixel != 1 || layout.rgb_to_luma) return TiffValueType::kF64;
  const bool is_signed = layout.sample_format == 2;
  switch (layout.bytes_per_sample) {
    case 1: return is_signed ? TiffValueType::kI8 : TiffValueType::kU8;
    case 2: return is_signed ? TiffValueType::kI16 : TiffValueType::kU16;
    case 4:
      if (layout.sample_format != 3) return is_signed ? TiffValueType::kI32 : TiffValueType::kU32;
      // The inversion 1 - value is computed in f64, and storing it as f32 would round it again.
      return layout.white_is_zero ? TiffValueType::kF64 : TiffValueType::kF32;
    // Eight-byte integers are delivered as f64 too. decode_tiff_chunk uses this answer to choose
    // its path, so the two must change together.
    default: return TiffValueType::kF64;
  }
}

std::size_t tiff_value_size(TiffValueType type) {
  // The size is taken from the type that with_value_type passes in, so it follows that mapping
  // without a second table.
  std::size_t size = 8;
  with_value_type(type, [&]<typename V>(V) { size = sizeof(V); });
  return size;
}

// Gives the part of a chunk that lies inside the image. For a width of 1000 and chunks of 256 x
// 256, index 7 is column 3 of row 1: x0 = 768, y0 = 256 and 1000 - 768 = 232 columns. The index
// must be below the chunk count, or the subtractions wrap.
TiffChunkArea tiff_chunk_area(const TiffStreamLayout& layout, std::uint64_t chunk_index) {
  const std::uint64_t across = layout.chunks_across();
  const std::uint64_t column = chunk_index % across;
  const std::uint64_t row = chunk_index / across;
  TiffChunkArea area;
  area.x0 = static_cast<std::uint32_t>(column * layout.chunk_width);
  area.y0 = static_cast<std::uint32_t>(row * layout.chunk_height);
  area.columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(layout.chunk_width, layout.width - std::uint64_t{area.x0}));
  area.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(layout.chunk_height, layout.height - std::uint64_t{area.y0}));
  return area;
}

// ---------------------------------------------------------------------------------------------
// Assembling rows

ChunkRowAssembler::ChunkRowAssembler(const TiffStreamLayout& layout, std::uint64_t chunk_index, const RowHandler& handler)
    : layout_(layout), handler_(handler) {
  const TiffChunkArea area = tiff_chunk_area(layout, chunk_index);
  first_row_ = area.y0;
  // Tiles are stored whole, also below the image; strips end with the image.
  const std::uint64_t rows = layout.tiled ? layout.chunk_height : area.rows;
  // The exact decoded size, padding included. push refuses more than this, and finish refuses
  // less.
  expected_ = layout.row_bytes() * rows;
  // The row buffer is allocated when data arrives: a damaged file that claims wide rows but holds
  // little data never costs its memory.
}

// Accepts blocks of arbitrary size: a partial row waits in the buffer for the next block, and a
// long block may complete several rows. An error from the handler stops the decoding at once.
Status ChunkRowAssembler::push(std::span<const std::uint8_t> block) {
  if (received_ > std::numeric_limits<std::uint64_t>::max() - block.size()) return fail("TIFF 解码字节数溢出");
  received_ += block.size();
  // Checked before anything is copied, so a stream that expands too far stops at the first block
  // past the chunk's size.
  if (received_ > expected_) return fail("TIFF 解码数据超过分块声明尺寸");
  const std::size_t row_size = static_cast<std::size_t>(layout_.row_bytes());
  // The buffer starts uninitialised, which is fine because a row is passed on only after being
  // filled to its last byte.
  if (!block.empty() && !row_) row_.reset(new std::uint8_t[row_size]);
  while (!block.empty()) {
    const std::size_t take = std::min(block.size(), row_size - fill_);
    std::memcpy(row_.get() + fill_, block.data(), take);
    fill_ += take;
    block = block.subspan(take);
    if (fill_ == row_size) {
      const std::uint64_t y = std::uint64_t{first_row_} + rows_completed_;
      // Rows of a bottom tile that lie below the image are counted, so that the size check still
      // works out, but not handed on.
      if (y < layout_.height) {
        if (Status s = handler_(static_cast<std::uint32_t>(y), {row_.get(), row_size}); !s) return s;
      }
      ++rows_completed_;
      fill_ = 0;
    }
  }
  return {};
}

// Has to be called after the codec ends. Codecs may stop quietly when the stored bytes run out,
// and this is where the shortage is noticed.
Status ChunkRowAssembler::finish() const {
  if (received_ == expected_ && fill_ == 0) return {};
  return fail("TIFF 分块数据不完整：需要 " + std::to_string(expected_) + " 字节，实际 " + std::to_string(received_) + " 字节");
}

// ---------------------------------------------------------------------------------------------
// Streaming one chunk

namespace {

// Reads one chunk's stored bytes, limited to its byte count, through a 64 KiB buffer.
class ChunkReader {
 public:
  // Keeps a reference to the file, which has to outlive the reader. The buffer is no larger than
  // the chunk, so small chunks cost little.
  ChunkReader(const TiffFile& file, std::uint64_t offset, std::uint64_t limit)
      : file_(file),
        offset_(offset),
        remaining_(limit),
        buffer_(new std::uint8_t[std::min<std::uint64_t>(limit, kBlockSize)]),
        capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kBlockSize))) {}

  // Up to `max` bytes at the current position; an empty span at the end of the chunk.
  Result<std::span<const std::uint8_t>> next(std::size_t max) {
    // Refills only when the buffer is used up, so a call may return fewer bytes than `max` with
    // more still to come. The returned span points into the buffer and is overwritten by a later
    // refill; callers use or copy it before asking again.
    if (pos_ == end_) {
      if (remaining_ == 0) return std::span<const std::uint8_t>{};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, capacity_));
      auto n = file_.read_at(offset_, buffer_.get(), want);
      if (!n) return fail(n.error());
      // The file ended before the byte count was reached. The chunk is treated as finished, and
      // the codec or the assembler's final check reports what is lacking.
      if (*n == 0) {
        remaining_ = 0;
        return std::span<const std::uint8_t>{};
      }
      offset_ += *n;
      remaining_ -= *n;
      pos_ = 0;
      end_ = *n;
    }
    const std::size_t take = std::min(max, end_ - pos_);
    std::span<const std::uint8_t> out(buffer_.get() + pos_, take);
    pos_ += take;
    return out;
  }

 private:
  const TiffFile& file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

Status copy_plain(ChunkReader& reader, ChunkRowAssembler& assembler) {
  for (;;) {
    auto block = reader.next(kBlockSize);
    if (!block) return fail(block.error());
    if (block->empty()) return {};
    // The block goes straight from the reader's buffer into the row buffer, so it must be pushed
    // before next runs again.
    if (Status s = assembler.push(*block); !s) return s;
  }
}

Status inflate_chunk(ChunkReader& reader, ChunkRowAssembler& assembler) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("out of memory");
  // Created after inflateInit has succeeded, so the zlib state is released on each return below.
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&z};
  std::vector<std::uint8_t> input(32768);
  std::vector<std::uint8_t> output(kBlockSize);
  bool input_done = false;
  for (;;) {
    if (z.avail_in == 0 && !input_done) {
      std::size_t filled = 0;
      // The reader hands out what is left of its own buffer, which can be less than asked, so
      // input is gathered until this buffer is full or the chunk ends.
      while (filled < input.size()) {
        auto block = reader.next(input.size() - filled);
        if (!block) return fail(block.error());
        if (block->empty()) {
          input_done = true;
          break;
        }
        std::memcpy(input.data() + filled, block->data(), block->size());
        filled += block->size();
      }
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(filled);
    }
    // The output buffer is reused in each round, because the assembler has copied the previous
    // block by then.
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = output.size() - z.avail_out;
    // Z_BUF_ERROR is not listed as a failure: it means that no progress was possible with the
    // buffers given, and the next round supplies more input or ends at the check below.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail("corrupt deflate stream");
    if (rc == Z_MEM_ERROR) return fail("out of memory");
    if (produced > 0) {
      if (Status s = assembler.push({output.data(), produced}); !s) return s;
    }
    // Bytes stored after the end of the stream are ignored.
    if (rc == Z_STREAM_END) return {};
    // Without this test a stream cut short would loop forever, with no input left and nothing
    // produced.
    if (produced == 0 && z.avail_in == 0 && input_done) return fail("incomplete deflate stream");
  }
}

Status packbits_chunk(ChunkReader& reader, ChunkRowAssembler& assembler) {
  std::array<std::uint8_t, 128> run{};
  // A run's bytes may straddle two refills of the reader, hence the loop. Running out in the
  // middle of a run is an error, unlike running out before a header byte.
  auto read_exact = [&reader](std::uint8_t* out, std::size_t n) -> Status {
    std::size_t got = 0;
    while (got < n) {
      auto block = reader.next(n - got);
      if (!block) return fail(block.error());
      if (block->empty()) return fail("unexpected end of file");
      std::memcpy(out + got, block->data(), block->size());
      got += block->size();
    }
    return {};
  };
  for (;;) {
    auto header = reader.next(1);
    if (!header) return fail(header.error());
    if (header->empty()) return {};
    // The header is a signed byte. 0 to 127 announces n + 1 literal bytes, -1 to -127 repeats the
    // next byte 1 - n times, and -128 does nothing. For example, 0xFE is -2 and gives three
    // copies.
    const int n = std::int8_t((*header)[0]);
    if (n >= 0) {
      if (Status s = read_exact(run.data(), std::size_t(n) + 1); !s) return s;
      if (Status s = assembler.push({run.data(), std::size_t(n) + 1}); !s) return s;
    } else if (n != -128) {
      std::uint8_t value = 0;
      if (Status s = read_exact(&value, 1); !s) return s;
      // At most 128, for n = -127, which is exactly the size of `run`; the literal case reaches
      // the same limit at n = 127.
      const std::size_t count = std::size_t(1 - n);
      std::fill_n(run.begin(), count, value);
      if (Status s = assembler.push({run.data(), count}); !s) return s;
    }
  }
}

// LZW with 8-bit literals: codes 256 (clear) and 257 (end), at most 12-bit codes. The usual form
// reads codes most significant bit first and widens them one code early; the old form reads them
// least significant bit first and widens them when the table reaches the power of two.
template <bool kOld>
class LzwDecoder {
 public:
  // Bounds the bytes one code can write. The table has 4096 slots and a new entry is one byte
  // longer than an existing one, so no string gets longer than this.
  static constexpr std::size_t kMaxString = 4096;

  LzwDecoder() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      // The 256 literals are strings of length 1 and stay valid across clear codes, which is why
      // reset leaves them alone.
      suffix_[i] = first_[i] = static_cast<std::uint8_t>(i);
      length_[i] = 1;
    }
    reset();
  }

  bool ended() const { return ended_; }

  // Decodes from `input` into `out` + `*filled`, stopping early once the output holds at least
  // `limit` bytes (the buffer must have kMaxString bytes of room beyond `limit`). Returns the number
  // of input bytes consumed.
  // Sets `*invalid` on a code the table does not hold.
  std::size_t decode(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t* filled, std::size_t limit,
                     bool* invalid) {
    std::size_t used = 0;
    // Bit state in locals; the buffer is refilled several bytes at a time.
    std::uint64_t bits = bits_;
    std::uint32_t count = bit_count_;
    const std::uint8_t* in = input.data();
    const std::size_t size = input.size();
    while (!ended_ && *filled < limit) {
      if (count < width_) {
        // Takes whole bytes while at least 8 bits are free in the 64-bit word. The old form adds
        // them above the unread bits, the usual form shifts them in below.
        while (count <= 56 && used < size) {
          if constexpr (kOld) bits |= std::uint64_t{in[used]} << count;
          else bits = (bits << 8) | in[used];
          ++used;
          count += 8;
        }
        // The input ended in the middle of a code. Its bits are kept in the members, so the next
        // call continues with the following block.
        if (count < width_) break;
      }
      std::uint32_t code;
      if constexpr (kOld) {
        code = static_cast<std::uint32_t>(bits & ((1u << width_) - 1));
        bits >>= width_;
        count -= width_;
      } else {
        // The oldest unread bits are the highest, so the count is lowered first and then serves as
        // the shift.
        count -= width_;
        code = static_cast<std::uint32_t>((bits >> count) & ((1u << width_) - 1));
      }
      if (!step(code, out, filled)) {
        *invalid = true;
        break;
      }
    }
    // Clears the bits above the unread ones. A count of 0 is handled apart because a shift by 64
    // is undefined.
    if constexpr (!kOld) bits &= count == 0 ? 0 : (~std::uint64_t{0} >> (64 - count));
    bits_ = bits;
    bit_count_ = count;
    return used;
  }

 private:
  void reset() {
    // Old entries are not erased: codes from next_ upwards are treated as undefined, which makes
    // them unreachable until they are overwritten.
    next_ = 258;
    width_ = 9;
    previous_ = -1;
  }

  // Writes the string of `code` at `out`; returns its length.
  std::size_t write(std::uint32_t code, std::uint8_t* out) const {
    // An entry holds its last byte and the code of the rest, so the string is found back to front.
    // The stored length gives the end to start from.
    const std::size_t len = length_[code];
    std::uint8_t* p = out + len;
    while (code >= 256) {
      *--p = suffix_[code];
      code = prefix_[code];
    }
    *--p = static_cast<std::uint8_t>(code);
    return len;
  }

  // Handles one code and returns false for one that has no meaning at this point. Except for the
  // clear and end codes, it writes a string and, where there is room, defines a new entry.
  bool step(std::uint32_t code, std::uint8_t* out, std::size_t* filled) {
    if (code == 256) {
      reset();
      return true;
    }
    if (code == 257) {
      ended_ = true;
      return true;
    }
    if (previous_ < 0) {
      // Right after a clear the table holds literals only, so a larger code cannot be resolved.
      if (code > 255) return false;
      out[(*filled)++] = static_cast<std::uint8_t>(code);
      previous_ = static_cast<int>(code);
      return true;
    }
    std::uint8_t first;
    if (code < 256) {
      out[(*filled)++] = static_cast<std::uint8_t>(code);
      first = static_cast<std::uint8_t>(code);
    } else if (code < next_) {
      *filled += write(code, out + *filled);
      first = first_[code];
    } else if (code == next_ && next_ < 4096) {
      // The code being defined: the previous string followed by its own first byte.
      const std::size_t len = write(static_cast<std::uint32_t>(previous_), out + *filled);
      first = first_[previous_];
      out[*filled + len] = first;
      *filled += len + 1;
    } else {
      return false;
    }
    // The new entry is the previous string plus the first byte of the current one. After codes 65
    // and 66, entry 258 gets prefix 65, suffix 66, first byte 65 and length 2. A full table stays
    // usable but gains no entries.
    if (next_ < 4096) {
      prefix_[next_] = static_cast<std::uint16_t>(previous_);
      suffix_[next_] = first;
      first_[next_] = first_[previous_];
      length_[next_] = static_cast<std::uint16_t>(length_[previous_] + 1);
      ++next_;
      // The switch to 10 bits comes when next_ reaches 511 in the usual form and 512 in the old
      // one. Being off by one would misread the codes that follow.
      const std::uint32_t limit = kOld ? (1u << width_) : (1u << width_) - 1;
      if (next_ >= limit && width_ < 12) ++width_;
    }
    previous_ = static_cast<int>(code);
    return true;
  }

  bool ended_ = false;
  std::uint64_t bits_ = 0;
  std::uint32_t bit_count_ = 0;
  std::uint32_t width_ = 9;
  std::uint32_t next_ = 258;
  // -1 means that no code has come since the start or the last clear, so there is no string to
  // extend.
  int previous_ = -1;
  // Entries are written before they are read: no need to clear them.
  std::array<std::uint16_t, 4096> prefix_;
  std::array<std::uint8_t, 4096> suffix_;
  std::array<std::uint8_t, 4096> first_;
  std::array<std::uint16_t, 4096> length_;
};

template <bool kOld>
Status lzw_decode(ChunkReader& reader, ChunkRowAssembler& assembler, std::span<const std::uint8_t> block) {
  // Decoding goes on while fewer than kBlockSize bytes are held, so the last string may start one
  // byte short of that and run past it. The extra room takes it.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBlockSize + LzwDecoder<kOld>::kMaxString + 1]);
  std::uint8_t* output = buffer.get();
  std::size_t filled = 0;
  // The four tables take 24 KiB, so the decoder is placed on the heap rather than on the stack.
  auto decoder = std::make_unique<LzwDecoder<kOld>>();
  for (;;) {
    std::span<const std::uint8_t> rest = block;
    while (!rest.empty() && !decoder->ended()) {
      bool invalid = false;
      const std::size_t used = decoder->decode(rest, output, &filled, kBlockSize, &invalid);
      if (invalid) return fail("TIFF LZW 编码损坏：invalid code in LZW stream");
      rest = rest.subspan(used);
      // Output is passed on once the block is full or the end code was read; otherwise it keeps
      // gathering across input blocks.
      if (filled >= kBlockSize || decoder->ended()) {
        if (Status s = assembler.push({output, filled}); !s) return s;
        filled = 0;
      }
    }
    if (decoder->ended()) break;
    auto next = reader.next(kBlockSize);
    if (!next) return fail(next.error());
    if (next->empty()) break;
    block = *next;
  }
  if (filled > 0) return assembler.push({output, filled});
  return {};
}

Status lzw_chunk(ChunkReader& reader, ChunkRowAssembler& assembler) {
  auto block = reader.next(kBlockSize);
  if (!block) return fail(block.error());
  if (block->empty()) return {};
  // The old form starts with a clear code written least significant bit first.
  const bool old_form = block->size() >= 2 && (*block)[0] == 0 && ((*block)[1] & 1) != 0;
  // The block goes along with the reader, because the reader has already moved past it and would
  // not return it again.
  return old_form ? lzw_decode<true>(reader, assembler, *block) : lzw_decode<false>(reader, assembler, *block);
}

}  // namespace

namespace {

// Reads and decompresses one chunk into the assembler.
Status decompress_chunk(const TiffFile& source, const TiffStreamLayout& layout, std::uint64_t chunk_index,
                        ChunkRowAssembler& assembler) {
  // Indexes both arrays without a check; the two callers validate the chunk index beforehand.
  ChunkReader reader(source, layout.chunk_offsets[chunk_index], layout.chunk_byte_counts[chunk_index]);
  Status decoded;
  switch (layout.compression) {
    case 1: decoded = copy_plain(reader, assembler); break;
    case 5: decoded = lzw_chunk(reader, assembler); break;
    case 8:
    case 32946: decoded = inflate_chunk(reader, assembler); break;
    case 32773: decoded = packbits_chunk(reader, assembler); break;
    default: return fail("unsupported scanline TIFF compression");
  }
  // A codec's error takes precedence, so a corrupt stream is reported as such and not as an
  // incomplete chunk.
  if (!decoded) return decoded;
  return assembler.finish();
}

bool chunk_index_valid(const TiffStreamLayout& layout, std::uint64_t chunk_index) {
  // The array sizes are tested as well as the chunk count, because a layout for a file decoded by
  // the library has no offsets to index.
  return chunk_index < layout.chunk_count() && chunk_index < layout.chunk_offsets.size() &&
         chunk_index < layout.chunk_byte_counts.size();
}

}  // namespace

// Decodes one chunk to f64 and passes on its rows from top to bottom, without holding more than
// one stored and one decoded row. Rows delivered before a failure are not taken back.
Status stream_tiff_chunk(const TiffFile& source, const TiffStreamLayout& layout, std::uint64_t chunk_index,
                         const TiffRowConsumer& consumer) {
  if (!chunk_index_valid(layout, chunk_index)) return fail("TIFF 分块索引超出范围");
  const TiffChunkArea area = tiff_chunk_area(layout, chunk_index);
  std::vector<std::uint64_t> predictor_state(layout.samples_per_chunk_pixel, 0);
  std::unique_ptr<double[]> decoded;
  const ChunkRowAssembler::RowHandler handler = [&](std::uint32_t y, std::span<std::uint8_t> row) -> Status {
    // Written whole before it is read.
    if (!decoded) decoded.reset(new double[area.columns]);
    // The same buffer serves each row of the chunk, so a consumer that needs the values later must
    // copy them.
    const std::span<double> values(decoded.get(), area.columns);
    decode_tiff_samples(row, layout, predictor_state, values);
    return consumer(area.x0, y, values);
  };
  ChunkRowAssembler assembler(layout, chunk_index, handler);
  return decompress_chunk(source, layout, chunk_index, assembler);
}

// Decodes a whole chunk into memory supplied by the caller, which must hold rows x columns values
// of tiff_value_type(layout). The working state is local to the call, so threads can decode
// different chunks at the same time into separate buffers. After a failure the buffer may be
// partly written.
Status decode_tiff_chunk(const TiffFile& source, const TiffStreamLayout& layout, std::uint64_t chunk_index,
                         void* values) {
  if (!chunk_index_valid(layout, chunk_index)) return fail("TIFF 分块索引超出范围");
  const TiffChunkArea area = tiff_chunk_area(layout, chunk_index);
  const TiffValueType type = tiff_value_type(layout);
  std::vector<std::uint64_t> predictor_state(layout.samples_per_chunk_pixel, 0);
  const ChunkRowAssembler::RowHandler handler = [&](std::uint32_t y, std::span<std::uint8_t> row) -> Status {
    // Rows are packed by valid columns, not by the chunk width: in a tile with 232 valid columns,
    // the third row starts at value 464.
    const std::size_t offset = std::size_t(y - area.y0) * area.columns;
    if (type == TiffValueType::kF64) {
      decode_tiff_samples(row, layout, predictor_state, {static_cast<double*>(values) + offset, area.columns});
    } else {
      with_sample_type(layout, [&]<typename V>(V) {
        // The sample type equals the output type here, because differing cases were reported as
        // f64 above. The size test keeps the 8-byte types from being compiled for a path they do
        // not take.
        if constexpr (sizeof(V) < 8) plain_samples<V>(row, layout, area.columns, static_cast<V*>(values) + offset);
      });
    }
    return {};
  };
  ChunkRowAssembler assembler(layout, chunk_index, handler);
  return decompress_chunk(source, layout, chunk_index, assembler);
}

// Builds the layout and decodes the chunks one after another on the calling thread. The first
// failure, from decoding or from the consumer, ends the stream.
Status stream_tiff_chunks(const TiffFile& source, const TiffRowConsumer& consumer) {
  auto layout = describe_tiff_stream(source);
  if (!layout) return fail(layout.error());
  const std::uint64_t count = layout->chunk_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Status s = stream_tiff_chunk(source, *layout, i, consumer); !s) return s;
  }
  return {};
}

}  // namespace brelmanto
