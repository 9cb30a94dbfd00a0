// The content sniffer: a content type from the first bytes of a file, for
// files whose extension names no type.
#pragma once

#include <cstddef>
#include <string_view>

namespace mimetypes {

// The sniffer looks at no more than this many leading bytes.
inline constexpr std::size_t sniff_window = 512;

// The content type the first bytes of data suggest; never empty, falling back
// to "application/octet-stream". Allocates nothing and keeps no state.
std::string_view sniff(std::string_view data);

}  // namespace mimetypes
