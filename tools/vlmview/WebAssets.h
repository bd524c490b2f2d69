// The viewer's static page (HTML, CSS, JavaScript), compiled into vlmview so
// the installed program needs no data folder. The table is generated at build
// time from tools/vlmview/web/.
#pragma once

#include <cstddef>
#include <string>

namespace vlmview {

struct WebAsset {
    const char* path;         // as requested, e.g. "/viewer.js"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The asset served at `path`, or null.
const WebAsset* FindWebAsset(const std::string& path);

}  // namespace vlmview
