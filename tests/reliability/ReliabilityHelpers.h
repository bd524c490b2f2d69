// Helpers for the reliability tests: a temporary folder of the test's own as
// TMPDIR, the proxy files a process still holds, and scopes that cancel every
// injected fault on both ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "platform/FileMapping.h"
#include "support/TestSupport.h"

namespace vlmtest {

// Points the temporary folder (TMPDIR, TMP on Windows) at `folder` (which
// need not exist) for the scope's lifetime.
class ScopedTmpDirValue {
public:
    explicit ScopedTmpDirValue(const std::string& folder) : variable_(folder) {}
    ScopedTmpDirValue(const ScopedTmpDirValue&) = delete;
    ScopedTmpDirValue& operator=(const ScopedTmpDirValue&) = delete;

private:
    ScopedTempFolderVariable variable_;
};

// Cancels injected file, mapping and allocation faults when made and when left.
class ScopedNoFaults {
public:
    ScopedNoFaults() { Reset(); }
    ~ScopedNoFaults() { Reset(); }
    ScopedNoFaults(const ScopedNoFaults&) = delete;
    ScopedNoFaults& operator=(const ScopedNoFaults&) = delete;

    static void Reset() {
        vlm::detail::ClearFileMappingFaults();
        vlm::detail::SetPixelBufferAllocFailAfter(-1);
        vlm::detail::SetGdipAllocFailAfter(-1);
    }
};

}  // namespace vlmtest
