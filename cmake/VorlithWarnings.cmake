# vorlith_warnings(<target>)
# Warnings belong to our own targets only: third-party code compiled into a
# target through its headers is already marked as system headers, and flags
# added globally would also reach code we do not own.
option(VORLITH_WERROR "Treat warnings in our targets as errors" OFF)

function(vorlith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # At -O2, g++ 12 warns from its optimiser about code it inlined from the
  # standard library and Asio: std::optional members it believes unset, and
  # Asio's recycled coroutine frames, freed by their own operator delete.
  # Both are known false reports of that compiler. The test trees compile
  # with clang, whose own checks of uninitialised reads and of mismatched
  # new and delete keep watching our code.
  target_compile_options(${target} PRIVATE
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-maybe-uninitialized;-Wno-mismatched-new-delete>")
  if(VORLITH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vorlith_asio_under_tsan(<component>)
# Asio's handler invocation carries std::atomic_thread_fence, which GCC's
# thread sanitizer cannot instrument and reports (-Wtsan) in every file that
# completes an Asio operation. Nothing relies on those fences being seen:
# a handler posted from another thread crosses the scheduler's mutex, which
# the sanitizer does see. For a component that runs Asio and its tests.
function(vorlith_asio_under_tsan name)
  if(VORLITH_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-tsan)
    if(TARGET ${name}-tests)
      target_compile_options(${name}-tests PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()
