// Placeholder until the start-up and filters land.
#include "host/RasterStartup.h"

#include <gdal.h>

namespace vlm {
const wchar_t kBuiltInFilter[] = L"";
void StartRasterLibrary() { GDALAllRegister(); }
void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag) {
    if (buffer != nullptr && count > 0) buffer[0] = L'\0';
    if (flag != nullptr) *flag = true;
}
void GetFilter(wchar_t*, int32_t) {}
}  // namespace vlm
