// Downsampling of one pyramid level into the next by area averaging
// (proxy/AreaAverage.h): one pass over the parent's rows, or for an exact
// halving bands of rows on several threads.
//
// The four level functions are called by BuildLevel with the new level's lock
// and the locks of every level above held; they take no lock themselves.
#pragma once

#include <cstdint>

namespace vlm {

class MapFileProxyBitmap;
struct BuildProgress;

// Make `level` (width x height, empty) from `parent` (finished, same pixel
// format): create its file, then one pass over the parent's rows through two
// iterators. True when the level's file exists and every row of it was
// written. False, with nothing done, when the parent has another format, is
// smaller than the level, has more than 2^32 pixels, or the file cannot be
// made (both sizes below 128, zero size). False, with the file kept, when the
// pass could not finish (a view failed, or the level or one above it was
// marked closed). Throws std::bad_alloc when the sums cannot be allocated.
// `progress`, when not null, counts the source rows read. With `threads`
// above 1 an exact halving (the parent twice the level's width and height)
// runs on that many threads over bands of rows (the calling thread and
// helpers inheriting its priority, which pause while a host read is in
// progress); every row is the same as on one thread. DownsampleARGB32 of a
// parent that is AlphaWeighted weights colours by alpha
// (MakeAlphaWeightedAverager).
bool DownsampleRGB24(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                     uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleARGB32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleCMYK32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleGray16(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);

}  // namespace vlm
