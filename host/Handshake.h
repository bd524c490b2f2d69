// The version handshake and tear-down of the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "VlmGDAL.h"

namespace vlm {

inline constexpr int32_t APIVERSION = VLM_APIVERSION;

// Stores the callback, starts GDAL and builds the dynamic filter; an older
// host version is reported as an assertion failure, then served all the same.
uint32_t InitExtDll(int32_t apiVersion, HostPropertyCallback callback);
// Cancels the pyramid builds, waits for the worker to stop the one in
// progress, and gives GDAL back its error handler and CSV hook. Registered
// images stay as they are.
void CloseExtDll();

namespace detail {
// Where the assertion line goes; standard error when unset (empty function).
void SetAssertionSink(std::function<void(const std::string&)> sink);
}  // namespace detail

}  // namespace vlm
