# Listening: segmenter throughput (Google Benchmark; `--once=SECONDS` runs one pass for callgrind).
find_package(benchmark REQUIRED)
add_executable(audio_segmenter_bench ${CMAKE_CURRENT_LIST_DIR}/audio_segmenter_bench.cpp)
target_link_libraries(audio_segmenter_bench PRIVATE quorvane_audio benchmark::benchmark)
