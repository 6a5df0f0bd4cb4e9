add_compile_options(-Wall -Wextra -Wpedantic)
# Designated initializers leave the rest of an options struct at its defaults on purpose.
add_compile_options(-Wno-missing-field-initializers)
if(VELORAND_WERROR)
  add_compile_options(-Werror)
endif()
