# Regex website rules use RE2 (linear-time matching).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(vault_core PUBLIC PkgConfig::RE2)
# Look-alike names: IDNA labels decoded and confusable skeletons from ICU.
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
target_link_libraries(vault_core PRIVATE PkgConfig::ICU_I18N)
