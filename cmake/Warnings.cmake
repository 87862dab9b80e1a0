# Warnings are errors everywhere; the sanitizer preset adds its flags through
# BSP_SANITIZE so that every target, the preload library included, agrees.
add_compile_options(-Wall -Wextra -Werror)

set(BSP_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(BSP_SANITIZE)
  add_compile_options(-fsanitize=${BSP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BSP_SANITIZE})
endif()
