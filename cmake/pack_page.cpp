// Build-time helper: compresses the page's files with Brotli and writes them as a C++ table.
// Usage: brelmanto_pack_page OUT.cpp /key=path ...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp /key=path ...\n", argv[0]);
    return 2;
  }
  std::ostringstream body, entries;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bad argument %s\n", arg.c_str());
      return 2;
    }
    std::string key = arg.substr(0, eq), path = arg.substr(eq + 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "cannot compress %s\n", path.c_str());
      return 1;
    }
    body << "static const unsigned char k_asset_" << i << "[] = {";
    for (size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) body << "\n";
      body << static_cast<unsigned>(packed[b]) << ",";
    }
    body << "0};\n";
    entries << "  {\"" << key << "\", k_asset_" << i << ", " << packed_size << "u, " << data.size() << "u},\n";
  }
  std::ostringstream out;
  out << "// Generated at build time; do not edit.\n#include <cstddef>\n\n"
      << "struct BrelmantoPackedAsset { const char* key; const unsigned char* data; std::size_t size; "
         "std::size_t original_size; };\n\n"
      << body.str() << "\nstatic const BrelmantoPackedAsset k_assets[] = {\n"
      << entries.str() << "  {nullptr, nullptr, 0u, 0u}\n};\n\n"
      << "const BrelmantoPackedAsset* brelmanto_packed_assets() { return k_assets; }\n";
  std::string text = out.str();
  // Rewrite only when the text changed, so an unchanged page does not rebuild the library.
  std::ifstream old(argv[1], std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::ofstream o(argv[1], std::ios::binary | std::ios::trunc);
  o << text;
  return o ? 0 : 1;
}
