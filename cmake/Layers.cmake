# Layers the build enforces. Every include is written from the repository root
# ("heap/HeapList.h"), but no target has the root itself on its include path:
# each target sees a view of the repository (a folder of symbolic links under
# the build tree) holding only the folders, or single headers, that it or the
# targets it links declare. An include of anything else fails to compile with
# "No such file or directory".

set(REPOSITORY_VIEWS ${CMAKE_BINARY_DIR}/views)

# link_repository_paths(<view> <repository> <path>...): makes <view> a folder
# of symbolic links to the given paths (folders or files) of <repository>.
function(link_repository_paths view repository)
  file(REMOVE_RECURSE ${view})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${repository}/${path})
      message(FATAL_ERROR "view ${view}: ${path} does not exist")
    endif()
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${repository}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
endfunction()

# repository_view(<target> <path>...): an INTERFACE target whose include path
# is a view holding the given repository paths (folders or files).
function(repository_view target)
  set(view ${REPOSITORY_VIEWS}/${target})
  link_repository_paths(${view} ${CMAKE_SOURCE_DIR} ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${view})
endfunction()

# driver_layer(<folder> [DEPENDS <layer>...]): the driver folder's own target,
# driver_<folder>: its sources as an object library that sees its own folder
# and the layers it depends on, and an INTERFACE target
# driver_<folder>_headers for the layers above it.
function(driver_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "DEPENDS")
  repository_view(driver_${folder}_headers ${folder})
  foreach(dependency IN LISTS layer_DEPENDS)
    target_link_libraries(driver_${folder}_headers INTERFACE driver_${dependency}_headers)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(sources)
    add_library(driver_${folder} OBJECT ${sources})
    target_link_libraries(driver_${folder} PRIVATE driver_${folder}_headers)
    target_compile_options(driver_${folder} PRIVATE ${DRIVER_COMPILE_OPTIONS})
    set_property(GLOBAL APPEND PROPERTY DRIVER_LAYERS driver_${folder})
  endif()
  set_property(GLOBAL APPEND PROPERTY DRIVER_SOURCES ${sources})
endfunction()

# model_layer(<folder> [DEPENDS <layer>...]): the platform model's folder
# sim/<folder> as its own object library, dxesim_<folder>, that sees its own
# folder, the model's layers it depends on and the binding layouts it shares
# with the driver (driver_bindings); and an INTERFACE target
# dxesim_<folder>_headers for the layers above it. An include of a layer
# above, or of a driver internal, fails to compile.
function(model_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "DEPENDS")
  repository_view(dxesim_${folder}_headers sim/${folder})
  target_link_libraries(dxesim_${folder}_headers INTERFACE driver_bindings)
  foreach(dependency IN LISTS layer_DEPENDS)
    target_link_libraries(dxesim_${folder}_headers INTERFACE dxesim_${dependency}_headers)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/${folder}/*.cpp)
  add_library(dxesim_${folder} OBJECT ${sources})
  target_link_libraries(dxesim_${folder} PRIVATE dxesim_${folder}_headers ${MODEL_PACKAGES})
  target_compile_options(dxesim_${folder} PRIVATE -Wall -Wextra)
  set_property(GLOBAL APPEND PROPERTY MODEL_LAYERS dxesim_${folder})
endfunction()
