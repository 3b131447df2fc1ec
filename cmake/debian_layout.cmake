# Run by CPack on the staged tree before it makes the Debian package: puts
# what `cmake --install` laid out the way Debian's policy wants it. The
# manual page and the changelog are compressed with gzip -9n (no name or time
# inside, so the package is reproducible), the copyright file is added, and
# zsh's completion moves to the directory that Debian's zsh searches. A
# statically linked mox says so to lintian: the static link is deliberate,
# it spares each short command the loader's work.
set(root ${CPACK_TEMPORARY_DIRECTORY}/usr/share)
set(doc ${root}/doc/${CPACK_PACKAGE_NAME})

function(compress file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed (${status})")
  endif()
endfunction()

if(EXISTS ${root}/man/man1/mox.1)
  compress(${root}/man/man1/mox.1)
endif()

file(MAKE_DIRECTORY ${root}/zsh/vendor-completions)
file(RENAME ${root}/zsh/site-functions/_mox ${root}/zsh/vendor-completions/_mox)
file(REMOVE_RECURSE ${root}/zsh/site-functions)

file(COPY_FILE ${CPACK_MOX_DEBIAN_DIR}/copyright ${doc}/copyright)
string(TIMESTAMP MOX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CPACK_MOX_DEBIAN_DIR}/changelog.in ${doc}/changelog @ONLY)
compress(${doc}/changelog)

if(CPACK_MOX_STATIC)
  file(WRITE ${root}/lintian/overrides/${CPACK_PACKAGE_NAME}
       "${CPACK_PACKAGE_NAME}: statically-linked-binary [usr/bin/mox]\n")
endif()
