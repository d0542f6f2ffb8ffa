# The reference for the cold-start benchmark: one bare WebKitGTK window, measured beside the program.
pkg_check_modules(QUORVANE_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::QUORVANE_BENCH_WEBKIT)

# The island tracker's 16 ms tick alone, for the same benchmark.
add_executable(bare_tick ${CMAKE_CURRENT_LIST_DIR}/bare_tick.cpp)
target_link_libraries(bare_tick PRIVATE PkgConfig::QUORVANE_BENCH_WEBKIT)
