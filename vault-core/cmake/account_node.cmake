# Independent checks of the signed and sealed records with npm packages,
# installed at test time into the build folder.
add_executable(vault_core_account_records ${CMAKE_CURRENT_SOURCE_DIR}/tests/node_account/records.cpp)
target_link_libraries(vault_core_account_records PRIVATE vault_core)
vault_warnings(vault_core_account_records)

find_program(VAULT_NODE node)
find_program(VAULT_NPM npm)
if(VAULT_NODE AND VAULT_NPM)
  vault_node_packages(NAME account DIR_VAR account_node_dir PACKAGES
    @noble/curves@2.0.1 @noble/hashes@2.0.1 @noble/ciphers@2.0.1 @noble/post-quantum@0.5.2)
  # The script sits beside node_modules so that its imports resolve there.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tests/node_account/records_check.mjs
                 ${account_node_dir}/records_check.mjs COPYONLY)
  add_test(NAME account_records_xcheck
    COMMAND ${VAULT_NODE} ${account_node_dir}/records_check.mjs $<TARGET_FILE:vault_core_account_records>)
  set_tests_properties(account_records_xcheck PROPERTIES FIXTURES_REQUIRED account_npm TIMEOUT 120)
endif()
