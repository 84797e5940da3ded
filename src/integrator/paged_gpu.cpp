#include "integrator/paged_gpu.h"

namespace brelmanto {

Result<std::unique_ptr<PagedExportSession>> build_paged_gpu_source(PagedSource source, const PagedSwitches& switches,
                                                                    PagedGpuContext& context) {
  (void)source;
  (void)switches;
  (void)context;
  return fail("按源精度导出尚不可用，请将导出地形精度设为“预览”");
}

}  // namespace brelmanto
