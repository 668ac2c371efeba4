# Run by CPack on the staged files before it packs them: the sections a stripped executable
# still carries but nobody reads (compiler names, the .note section), as Debian's dh_strip does.
# Each package is staged in a folder of its own.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*")
find_program(objcopy NAMES objcopy REQUIRED)
foreach(program IN LISTS programs)
  if(NOT IS_SYMLINK "${program}")
    execute_process(COMMAND ${objcopy} --remove-section=.comment --remove-section=.note "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
