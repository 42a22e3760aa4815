if(KESTRIN_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KESTRIN_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT KESTRIN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KESTRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

# libFuzzer is steered by the coverage of the code under test, not only by that of the target's
# own file: everything a fuzz target links is instrumented.
if(KESTRIN_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
