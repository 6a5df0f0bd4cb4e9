if(VELORAND_SANITIZE)
  string(REPLACE "," ";" _sans "${VELORAND_SANITIZE}")
  foreach(s IN LISTS _sans)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer)
  # Instrumentation multiplies compile time, UndefinedBehaviorSanitizer's most of all: GCC then
  # spends most of a Beast source's compile optimising the instrumented code (66 s at -O1
  # against 38 s at -O0 for the HTTP server). Unoptimised code hides no access from either
  # sanitizer, and line tables keep every report's stack readable; these flags come after the
  # build type's, so they win.
  add_compile_options(-O0 -g1)
  # Instrumented code trips GCC's maybe-uninitialized analysis inside Boost headers.
  add_compile_options(-Wno-error=maybe-uninitialized)
  # GCC warns that TSan does not model Asio's atomic_thread_fence; the warning must not fail the build.
  if(VELORAND_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-error=tsan)
    # GCC 12 sees a use after free inside <stop_token> once TSan instruments it; a false alarm.
    add_compile_options(-Wno-error=use-after-free)
  endif()
endif()
