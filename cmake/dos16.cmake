# Toolchain for QUILLBAR.EXE, the 16-bit DOS program, from the system's GCC:
#   cmake -S . -B build-dos --toolchain cmake/dos16.cmake && cmake --build build-dos
# Needs the 32-bit headers of g++-multilib; nothing is linked from the system's
# libraries (they are 32-bit code): the program brings its own small runtime.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER g++)
endif()
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "The DOS program is built for size")
set(QB_DOS_TARGET ON CACHE BOOL "Build the 16-bit DOS program" FORCE)
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-pic -fno-exceptions -fno-rtti -fno-threadsafe-statics \
-fno-asynchronous-unwind-tables -fno-stack-protector -fomit-frame-pointer \
-fno-tree-loop-distribute-patterns -mpreferred-stack-boundary=2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -Wl,--gc-sections -Wl,-u,_start")
