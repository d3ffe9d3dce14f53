# The age test kit stores some vectors zlib-compressed; only the test reads them.
find_package(ZLIB REQUIRED)
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  CALL target_link_libraries vault_core_tests PRIVATE ZLIB::ZLIB)

# The CSV reader against the csv-spectrum corpus, installed at test time.
add_executable(vault_core_csv_corpus_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/csv/csv_corpus_check.cpp)
target_link_libraries(vault_core_csv_corpus_check PRIVATE vault_core)
vault_warnings(vault_core_csv_corpus_check)

find_program(VAULT_NPM npm)
if(VAULT_NPM)
  set(backup_node_dir ${CMAKE_BINARY_DIR}/node/backup)
  add_test(NAME backup_npm_install
    COMMAND ${VAULT_NPM} install --prefix ${backup_node_dir} --no-audit --no-fund
            --no-package-lock --loglevel=error csv-spectrum@2.0.0)
  set_tests_properties(backup_npm_install PROPERTIES FIXTURES_SETUP backup_npm TIMEOUT 300)
  add_test(NAME backup_csv_spectrum
    COMMAND vault_core_csv_corpus_check ${backup_node_dir}/node_modules/csv-spectrum)
  set_tests_properties(backup_csv_spectrum PROPERTIES FIXTURES_REQUIRED backup_npm TIMEOUT 60)
endif()
