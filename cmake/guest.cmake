# Guest programs: ARM code built with the arm-none-eabi cross compiler and
# packed into a title by pack-title.
#
#   orvane_add_guest_program(NAME SOURCES src... [CONTAINER ncch|ncsd|cia]
#                            [ROMFS folder] [COMPRESS] [THUMB] [PACK_ARGS args...])
#
# THUMB compiles the program's own sources (not the runtime) as Thumb code.
# ARMv6K's Thumb has no VFP instructions, so those objects use the soft-float
# calling convention and the link accepts the mix; such sources must pass no
# floating-point values across calls to the runtime.
#
# makes the target NAME, building NAME.elf, NAME.text.bin (the text section
# alone, written by objcopy as an independent check) and the container
# (NAME.cxi, NAME.3ds or NAME.cia) in the calling folder's build folder. The
# target's properties ORVANE_GUEST_ELF, ORVANE_GUEST_TEXT_BIN and
# ORVANE_GUEST_CONTAINER hold the three paths.
#
# ORVANE_GUEST_CC names the cross compiler (searched on PATH and in the
# system folders). Without it guest programs are skipped, unless
# ORVANE_REQUIRE_GUEST is on, which stops the configuration instead.

set(ORVANE_GUEST_RUNTIME_DIR ${CMAKE_CURRENT_LIST_DIR}/../guest/runtime)
get_filename_component(ORVANE_GUEST_RUNTIME_DIR ${ORVANE_GUEST_RUNTIME_DIR} ABSOLUTE)

set(ORVANE_GUEST_CFLAGS -march=armv6k -mfpu=vfp -mfloat-abi=hard -marm -O2
    -ffreestanding -nostdlib -fno-builtin -g -Wall -Wextra)

find_program(ORVANE_GUEST_CC arm-none-eabi-gcc DOC "ARM cross compiler for guest programs")
set(ORVANE_GUEST_FOUND FALSE)
if(ORVANE_GUEST_CC AND EXISTS "${ORVANE_GUEST_CC}")
  get_filename_component(orvane_guest_bin ${ORVANE_GUEST_CC} DIRECTORY)
  find_program(ORVANE_GUEST_OBJCOPY arm-none-eabi-objcopy HINTS ${orvane_guest_bin}
               DOC "objcopy of the ARM cross toolchain")
  if(ORVANE_GUEST_OBJCOPY AND EXISTS "${ORVANE_GUEST_OBJCOPY}")
    set(ORVANE_GUEST_FOUND TRUE)
  endif()
endif()

if(NOT ORVANE_GUEST_FOUND)
  if(ORVANE_REQUIRE_GUEST)
    message(FATAL_ERROR
      "arm-none-eabi-gcc not found (ORVANE_GUEST_CC is \"${ORVANE_GUEST_CC}\"): guest programs are "
      "required; install gcc-arm-none-eabi and binutils-arm-none-eabi (scripts/setup.sh does)")
  endif()
  message(STATUS "arm-none-eabi-gcc not found: guest programs are not built and their tests are skipped")
endif()

# Compiles each source into OUT/obj with the extra FLAGS (a list, may be
# empty) and puts the objects' paths in VAR.
function(orvane_guest_objects var name out flags)
  set(objects)
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME)
    set(object ${out}/obj/${stem}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${ORVANE_GUEST_CC} ${ORVANE_GUEST_CFLAGS} ${flags} -I${ORVANE_GUEST_RUNTIME_DIR}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling guest ${name}: ${stem}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${var} ${objects} PARENT_SCOPE)
endfunction()

