// Georeferencing queries answered from a file's affine geotransform. Each call
// opens a dataset of its own (ANSI conversion of the name) and closes it before
// returning; nothing is remembered and no lock is taken.
#pragma once

namespace vlm {

// True when the file opens and GDAL reports a geotransform for it.
bool IsGetPosAvailable(const wchar_t* fileName);
// Writes pixel width, x per row, y per column, pixel height, x and y of the
// top-left corner; 1, 0, 0, 1, 0, 0 when the file does not open. True as for
// IsGetPosAvailable; without a geotransform the outputs are GDAL's default
// (1, 0, 0, 1, 0, 0 as well). All six addresses must be valid.
bool GetPos(const wchar_t* fileName, double* a, double* b, double* c, double* d, double* e,
            double* f);

}  // namespace vlm
