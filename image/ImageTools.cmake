# The tools and compiler flags of the PE32+ image: clang for the UEFI x86-64
# target and lld-link. Included by the image build and by the tests that
# compile for the image target.
find_program(SETUP_MIRROR_IMAGE_CXX NAMES clang++-14 clang++ DOC "clang++ that targets x86_64-unknown-windows")
find_program(SETUP_MIRROR_IMAGE_LINKER NAMES lld-link-14 lld-link DOC "lld-link for the PE32+ image")

# No red zone (interrupts and the debugger share the stack), 16-bit wchar as
# UEFI text, no stack probes (the image has no __chkstk; the mirror routine's
# records live on its stack), and nothing from a C or C++ runtime.
set(SETUP_MIRROR_IMAGE_CXX_FLAGS
    --target=x86_64-unknown-windows-msvc -std=c++20 -O2
    -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -fshort-wchar -nostdlib -nostdinc++ -mno-stack-arg-probe -mgeneral-regs-only
    -Wall -Wextra -Werror=return-type -Wno-unused-parameter)

# Line tables and variables in the objects, as DWARF (the target's default
# would be CodeView, which only a PDB carries). It changes no code or data:
# the shipped link drops every .debug_ section.
set(SETUP_MIRROR_IMAGE_DEBUG_FLAGS -g -gdwarf-4)

# Link flags of every image (add_efi_image adds the subsystem and entry). /opt:ref and /opt:icf are spelled out because
# /debug would turn them off: the shipped image and its debug twin must lay
# out the same code and data.
set(SETUP_MIRROR_IMAGE_LINK_FLAGS /nologo /nodefaultlib /dynamicbase /opt:ref /opt:icf /incremental:no)

# The command that compiles one source for the image target, with the image's
# flags: efi_compile_command(<out-var> <source> <object>
#   [DEBUG_INFO] [INCLUDES <dir>...] [DEFINITIONS <-Dname=value>...] [COMPILE_FLAGS <flag>...])
function(efi_compile_command out source object)
  cmake_parse_arguments(PARSE_ARGV 3 arg "DEBUG_INFO" "" "INCLUDES;DEFINITIONS;COMPILE_FLAGS")
  set(command ${SETUP_MIRROR_IMAGE_CXX} ${SETUP_MIRROR_IMAGE_CXX_FLAGS} ${arg_COMPILE_FLAGS})
  if(arg_DEBUG_INFO)
    list(APPEND command ${SETUP_MIRROR_IMAGE_DEBUG_FLAGS})
  endif()
  foreach(dir IN LISTS arg_INCLUDES)
    list(APPEND command -I${dir})
  endforeach()
  list(APPEND command ${arg_DEFINITIONS} -c ${source} -o ${object})
  set(${out} ${command} PARENT_SCOPE)
endfunction()