function(orvane_add_guest_program name)
  cmake_parse_arguments(ARG "COMPRESS;THUMB" "CONTAINER;ROMFS" "SOURCES;PACK_ARGS" ${ARGN})
  if(NOT ORVANE_GUEST_FOUND)
    return()
  endif()
  if(NOT ARG_CONTAINER)
    set(ARG_CONTAINER ncch)
  endif()
  if(ARG_CONTAINER STREQUAL "ncch")
    set(extension cxi)
  elseif(ARG_CONTAINER STREQUAL "ncsd")
    set(extension 3ds)
  elseif(ARG_CONTAINER STREQUAL "cia")
    set(extension cia)
  else()
    message(FATAL_ERROR "orvane_add_guest_program(${name}): unknown CONTAINER ${ARG_CONTAINER}")
  endif()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(runtime_sources ${ORVANE_GUEST_RUNTIME_DIR}/crt0.S ${ORVANE_GUEST_RUNTIME_DIR}/svc.S
                      ${ORVANE_GUEST_RUNTIME_DIR}/print.c ${ORVANE_GUEST_RUNTIME_DIR}/ipc.c
                      ${ORVANE_GUEST_RUNTIME_DIR}/fs.c ${ORVANE_GUEST_RUNTIME_DIR}/gsp.c)
  set(thumb_flags)
  set(link_flags)
  if(ARG_THUMB)
    set(thumb_flags -mthumb -mfloat-abi=softfp)
    set(link_flags -Wl,--no-warn-mismatch)
  endif()
  # The runtime stays ARM; only the program's own sources follow THUMB.
  orvane_guest_objects(runtime_objects ${name} ${out} "" ${runtime_sources})
  orvane_guest_objects(program_objects ${name} ${out} "${thumb_flags}" ${ARG_SOURCES})
  set(objects ${runtime_objects} ${program_objects})

  set(elf ${out}/${name}.elf)
  set(text_bin ${out}/${name}.text.bin)
  set(container ${out}/${name}.${extension})
  set(linker_script ${ORVANE_GUEST_RUNTIME_DIR}/guest.ld)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${ORVANE_GUEST_CC} ${ORVANE_GUEST_CFLAGS} ${link_flags} -T ${linker_script} -o ${elf} ${objects} -lgcc
    DEPENDS ${objects} ${linker_script}
    COMMENT "Linking guest ${name}.elf"
    VERBATIM)
  add_custom_command(
    OUTPUT ${text_bin}
    COMMAND ${ORVANE_GUEST_OBJCOPY} -O binary -j .text ${elf} ${text_bin}
    DEPENDS ${elf}
    VERBATIM)

  set(pack_args --container ${ARG_CONTAINER} --title ${name} ${ARG_PACK_ARGS})
  set(pack_depends ${elf} pack-title)
  if(ARG_COMPRESS)
    list(APPEND pack_args --compress)
  endif()
  if(ARG_ROMFS)
    get_filename_component(romfs ${ARG_ROMFS} ABSOLUTE)
    file(GLOB_RECURSE romfs_files CONFIGURE_DEPENDS ${romfs}/*)
    list(APPEND pack_args --romfs ${romfs})
    list(APPEND pack_depends ${romfs_files})
  endif()
  add_custom_command(
    OUTPUT ${container}
    COMMAND pack-title ${pack_args} ${elf} ${container}
    DEPENDS ${pack_depends}
    COMMENT "Packing guest ${name}.${extension}"
    VERBATIM)

  add_custom_target(${name} ALL DEPENDS ${container} ${text_bin})
  set_target_properties(${name} PROPERTIES
    ORVANE_GUEST_ELF ${elf}
    ORVANE_GUEST_TEXT_BIN ${text_bin}
    ORVANE_GUEST_CONTAINER ${container})
endfunction()

# 3GX plugins:
#
#   orvane_add_guest_plugin(NAME SOURCES src...)
#
# makes the target NAME, linking the sources with the runtime's supervisor
# calls and printer at 0x07000100 by the plugin linker script, and writes two
# raw binaries: NAME.bin, the executable (code, read-only data and data, the
# BSS as zeros), and NAME.check.bin, the executable-check routine (the
# sources' ".check" section). The target's properties ORVANE_GUEST_PLUGIN_BIN
# and ORVANE_GUEST_PLUGIN_CHECK_BIN hold their paths; tests wrap them into a
# plugin file.
function(orvane_add_guest_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT ORVANE_GUEST_FOUND)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  orvane_guest_objects(objects ${name} ${out} "" ${ORVANE_GUEST_RUNTIME_DIR}/svc.S ${ORVANE_GUEST_RUNTIME_DIR}/print.c
                       ${ARG_SOURCES})
  set(elf ${out}/${name}.elf)
  set(bin ${out}/${name}.bin)
  set(check_bin ${out}/${name}.check.bin)
  set(linker_script ${ORVANE_GUEST_RUNTIME_DIR}/plugin.ld)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${ORVANE_GUEST_CC} ${ORVANE_GUEST_CFLAGS} -T ${linker_script} -o ${elf} ${objects} -lgcc
    DEPENDS ${objects} ${linker_script}
    COMMENT "Linking guest plugin ${name}.elf"
    VERBATIM)
  add_custom_command(
    OUTPUT ${bin} ${check_bin}
    COMMAND ${ORVANE_GUEST_OBJCOPY} -O binary -j .text -j .rodata -j .data ${elf} ${bin}
    COMMAND ${ORVANE_GUEST_OBJCOPY} -O binary -j .check ${elf} ${check_bin}
    DEPENDS ${elf}
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin} ${check_bin})
  set_target_properties(${name} PROPERTIES
    ORVANE_GUEST_PLUGIN_BIN ${bin}
    ORVANE_GUEST_PLUGIN_CHECK_BIN ${check_bin})
endfunction()
