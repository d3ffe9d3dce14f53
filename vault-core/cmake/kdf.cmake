# Argon2id (reference library) and Unicode normalisation for password hashing.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
target_link_libraries(vault_core PUBLIC PkgConfig::ARGON2 PkgConfig::UTF8PROC)
