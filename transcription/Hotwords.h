#pragma once
// The hotword list: one phrase per line of a UTF-8 text file, "#" comments.
#include <cstddef>
#include <string>
#include <vector>

// At most this many phrases of at most kMaxHotwordBytes bytes each are used.
inline constexpr std::size_t kMaxHotwords = 10000;
inline constexpr std::size_t kMaxHotwordBytes = 1024;

// The phrases of the hotword file at `path`; throws platform::NSErrorException
// when the file cannot be read as UTF-8 text. The number of phrases left out
// by the caps goes to *dropped when given. The file is read in pieces, never
// whole, so memory stays small whatever its size.
std::vector<std::string> readHotwords(const std::string& path, std::size_t* dropped = nullptr);
