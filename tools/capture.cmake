# The offline renderer of the README's gallery: chosen frames of a simulated 60 fps run, as PNGs.
add_executable(capture ${CMAKE_CURRENT_LIST_DIR}/capture.cpp)
target_link_libraries(capture PRIVATE plovika_core png_write)
