# GLSL shaders compiled to SPIR-V at build time and embedded in a header.
#
#   orvane_spirv_header(<target>
#     ENV <Vulkan target environment, for example vulkan1.3>
#     HEADER <header path relative to the generated include folder>
#     [NAMESPACE <C++ namespace of the arrays>]
#     SOURCES <GLSL files; the stage comes from the extension>...)
#
# Each source is compiled with glslangValidator for the environment and the
# result checked with spirv-val for the same environment; a shader that does
# not compile or validate fails the build. The header holds one
# `inline constexpr std::uint32_t <name>[]` per source, <name> being the file
# name with every character other than a letter or a digit turned into "_"
# ("screen.frag" gives screen_frag). It lies under
# ${CMAKE_CURRENT_BINARY_DIR}/generated, which the target gets as a private
# include folder. Sources may `#include` files next to them
# (GL_GOOGLE_include_directive); the compiler's dependency file makes a
# change to those rebuild the shader too.
find_program(ORVANE_GLSLANG glslangValidator REQUIRED)
find_program(ORVANE_SPIRV_VAL spirv-val REQUIRED)
set(ORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# The header of both kinds: INPUTS embedded as NAMES by embed.cmake, made
# before <target> builds and found through its private include folder.
function(orvane_embed_header target kind header_path namespace inputs names comment)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(header ${generated}/${header_path})
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} "-DKIND=${kind}" "-DINPUTS=${inputs}" "-DNAMES=${names}" "-DHEADER=${header}"
            "-DNAMESPACE=${namespace}" -P ${ORVANE_EMBED_SCRIPT}
    DEPENDS ${inputs} ${ORVANE_EMBED_SCRIPT}
    COMMENT "${comment} ${header_path}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${target}_${header_path}" header_target)
  add_custom_target(${header_target} DEPENDS ${header})
  add_dependencies(${target} ${header_target})
  target_include_directories(${target} PRIVATE ${generated})
endfunction()

function(orvane_spirv_header target)
  cmake_parse_arguments(ARG "" "ENV;HEADER;NAMESPACE" "SOURCES" ${ARGN})
  if(NOT ARG_ENV OR NOT ARG_HEADER OR NOT ARG_SOURCES)
    message(FATAL_ERROR "orvane_spirv_header(${target}) needs ENV, HEADER and SOURCES")
  endif()
  set(spirv_dir ${CMAKE_CURRENT_BINARY_DIR}/spirv)
  file(MAKE_DIRECTORY ${spirv_dir})
  set(modules "")
  set(names "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(file_name ${source} NAME)
    string(MAKE_C_IDENTIFIER ${file_name} name)
    set(module ${spirv_dir}/${name}.spv)
    add_custom_command(OUTPUT ${module}
      COMMAND ${ORVANE_GLSLANG} -V --target-env ${ARG_ENV} --quiet --depfile ${module}.d -o ${module} ${source}
      COMMAND ${ORVANE_SPIRV_VAL} --target-env ${ARG_ENV} ${module}
      MAIN_DEPENDENCY ${source}
      DEPFILE ${module}.d
      COMMENT "Compiling and validating ${file_name}"
      VERBATIM)
    list(APPEND modules ${module})
    list(APPEND names ${name})
  endforeach()
  orvane_embed_header(${target} spirv ${ARG_HEADER} "${ARG_NAMESPACE}" "${modules}" "${names}" "Embedding SPIR-V in")
endfunction()

# GLSL sources handed to an OpenGL driver as text, embedded in a header.
#
#   orvane_glsl_text_header(<target>
#     HEADER <header path relative to the generated include folder>
#     [NAMESPACE <C++ namespace of the texts>]
#     SOURCES <GLSL files>...)
#
# The header holds one `inline constexpr char <name>[]` per source, named as
# orvane_spirv_header names its arrays, holding the file's text unchanged.
function(orvane_glsl_text_header target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "SOURCES" ${ARGN})
  if(NOT ARG_HEADER OR NOT ARG_SOURCES)
    message(FATAL_ERROR "orvane_glsl_text_header(${target}) needs HEADER and SOURCES")
  endif()
  set(files "")
  set(names "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(file_name ${source} NAME)
    string(MAKE_C_IDENTIFIER ${file_name} name)
    list(APPEND files ${source})
    list(APPEND names ${name})
  endforeach()
  orvane_embed_header(${target} text ${ARG_HEADER} "${ARG_NAMESPACE}" "${files}" "${names}" "Embedding GLSL text in")
endfunction()
