# vorlith_warnings(<target>)
# Warnings belong to our own targets only: third-party code compiled into a
# target through its headers is already marked as system headers, and flags
# added globally would also reach code we do not own.
option(VORLITH_WERROR "Treat warnings in our targets as errors" OFF)

function(vorlith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VORLITH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
