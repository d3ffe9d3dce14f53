# cmake -DIN=<numbered EFF list> -DOUT=<C++ file> -P word_list.cmake
# Writes the word list as one text, one word per line with a final line break,
# after checking it is the expected list.
file(STRINGS "${IN}" lines)
set(words "")
set(text "")
set(hyphenated 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[1-6][1-6][1-6][1-6][1-6]\t([a-z]+(-[a-z]+)?)$")
    message(FATAL_ERROR "${IN}: unexpected line '${line}'")
  endif()
  set(word "${CMAKE_MATCH_1}")
  if(word MATCHES "-")
    math(EXPR hyphenated "${hyphenated} + 1")
  endif()
  list(APPEND words "${word}")
  string(APPEND text "${word}\n")
endforeach()
list(LENGTH words count)
if(NOT count EQUAL 7776)
  message(FATAL_ERROR "${IN}: ${count} words, expected 7776")
endif()
if(NOT hyphenated EQUAL 4)
  message(FATAL_ERROR "${IN}: ${hyphenated} hyphenated words, expected 4")
endif()
set(sorted ${words})
list(SORT sorted)
list(GET words 0 first)
list(GET words -1 last)
if(NOT sorted STREQUAL words OR NOT first STREQUAL "abacus" OR NOT last STREQUAL "zoom")
  message(FATAL_ERROR "${IN}: not the alphabetical list from abacus to zoom")
endif()
string(LENGTH "${text}" size)
if(NOT size EQUAL 62144)
  message(FATAL_ERROR "${IN}: word text is ${size} bytes, expected 62144")
endif()
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.
#include <cstddef>

namespace vault_core::secret_key::detail {
extern const char kWordListText[];
extern const std::size_t kWordListTextSize;
const char kWordListText[] = R\"words(${text})words\";
const std::size_t kWordListTextSize = ${size};
}  // namespace vault_core::secret_key::detail
")
