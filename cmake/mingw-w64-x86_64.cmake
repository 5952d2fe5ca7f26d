# Cross toolchain for the Windows build (64-bit MinGW-w64, posix thread model so that std::thread exists).
# One file for both builds: the Qt-free core (ZANDREL_WITH_QT=OFF) and the whole program with Qt for
# MinGW, whose prefix is given in CMAKE_PREFIX_PATH (scripts/windows-qt.sh prints it). Qt's host tools
# (moc, rcc, uic) are the host's own, of the same version (Debian's qt6-base-dev-tools).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZANDREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZANDREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZANDREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZANDREL_MINGW_PREFIX}-windres)

# Libraries and packages come only from the MinGW sysroot and the prefixes given (the Qt tree), never
# from the host. Appended, not set: a toolchain that chain-loads this file keeps its own roots, and the
# prefixes of CMAKE_PREFIX_PATH are roots themselves so that find_package(Qt6) searches them.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZANDREL_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt for a cross target finds its host tools below QT_HOST_PATH.
if(NOT DEFINED QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host's Qt tools")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host's Qt")
endif()

# Built executables run through Wine (gtest_discover_tests and add_test use this), in a Wine prefix of
# the build's own. ZANDREL_WINEPREFIX chooses another one.
if(NOT ZANDREL_WINEPREFIX)
  set(ZANDREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${ZANDREL_WINEPREFIX})
