# The driver's host build: every driver folder its own target (cmake/Layers.cmake)
# with the layers it may use, all linked with arch/host into one shared object
# that the platform model loads afresh for every boot (so every boot starts
# from the module state the image holds).
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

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

# `make coverage`: the driver's objects count their lines and branches for
# gcov; the counts are written when the platform model unloads an image.
option(SETUP_MIRROR_COVERAGE "Build the host image with line and branch coverage counters" OFF)
if(SETUP_MIRROR_COVERAGE)
  list(APPEND DRIVER_COMPILE_OPTIONS --coverage)
endif()

# From the bottom up; a folder may include only itself and what it lists.
driver_layer(include)
driver_layer(halt DEPENDS include)
driver_layer(format DEPENDS include)
driver_layer(heap DEPENDS halt include)
driver_layer(debug_print DEPENDS format halt heap include)
driver_layer(s3lib DEPENDS debug_print halt include)
driver_layer(setup_mirror DEPENDS include)
# The entry point and the start-up order sit on top; nothing includes core/.
driver_layer(core DEPENDS setup_mirror s3lib debug_print heap include)
get_property(DRIVER_SOURCES GLOBAL PROPERTY DRIVER_SOURCES)
get_property(driver_layers GLOBAL PROPERTY DRIVER_LAYERS)

# The host implementation of processor access: forwards to the machine model.
repository_view(driver_arch_host_headers arch/host)
target_link_libraries(driver_arch_host_headers INTERFACE driver_include_headers)

# The loadable host image. -Bsymbolic keeps the image's references to its own
# symbols inside the image, as in a PE image.
set(driver_objects)
foreach(layer IN LISTS driver_layers)
  list(APPEND driver_objects $<TARGET_OBJECTS:${layer}>)
endforeach()
add_library(SetupMirrorDriver SHARED ${driver_objects} ${CMAKE_SOURCE_DIR}/arch/host/HostCpu.cpp)
target_link_libraries(SetupMirrorDriver PRIVATE driver_arch_host_headers)
target_compile_options(SetupMirrorDriver PRIVATE ${DRIVER_COMPILE_OPTIONS})
target_link_options(SetupMirrorDriver PRIVATE -Wl,-Bsymbolic)
# Linked as C: the image carries no C++ runtime.
set_target_properties(SetupMirrorDriver PROPERTIES LINKER_LANGUAGE C)
# (A sanitized image leaves the sanitizer's runtime to the program that loads it.)
if(NOT SETUP_MIRROR_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  target_link_options(SetupMirrorDriver PRIVATE -Wl,--no-undefined)
endif()
if(SETUP_MIRROR_COVERAGE)
  target_link_options(SetupMirrorDriver PRIVATE --coverage)
endif()

# What the platform model shares with the driver: the UEFI types and service
# tables, the processor access seam, the binding layouts of the protocols
# and data that the model's modules exchange with the driver, and each halting
# library's table of halt sites (for the readable log). Never a driver
# internal.
repository_view(driver_bindings
  include/UefiBaseTypes.h include/UefiServices.h include/ListEntry.h include/SetupRecords.h
  include/ByteAccess.h include/ProcessorAccess.h
  arch/host/HostCpu.h
  heap/HeapLayouts.h
  include/HaltSite.h halt/WidthAccessHaltSites.h heap/HeapHaltSites.h s3lib/S3LibHaltSites.h
  s3lib/PcdProtocol.h s3lib/SmmCommunication.h s3lib/S3LibPrivateData.h)

# Tests, benchmarks and fuzz targets work on the driver's internals: they see
# the whole repository.
add_library(repository_root INTERFACE)
target_include_directories(repository_root INTERFACE ${CMAKE_SOURCE_DIR})
