# How Kelvo installs like a desktop program, and the Debian package built from
# that installation with CPack. The program lands in bin/, its window module in
# lib/kelvo/; the program finds the module relative to itself, so the same tree
# works under /usr, /usr/local or an unpacked package root.
include(GNUInstallDirs)

# The version the program reports and the one the package carries must agree.
file(STRINGS ${CMAKE_SOURCE_DIR}/base/home.h version_line REGEX "APP_VERSION = \"[^\"]*\"")
string(REGEX MATCH "\"([^\"]*)\"" version_match "${version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "base/home.h says version ${CMAKE_MATCH_1}, CMakeLists.txt says ${PROJECT_VERSION}: make them agree")
endif()
# The date this version was released, for the AppStream release entry.
set(KELVO_RELEASE_DATE 2026-12-14)

set(KELVO_INSTALL_MODULEDIR lib/kelvo)
file(RELATIVE_PATH module_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KELVO_INSTALL_MODULEDIR})
target_compile_definitions(kelvo PRIVATE KELVO_MODULE_DIR="${module_from_bin}")

install(TARGETS kelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kelvo_window)
  install(TARGETS kelvo_window LIBRARY DESTINATION ${KELVO_INSTALL_MODULEDIR})
endif()

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
install(FILES ${packaging}/com.kelvo.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${packaging}/com.kelvo.app.metainfo.xml ${generated}/com.kelvo.app.metainfo.xml @ONLY)
install(FILES ${generated}/com.kelvo.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Man pages are installed compressed, as Debian expects; -n leaves the time out
# of the gzip header so the same page gives the same bytes.
configure_file(${packaging}/kelvo.1 ${generated}/kelvo.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${generated}/kelvo.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${generated}/kelvo.1 > ${generated}/kelvo.1.gz
  DEPENDS ${generated}/kelvo.1
  COMMENT "Compressing the man page")

# The hicolor sizes desktops look for; the drawn PNGs cover 32, 128 and 256,
# the others are scaled from the 256 one.
find_program(CONVERT_PROGRAM convert REQUIRED)
set(icon_files)
foreach(size 16 24 32 48 64 128 256)
  set(icon ${generated}/icons/${size}x${size}/kelvo.png)
  if(size EQUAL 32)
    set(source ${CMAKE_SOURCE_DIR}/icons/32x32.png)
  elseif(size EQUAL 128)
    set(source ${CMAKE_SOURCE_DIR}/icons/128x128.png)
  else()
    set(source ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
  endif()
  if(size EQUAL 32 OR size EQUAL 128 OR size EQUAL 256)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/icons/${size}x${size}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${icon}
      DEPENDS ${source})
  else()
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/icons/${size}x${size}
      COMMAND ${CONVERT_PROGRAM} ${source} -resize ${size}x${size} -depth 8 -strip ${icon}
      DEPENDS ${source}
      COMMENT "Scaling the ${size}x${size} icon")
  endif()
  list(APPEND icon_files ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(kelvo_install_files ALL DEPENDS ${icon_files} ${generated}/kelvo.1.gz)
install(FILES ${generated}/kelvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Installing, and so packaging, takes what is built and builds nothing itself:
# otherwise cpack would first build every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo)
set(CPACK_PACKAGE_VENDOR Kelvo)
set(CPACK_PACKAGE_CONTACT "Kelvo <dev@kelvo.local>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop AI agent with a Chinese-language chat")
set(CPACK_PACKAGE_DESCRIPTION "Kelvo carries out tasks stated in its chat window with a language\nmodel reached through your own API key, acting on the computer through\nbuilt-in tools; dangerous actions wait for confirmation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the program and its window module link come from
# dpkg-shlibdeps. The rest is used at run time without linking: the text-recognition
# helper travels as bytes inside the program and links tesseract when written out,
# its language data, the shell that runs commands and the desktop's helpers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libtesseract5, liblept5, tesseract-ocr-chi-sim, tesseract-ocr-eng, zsh, xdg-utils, libgtk-3-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xclip, imagemagick, wl-clipboard")
set(CPACK_STRIP_FILES ON)
include(CPack)