# Objects for the UEFI x86-64 target, each source compiled once with the
# image's flags (efi_compile_command), for one or more images to link:
#   add_efi_objects(<out-var> OBJECT_DIR <dir> SOURCES <source>...
#     [DEBUG_INFO] [INCLUDES <dir>...] [DEFINITIONS <-D...>...] [COMPILE_FLAGS <flag>...] [BASE_DIR <dir>])
# Sources are named by their path below BASE_DIR (default CMAKE_SOURCE_DIR).
function(add_efi_objects out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEBUG_INFO" "OBJECT_DIR;BASE_DIR;LABEL"
                        "SOURCES;INCLUDES;DEFINITIONS;COMPILE_FLAGS")
  if(NOT arg_BASE_DIR)
    set(arg_BASE_DIR ${CMAKE_SOURCE_DIR})
  endif()
  set(debug_info)
  if(arg_DEBUG_INFO)
    set(debug_info DEBUG_INFO)
  endif()
  set(objects)
  foreach(source IN LISTS arg_SOURCES)
    file(RELATIVE_PATH relative ${arg_BASE_DIR} ${source})
    string(REGEX REPLACE "[/.]" "_" stem "${relative}")
    set(object ${arg_OBJECT_DIR}/${stem}.obj)
    efi_compile_command(compile ${source} ${object} ${debug_info}
                        INCLUDES ${arg_INCLUDES} DEFINITIONS ${arg_DEFINITIONS} COMPILE_FLAGS ${arg_COMPILE_FLAGS})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${compile} -MD -MF ${object}.d
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${arg_LABEL}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# A PE32+ image for the UEFI x86-64 target: every source compiled with the
# image's flags (add_efi_objects), linked with lld-link.
#   add_efi_image(<target> OUTPUT <file.efi> SOURCES <source>...
#     [OBJECTS <object>...]                       (from add_efi_objects, linked too)
#     [SUBSYSTEM <subsystem>] [ENTRY <symbol>]   (default: boot service driver, _ModuleEntryPoint)
#     [MAP <file.map>] [DEBUG_IMAGE <file.efi>]  (the same objects linked again with their DWARF)
#     [INCLUDES <dir>...] [DEFINITIONS <-D...>...] [COMPILE_FLAGS <flag>...] [LINK_FLAGS <flag>...] [ALL])
# The objects go to <target>.obj/ beside OUTPUT; sources are named by their
# path below BASE_DIR (default CMAKE_SOURCE_DIR).
function(add_efi_image target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT;SUBSYSTEM;ENTRY;MAP;DEBUG_IMAGE;BASE_DIR"
                        "SOURCES;OBJECTS;INCLUDES;DEFINITIONS;COMPILE_FLAGS;LINK_FLAGS")
  if(NOT arg_SUBSYSTEM)
    set(arg_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT arg_ENTRY)
    set(arg_ENTRY _ModuleEntryPoint)
  endif()
  if(NOT arg_BASE_DIR)
    set(arg_BASE_DIR ${CMAKE_SOURCE_DIR})
  endif()
  set(debug_info)
  if(arg_DEBUG_IMAGE)
    set(debug_info DEBUG_INFO)
  endif()
  get_filename_component(output_dir ${arg_OUTPUT} DIRECTORY)
  get_filename_component(output_name ${arg_OUTPUT} NAME)
  add_efi_objects(objects OBJECT_DIR ${output_dir}/${target}.obj SOURCES ${arg_SOURCES} ${debug_info}
                  INCLUDES ${arg_INCLUDES} DEFINITIONS ${arg_DEFINITIONS} COMPILE_FLAGS ${arg_COMPILE_FLAGS}
                  BASE_DIR ${arg_BASE_DIR} LABEL ${output_name})
  list(APPEND objects ${arg_OBJECTS})

  set(link ${SETUP_MIRROR_IMAGE_LINKER} ${SETUP_MIRROR_IMAGE_LINK_FLAGS}
           /subsystem:${arg_SUBSYSTEM} /entry:${arg_ENTRY} ${arg_LINK_FLAGS})
  set(outputs ${arg_OUTPUT})
  set(map_flag)
  if(arg_MAP)
    list(APPEND outputs ${arg_MAP})
    set(map_flag /map:${arg_MAP})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${link} /out:${arg_OUTPUT} ${map_flag} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${output_name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  if(arg_DEBUG_IMAGE)
    get_filename_component(debug_name ${arg_DEBUG_IMAGE} NAME)
    add_custom_command(
      OUTPUT ${arg_DEBUG_IMAGE}
      COMMAND ${link} /debug:dwarf /out:${arg_DEBUG_IMAGE} ${objects}
      DEPENDS ${objects}
      COMMENT "Linking ${debug_name}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND outputs ${arg_DEBUG_IMAGE})
  endif()
  set(all)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${outputs})
  set_target_properties(${target} PROPERTIES IMAGE_FILE ${arg_OUTPUT} MAP_FILE "${arg_MAP}"
                                             DEBUG_IMAGE_FILE "${arg_DEBUG_IMAGE}")
endfunction()
