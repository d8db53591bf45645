# The toolchain of the test firmware, as a firmware project has one: the ARM
# cross compiler for a Cortex-M3, bare metal (no operating system, so CMake
# checks the compiler with a static library, which needs no startup code).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m3 -mthumb -ffunction-sections -fdata-sections")
