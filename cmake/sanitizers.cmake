if(VELORAND_SANITIZE)
  string(REPLACE "," ";" _sans "${VELORAND_SANITIZE}")
  foreach(s IN LISTS _sans)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer)
  # Instrumented code trips GCC's maybe-uninitialized analysis inside Boost headers.
  add_compile_options(-Wno-error=maybe-uninitialized)
  # GCC warns that TSan does not model Asio's atomic_thread_fence; the warning must not fail the build.
  if(VELORAND_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-error=tsan)
    # GCC 12 sees a use after free inside <stop_token> once TSan instruments it; a false alarm.
    add_compile_options(-Wno-error=use-after-free)
  endif()
endif()
