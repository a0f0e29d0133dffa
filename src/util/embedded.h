#pragma once
// Files embedded into the binary at build time (see cmake/Embed.cmake).
// Each module declares the symbols it embeds here.

#include <string_view>

namespace moxel::embedded {}
