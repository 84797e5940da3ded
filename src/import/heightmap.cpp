/*
 * Reads an Esri ASCII grid in one pass over its lines, then scales the values to heights between 0
 * and 1. Header lines set the grid size, cell size and no-data value until the first data line;
 * from there on, tokens are numbers. Cells without elevation travel as NaN through the range
 * search and become 0 only in the last loop. Size and count are checked after the whole text is
 * read, so header keys may come in any order.
 */
#include "import/heightmap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "import/georef_text.h"
#include "import/source_files.h"

namespace brelmanto {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts one leading plus sign and then digits only; zero passes here and is refused later by the
// size check.
std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the token is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Splits a line at runs of Unicode white space; ASCII bytes are judged without decoding.
void split_tokens(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  std::size_t i = 0;
  // npos means that no token is open. The tokens are views into the line, so they last only as
  // long as its text.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t next = i + 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    } else {
      std::size_t j = i;
      const auto cp = georef_text::decode_utf8(line, j);
      space = cp && georef_text::is_unicode_space(*cp);
      // A malformed byte counts as part of a token and moves on by one, so the loop always
      // advances.
      next = cp ? j : i + 1;
    }
    if (space) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = next;
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
}

// NaN cannot be mistaken for a real elevation, whereas any ordinary number could occur in the
// file.
constexpr float kNoData = std::numeric_limits<float>::quiet_NaN();


}  // namespace

Result<ElevationSource> read_asc_grid(std::string_view text, const std::string& name) {
  std::optional<std::uint32_t> ncols;
  std::optional<std::uint32_t> nrows;
  float cellsize = 1.0f;
  std::optional<float> nodata;
  std::vector<float> values;
  bool data_seen = false;

  std::size_t start = 0;
  std::vector<std::string_view> tokens;
  // The bound includes text.size() so that a final newline, or an empty text, still gives one last
  // empty line that ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    split_tokens(line, tokens);
    if (tokens.empty()) {
      if (last) break;
      continue;
    }
    bool header = false;
    // Once a data line has been seen, a header keyword is no longer recognised and goes to the
    // number parser. The no-data value therefore has to be known before the first data line.
    if (!data_seen) {
      const std::string key = ascii_lower(tokens[0]);
      if (key == "ncols" || key == "nrows" || key == "xllcorner" || key == "yllcorner" || key == "xllcenter" ||
          key == "yllcenter" || key == "cellsize" || key == "nodata_value") {
        header = true;
        // The corner and centre keys also need a value, but its text is not parsed. If a key is
        // repeated, the later value wins.
        if (tokens.size() < 2) return fail("ASC 头缺少值");
        const std::string_view value = tokens[1];
        if (key == "ncols") {
          ncols = parse_count(value);
          if (!ncols) return fail("ncols 无效");
        } else if (key == "nrows") {
          nrows = parse_count(value);
          if (!nrows) return fail("nrows 无效");
        } else if (key == "cellsize") {
          auto v = parse_decimal_f32(value);
          if (!v) return fail("cellsize 无效");
          cellsize = *v;
        } else if (key == "nodata_value") {
          auto v = parse_decimal_f32(value);
          if (!v) return fail("NoData 无效");
          nodata = *v;
        }
      }
    }
    if (!header) {
      data_seen = true;
      // Values are gathered across lines, so line breaks need not match the grid's rows; only the
      // total is checked, below.
      for (std::string_view token : tokens) {
        auto v = parse_decimal_f32(token);
        if (!v) return fail("ASC 含无效数值");
        // No-data cells, and values that are no number at all, are held as NaN until normalisation.
        values.push_back((nodata && *v == *nodata) || !std::isfinite(*v) ? kNoData : *v);
      }
    }
    if (last) break;
  }

  if (!ncols) return fail("缺少 ncols");
  if (!nrows) return fail("缺少 nrows");
  if (*ncols < 2 || *nrows < 2 || *ncols > kMaxImageSide || *nrows > kMaxImageSide) {
    return fail(image_size_message(*ncols, *nrows));
  }
  // The product is formed in 64 bits so that it cannot wrap. The negated comparison refuses zero
  // and negative cell sizes; a missing one has stayed at 1.
  if (!std::isfinite(cellsize) || !(cellsize > 0.0f) || values.size() != std::uint64_t{*ncols} * *nrows) {
    return fail("ASC 网格数量或 cellsize 无效");
  }

  // Every number is terrain, negative ones included; only no-data cells have no elevation.
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (std::isnan(v)) continue;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  // The minimum is still infinite when every cell was no-data or the grid's values were all
  // non-finite.
  if (!std::isfinite(lowest)) return fail("ASC 不含有效高程样本");
  const float low_cells = lowest / cellsize;
  const float high_cells = highest / cellsize;
  // A tiny cell size can push values to infinity, which would turn every height into NaN.
  if (!std::isfinite(low_cells) || !std::isfinite(high_cells) || !std::isfinite(high_cells - low_cells)) {
    return fail("源高程范围无效");
  }
  const float span = high_cells - low_cells;
  // Flat terrain would divide by zero, or magnify rounding noise, so a span of at most 1e-6 cells
  // is replaced by 1 and its cells all end near the bottom of the range.
  const float relief = span > 1e-6f ? span : 1.0f;
  // The lowest terrain takes the smallest height; 0 stays reserved for cells without elevation.
  constexpr float kSmallest = 1.0f / 65536.0f;
  // With cell size 10 and values 100, 150 and 200, low_cells is 10 and relief is 10. The heights
  // become 2^-16 (raised from 0), 0.5 and 1.
  for (float& v : values) {
    if (std::isnan(v)) {
      v = 0.0f;
      continue;
    }
    const float q = (v / cellsize - low_cells) / relief;
    v = std::max(q, kSmallest);
  }

  ElevationSource source;
  source.elevation_range = std::make_pair(double(lowest), double(highest));
  source.heights = std::move(values);
  source.name = name;
  source.value_window = {0.0f, 1.0f};
  source.grid_width = *ncols;
  source.grid_height = *nrows;
  // A height converts back as height * relief + minimum, in cell sizes: 0.5 * 10 + 10 is 15 cells,
  // or 150 in file units at cell size 10.
  source.minimum = low_cells;
  source.relief = relief;
  return source;
}

}  // namespace brelmanto
