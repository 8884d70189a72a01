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

# Link flags of the image. /opt:ref and /opt:icf are spelled out because
# /debug would turn them off: the shipped image and its debug twin must lay
# out the same code and data.
set(SETUP_MIRROR_IMAGE_LINK_FLAGS
    /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
    /nodefaultlib /dynamicbase /opt:ref /opt:icf /incremental:no)
