# orbpoa_add_idl(<target> <file.idl>... [INCLUDE_DIRS <dir>...])
#
# Compiles each IDL file with orbpoa-idl into <build dir of the target>/
# <target>_idl (x.idl gives x.h and x.cpp there), adds the sources to the
# target and the directory to its include path (PUBLIC, so that programs
# linking the target include the headers too). The directory of each IDL
# file and the INCLUDE_DIRS are searched for included IDL files. A file is
# compiled again when it or anything it includes changes, and when the
# compiler does. The target links orbpoa::orbpoa as usual.
#
# ORBPOA_IDL_COMPILER names the orbpoa-idl command; the package
# configuration and this project's top CMakeLists.txt set it.

function(orbpoa_add_idl target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "INCLUDE_DIRS")
  if(NOT ORBPOA_IDL_COMPILER)
    message(FATAL_ERROR "orbpoa_add_idl: ORBPOA_IDL_COMPILER is not set")
  endif()
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(out ${bin_dir}/${target}_idl)
  file(MAKE_DIRECTORY ${out})
  set(include_args)
  foreach(dir ${ARG_INCLUDE_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_args -I ${dir})
  endforeach()
  get_filename_component(compiler_dir ${ORBPOA_IDL_COMPILER} DIRECTORY)
  file(GLOB_RECURSE backend CONFIGURE_DEPENDS ${compiler_dir}/orbpoa_be/*.py
       ${compiler_dir}/../share/orbpoa/idl/orbpoa_be/*.py)
  foreach(idl ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(abs ${idl} ABSOLUTE)
    get_filename_component(base ${idl} NAME_WE)
    get_filename_component(dir ${abs} DIRECTORY)
    add_custom_command(
      OUTPUT ${out}/${base}.h ${out}/${base}.cpp
      COMMAND ${ORBPOA_IDL_COMPILER} -o ${out} -I ${dir} ${include_args}
              --depfile ${out}/${base}.d ${abs}
      DEPENDS ${abs} ${ORBPOA_IDL_COMPILER} ${backend}
      DEPFILE ${out}/${base}.d
      COMMENT "orbpoa-idl ${idl}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${base}.cpp ${out}/${base}.h)
  endforeach()
  target_include_directories(${target} PUBLIC ${out})
endfunction()
