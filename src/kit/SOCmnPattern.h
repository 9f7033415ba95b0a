#pragma once
// OPC wildcard matching (the rules of Visual Basic's Like operator):
//   *        any sequence of characters, also none
//   ?        any single character
//   #        any single digit 0-9
//   [list]   any single character in the list; a-z in the list is a range, '-' first or last
//            stands for itself; "[]" is an empty piece (matches no character, consumes none)
//   [!list]  any single character not in the list ("[!]": any single character)
//   other    the character itself ("[*]", "[?]", "[#]" and "[[]" match the literal character)
// A pattern with an unclosed '[' matches nothing. Text and pattern are UTF-8 and compared by
// code point; without case sensitivity letters of ASCII, Latin-1 and Latin Extended-A match in
// either case. The time taken grows with text length times pattern length, whatever the pattern.
//
// Thread contract: a pure function; any thread.
#include <string_view>

bool kitMatchPattern(std::string_view text, std::string_view pattern, bool caseSensitive);
