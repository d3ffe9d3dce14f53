# Regex website rules use RE2 (linear-time matching).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(vault_core PUBLIC PkgConfig::RE2)
