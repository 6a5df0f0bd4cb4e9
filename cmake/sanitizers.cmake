if(VELORAND_SANITIZE)
  string(REPLACE "," ";" _sans "${VELORAND_SANITIZE}")
  foreach(s IN LISTS _sans)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer)
  # Instrumentation multiplies compile time, UndefinedBehaviorSanitizer's most of all (a Beast
  # source takes six times as long as in the plain build at -O2 with full debug information).
  # -O1 with line tables keeps every report's stack readable at three fifths of that cost; these
  # flags come after the build type's, so they win.
  add_compile_options(-O1 -g1)
  # Instrumented code trips GCC's maybe-uninitialized analysis inside Boost headers.
  add_compile_options(-Wno-error=maybe-uninitialized)
  # GCC warns that TSan does not model Asio's atomic_thread_fence; the warning must not fail the build.
  if(VELORAND_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-error=tsan)
    # GCC 12 sees a use after free inside <stop_token> once TSan instruments it; a false alarm.
    add_compile_options(-Wno-error=use-after-free)
  endif()
endif()
