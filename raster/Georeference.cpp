// Placeholder until the georeferencing queries land.
#include "raster/Georeference.h"

namespace vlm {
bool IsGetPosAvailable(const wchar_t*) { return false; }
bool GetPos(const wchar_t*, double* a, double* b, double* c, double* d, double* e, double* f) {
    *a = 1.0; *b = 0.0; *c = 0.0; *d = 1.0; *e = 0.0; *f = 0.0;
    return false;
}
}  // namespace vlm
