# Applied per target so third-party code is not held to our warning level.
function(kestrin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
    if(KESTRIN_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
