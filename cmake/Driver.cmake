# The driver's host build: the freestanding sources of every subsystem plus
# arch/host, as one shared object that the platform model loads afresh for
# every boot (so every boot starts from the module state the image holds).

set(DRIVER_SUBSYSTEMS core setup_mirror heap s3lib diag)
set(DRIVER_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/include)
foreach(dir IN LISTS DRIVER_SUBSYSTEMS)
  list(APPEND DRIVER_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/${dir})
endforeach()

set(DRIVER_SOURCES)
foreach(dir IN LISTS DRIVER_SUBSYSTEMS)
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND DRIVER_SOURCES ${dir_sources})
endforeach()

# The same rules as the image: no exceptions, RTTI, C++ runtime, static
# constructors or floating point; only the compiler's own C headers.
set(DRIVER_COMPILE_OPTIONS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
    -fno-builtin -Wall -Wextra -Werror=return-type -Wno-unused-parameter)
# GCC gives inline variables (the GUIDs, the constant tables) unique binding,
# which makes the loader keep the image mapped after dlclose: every boot would
# then inherit the previous boot's module state.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND DRIVER_COMPILE_OPTIONS -fno-gnu-unique)
endif()

add_library(driver_objects OBJECT ${DRIVER_SOURCES})
target_include_directories(driver_objects PUBLIC ${DRIVER_INCLUDE_DIRS})
target_compile_options(driver_objects PRIVATE ${DRIVER_COMPILE_OPTIONS})

# The loadable host image. -Bsymbolic keeps the image's references to its own
# symbols inside the image, as in a PE image.
add_library(SetupMirrorDriver SHARED $<TARGET_OBJECTS:driver_objects> ${CMAKE_SOURCE_DIR}/arch/host/HostCpu.cpp)
target_include_directories(SetupMirrorDriver PUBLIC ${DRIVER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/arch/host)
target_compile_options(SetupMirrorDriver PRIVATE ${DRIVER_COMPILE_OPTIONS})
target_link_options(SetupMirrorDriver PRIVATE -Wl,-Bsymbolic)
# Linked as C: the image carries no C++ runtime.
set_target_properties(SetupMirrorDriver PROPERTIES LINKER_LANGUAGE C)
if(NOT SETUP_MIRROR_SANITIZE)
  target_link_options(SetupMirrorDriver PRIVATE -Wl,--no-undefined)
endif()

# Headers only, for the model and the tests that speak the driver's layouts.
add_library(driver_headers INTERFACE)
target_include_directories(driver_headers INTERFACE ${DRIVER_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/arch/host)
