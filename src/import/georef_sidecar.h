#pragma once
// Georeference from files beside a raster: the program's own .aux.xml sidecar, world files with
// an optional projection file, and the check that an export's output path has no sidecar that
// would mislead a later import.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

// The first 48 bytes of every .aux.xml the program writes; any other file is foreign.
inline constexpr std::string_view kAuxXmlHeader = "<PAMDataset>\n<!-- Brelmanto georeference v1 -->\n";
static_assert(kAuxXmlHeader.size() == 48);

// Size caps: anything larger is not read as a sidecar, world or projection file.
inline constexpr std::size_t kMaxWorldFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSidecarBytes = std::size_t{16} << 20;

// The image's full path with ".aux.xml" appended to the whole file name.
std::filesystem::path aux_xml_path(const std::filesystem::path& image);

// The own .aux.xml sidecar, else a world file (with the projection file beside it); nothing when
// neither exists.
Result<std::optional<GeoReference>> read_sidecar_georeference(const std::filesystem::path& image);

// The own .aux.xml sidecar; nothing when it is missing or foreign.
Result<std::optional<GeoReference>> read_aux_xml(const std::filesystem::path& image);

// The sidecar reader on text already read and found to be valid UTF-8.
Result<std::optional<GeoReference>> parse_aux_xml(std::string_view text);

// The content of the one element between `open` and `close`, untrimmed.
Result<std::string> extract_xml_element(std::string_view text, std::string_view open, std::string_view close);

// World-file extensions in lookup order for an image: the conventional one, the image's own
// extension with "w" appended, then "wld". `for_output` drops the JPEG row.
std::vector<std::string> world_file_extensions(const std::filesystem::path& image, bool for_output = false);

// The first existing regular file named like the image with one of the extensions: exact names
// first, then a directory listing compared without regard to ASCII letter case.
std::optional<std::filesystem::path> find_world_file(const std::filesystem::path& image,
                                                     std::span<const std::string> extensions);

// The six numbers of a world file (A, D, B, E, C, F).
Result<std::array<double, 6>> parse_world_numbers(std::string_view text);

// The record for world-file numbers and an optional projection-file text.
Result<GeoReference> world_file_georeference(const std::array<double, 6>& numbers,
                                             std::optional<std::string_view> projection);

// Refuses an output path whose sidecars would give the new image a wrong georeference: a world
// file (unless the export writes its own sidecar, which is read first) or a foreign .aux.xml.
Status check_output_sidecars(const std::filesystem::path& output, bool georeferenced);

std::string sidecar_write_error(std::string_view os_error);
std::string sidecar_finish_error(std::string_view os_error);
std::string sidecar_save_error(std::string_view os_error);

}  // namespace brelmanto
