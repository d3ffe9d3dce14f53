# Cross-checks of the item tools against independent npm packages. The
# packages are installed at test time into the build folder.
add_executable(vault_core_xcheck ${CMAKE_CURRENT_SOURCE_DIR}/tests/node/xcheck.cpp)
target_link_libraries(vault_core_xcheck PRIVATE vault_core)
vault_warnings(vault_core_xcheck)

find_program(VAULT_NODE node)
find_program(VAULT_NPM npm)
if(VAULT_NODE AND VAULT_NPM)
  vault_node_packages(NAME tools DIR_VAR tools_node_dir PACKAGES
    otpauth@9.6.0 tldts@7.6.8 @simplewebauthn/server@13.3.3)
  # The scripts sit beside node_modules so that their imports resolve there;
  # webauthn_verify.mjs is the shared passkey check (also of src/tests/passkey).
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tests/node/webauthn_verify.mjs
                 ${tools_node_dir}/webauthn_verify.mjs COPYONLY)
  file(GLOB tools_checks CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/node/*_check.mjs)
  foreach(script ${tools_checks})
    get_filename_component(check ${script} NAME_WE)
    configure_file(${script} ${tools_node_dir}/${check}.mjs COPYONLY)
    add_test(NAME tools_xcheck_${check}
      COMMAND ${VAULT_NODE} ${tools_node_dir}/${check}.mjs $<TARGET_FILE:vault_core_xcheck>)
    set_tests_properties(tools_xcheck_${check} PROPERTIES FIXTURES_REQUIRED tools_npm TIMEOUT 120)
  endforeach()
endif()
