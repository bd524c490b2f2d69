// Georeferencing queries answered from a file's affine geotransform.
#pragma once

namespace vlm {

bool IsGetPosAvailable(const wchar_t* fileName);
// Writes pixel width, x per row, y per column, pixel height, x and y of the
// top-left corner; 1, 0, 0, 1, 0, 0 when the file does not open.
bool GetPos(const wchar_t* fileName, double* a, double* b, double* c, double* d, double* e,
            double* f);

}  // namespace vlm
