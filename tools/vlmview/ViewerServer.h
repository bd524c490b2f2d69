// `vlmview serve`: the interactive viewer. A loopback HTTP server answers the
// page's view requests through the plug-in's exports, as a CAD host would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlmview {

struct Plugin;

// Registers the files, serves the page and the API at 127.0.0.1:port (0
// picks a port) until SIGINT or SIGTERM, then frees the files. Returns the
// process exit code.
int Serve(Plugin& plugin, const std::vector<std::string>& files, uint16_t port);

}  // namespace vlmview
