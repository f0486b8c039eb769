# The device's compiler: Debian's g++-mingw-w64-i686 makes 32-bit x86 PE files. Only the compiler,
# the linker, windres and dlltool are used; the package's headers and libraries stay out
# (-nostdlib, our own platform headers and import libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(LYN_DEVICE_PREFIX i686-w64-mingw32)
set(CMAKE_CXX_COMPILER ${LYN_DEVICE_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${LYN_DEVICE_PREFIX}-windres)
set(CMAKE_DLLTOOL ${LYN_DEVICE_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${LYN_DEVICE_PREFIX}-objdump)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compiler checks would link a program with the C runtime, which the device build never uses.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
