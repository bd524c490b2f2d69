// Giving back the memory of an image's cached bitmaps.
#pragma once

namespace vlm {

// With `release` true, empties the five bitmap slots of a registered image.
void ReleaseResources(const wchar_t* fileName, bool release);
// Accepted and ignored.
void CancelReleaseResources(void* ignored);

}  // namespace vlm
