# Runs the cross-built Windows programs under Wine, with a prefix inside the build folder:
# build/<preset>/wine-run, written whenever the Windows build is configured. Only the tests
# need Wine; without them, a machine without Wine still builds and packs, and wine-run looks
# for wine when it is run.
if(SILNIA_TESTS)
  find_program(SILNIA_WINE NAMES wine wine64 REQUIRED)
else()
  find_program(SILNIA_WINE NAMES wine wine64)
endif()
if(SILNIA_WINE)
  set(SILNIA_WINE_COMMAND ${SILNIA_WINE})
else()
  set(SILNIA_WINE_COMMAND wine)
endif()
set(SILNIA_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
# The server, which the Windows suite keeps running from its first test to its last.
find_program(SILNIA_WINESERVER NAMES wineserver wineserver-stable wineserver64 PATHS /usr/lib/wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
