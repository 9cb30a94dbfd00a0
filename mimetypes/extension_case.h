// Case and white space of database text: the lower-casing of extensions shared
// by the lower-case table and its lookups, and the white space that splits
// types lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mimetypes {

// Whether every byte of text is below 0x80.
bool is_ascii(std::string_view text);

// The lower-cased form of an extension: A-Z alone when every byte is below
// 0x80, otherwise each UTF-8 character by the C.UTF-8 Unicode case mapping;
// bytes that are not valid UTF-8 are copied unchanged.
std::string lower_extension(std::string_view text);

// Length in bytes of the white-space character starting at text[i] (ASCII
// space, tab, LF, VT, FF, CR or a Unicode white-space character), or 0.
std::size_t white_space_length(std::string_view text, std::size_t i);

}  // namespace mimetypes
