#pragma once
// The hotword list: one phrase per line of a UTF-8 text file, "#" comments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A phrase of more than this many bytes is not used.
inline constexpr std::size_t kMaxHotwordBytes = 1024;
// At most this many bytes of the file are read: room for 10,000 phrases of
// the most bytes with blanks and comments between them, and a bound on the
// time it takes.
inline constexpr std::size_t kMaxHotwordFileBytes = 16 * 1024 * 1024;

// The phrases of the hotword file at `path`, at most `maxPhrases` of them
// (the speech engine's limit); throws platform::NSErrorException when it is
// not a regular file or cannot be read as UTF-8 text. The number of phrases
// left out by the caps goes to *dropped when given, and the bytes
// past kMaxHotwordFileBytes that were not read to *unread. The line the byte
// cap cuts is left out (and counted as dropped when it is a phrase). The file
// is read in pieces, never whole, so memory stays small whatever its size.
std::vector<std::string> readHotwords(const std::string& path, std::size_t maxPhrases,
                                      std::size_t* dropped = nullptr, std::uint64_t* unread = nullptr);
