# The built-in word list, generated at build time from the diceware package's
# copy of the EFF long word list.
set(VAULT_WORD_LIST_SOURCE "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"
    CACHE FILEPATH "EFF long word list (numbered lines) the built-in word list is made from")
if(NOT EXISTS "${VAULT_WORD_LIST_SOURCE}")
  message(FATAL_ERROR "Word list ${VAULT_WORD_LIST_SOURCE} not found: install the Debian package diceware")
endif()
set(VAULT_WORD_LIST_CPP "${CMAKE_CURRENT_BINARY_DIR}/generated/word_list_data.cpp")
add_custom_command(
  OUTPUT "${VAULT_WORD_LIST_CPP}"
  COMMAND "${CMAKE_COMMAND}" "-DIN=${VAULT_WORD_LIST_SOURCE}" "-DOUT=${VAULT_WORD_LIST_CPP}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen/word_list.cmake"
  DEPENDS "${VAULT_WORD_LIST_SOURCE}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen/word_list.cmake"
  COMMENT "Generating the built-in word list"
  VERBATIM)
target_sources(vault_core PRIVATE "${VAULT_WORD_LIST_CPP}")
