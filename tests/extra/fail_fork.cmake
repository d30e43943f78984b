# A library to preload into the demo whose fork() always fails.
add_library(fail_fork MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/fail_fork.c)
foreach(t IN ITEMS x_test_spine)
    if(TARGET ${t})
        add_dependencies(${t} fail_fork)
        target_compile_definitions(${t} PRIVATE PLOVIKA_FAIL_FORK="$<TARGET_FILE:fail_fork>")
    endif()
endforeach()
