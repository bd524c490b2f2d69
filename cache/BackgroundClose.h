// Closing pyramids off the host's thread: unmapping a large pyramid's views
// and closing (and so deleting) its files takes time in proportion to its
// size, which FreeBitmap and CloseExtDll must not make the host wait for.
#pragma once

#include <functional>
#include <memory>

#include "proxy/MapFileProxyBitmap.h"

namespace vlm {

// Takes `pyramid` (its top level; null does nothing) and closes it, every
// level below included, on a thread of its own, `vlm-close`, started when
// there is something to close and ended when nothing is left. The pyramid
// must no longer be published to readers. Closed on the calling thread when
// it holds no file, or when no thread can be started. Any thread.
void CloseInBackground(std::unique_ptr<MapFileProxyBitmap> pyramid);

// Waits until every pyramid handed to CloseInBackground so far is closed and
// the closing thread has ended.
void WaitForBackgroundCloses();

namespace detail {
// Run by the closing thread before each pyramid it closes (tests hold it
// there); empty for none.
void SetBackgroundCloseHook(std::function<void()> hook);
}  // namespace detail

}  // namespace vlm
