# Full Unicode case mapping from ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(vault_core PRIVATE PkgConfig::ICU_UC)
