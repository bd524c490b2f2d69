// Where vlmview looks for the plug-in when no --plugin is given.
#pragma once

#include <string>

// The installed plug-in beside an installed vlmview (found from the program's
// own location), else the plug-in of the build tree vlmview was built in.
std::string DefaultPluginPath();
